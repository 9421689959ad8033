// The pure parts of the menu component: where a menu goes on screen, and which entry the arrow,
// Home and End keys move to.

/** One menu entry: choosing it closes the menu, then runs it. */
export interface MenuEntry {
  label: string;
  run: () => void;
  disabled?: boolean;
  destructive?: boolean;
}

export interface Size {
  width: number;
  height: number;
}

/** Gap kept between a menu and the window's edges. */
export const edgeGap = 6;

/**
 * The menu's top-left corner for the point it opens at. With a trigger the menu hangs left of the
 * point (its right edge there); either way it stays `edgeGap` px inside the window.
 */
export function menuPosition(
  point: { x: number; y: number },
  menu: Size,
  windowSize: Size,
  hasTrigger: boolean,
): { left: number; top: number } {
  const x = hasTrigger ? point.x - menu.width : point.x;
  return {
    left: Math.max(edgeGap, Math.min(x, windowSize.width - menu.width - edgeGap)),
    top: Math.max(edgeGap, Math.min(point.y, windowSize.height - menu.height - edgeGap)),
  };
}

/**
 * The enabled entry `step` places after `from` (before it when negative), wrapping around; `from`
 * may be -1 (nothing focused). -1 when no entry is enabled.
 */
export function nextEnabled(entries: readonly { disabled?: boolean }[], from: number, step: 1 | -1): number {
  const count = entries.length;
  if (!count) return -1;
  let index = from < 0 ? (step > 0 ? -1 : count) : from;
  for (let tried = 0; tried < count; tried += 1) {
    index = (index + step + count) % count;
    if (!entries[index].disabled) return index;
  }
  return -1;
}

export function firstEnabled(entries: readonly { disabled?: boolean }[]): number {
  return nextEnabled(entries, -1, 1);
}

export function lastEnabled(entries: readonly { disabled?: boolean }[]): number {
  return nextEnabled(entries, -1, -1);
}

/** The index a menu key moves the focus to, or null for keys the entries do not use. */
export function entryForKey(
  key: string,
  entries: readonly { disabled?: boolean }[],
  focused: number,
): number | null {
  switch (key) {
    case 'ArrowDown':
      return nextEnabled(entries, focused, 1);
    case 'ArrowUp':
      return nextEnabled(entries, focused, -1);
    case 'Home':
      return firstEnabled(entries);
    case 'End':
      return lastEnabled(entries);
    default:
      return null;
  }
}
