import { useEffect, useState } from 'preact/hooks';
import type { MenuEntry } from '../workspace/menu/placement';

// The one open menu of the page (opening another replaces it). Page state only: entries run
// actions of the action table, which send the workspace's commands.

export interface OpenMenu {
  x: number;
  y: number;
  entries: MenuEntry[];
  /** The queue row whose actions button opened it. */
  itemId?: string;
  /** The element that opened it: the menu hangs left of x, and a press on it does not close. */
  trigger?: HTMLElement | null;
}

let menu: OpenMenu | null = null;
const listeners = new Set<() => void>();

function notify(): void {
  for (const listener of [...listeners]) listener();
}

export function currentMenu(): OpenMenu | null {
  return menu;
}

export function openMenu(next: OpenMenu): void {
  menu = next;
  notify();
}

export function closeMenu(): void {
  if (!menu) return;
  menu = null;
  notify();
}

export function useMenu(): OpenMenu | null {
  const [value, setValue] = useState(currentMenu);
  useEffect(() => {
    const update = () => setValue(() => currentMenu());
    update();
    listeners.add(update);
    return () => {
      listeners.delete(update);
    };
  }, []);
  return value;
}

/**
 * Context menus are the desktop's: on with a fine pointer that can hover (the window, a desktop
 * browser), off on touch devices, where the platform's own long-press menu stays.
 */
export function desktopMenus(): boolean {
  return window.matchMedia('(hover: hover) and (pointer: fine)').matches;
}

/** A context menu event the keyboard made (the ContextMenu key): it has no pointer position. */
function fromKeyboard(event: MouseEvent | KeyboardEvent): boolean {
  if (event instanceof KeyboardEvent) return true;
  if (typeof PointerEvent !== 'undefined' && event instanceof PointerEvent && event.pointerType === '') {
    return true;
  }
  return event.detail === 0 && event.clientX === 0 && event.clientY === 0;
}

/**
 * Opens a menu for a context menu event: with desktop menus the platform's menu is suppressed and
 * outer areas do not see the event; with no entries nothing opens. At the pointer, or, from the
 * keyboard, 12 px right of and below the element's top-left corner.
 */
export function openMenuAtPoint(
  event: MouseEvent | KeyboardEvent,
  entries: MenuEntry[],
  element: Element | null = event.currentTarget instanceof Element ? event.currentTarget : null,
): void {
  if (!desktopMenus()) return;
  event.preventDefault();
  event.stopPropagation();
  if (!entries.length) return;
  if (fromKeyboard(event)) {
    const box = element?.getBoundingClientRect();
    openMenu({ x: (box?.left ?? 0) + 12, y: (box?.top ?? 0) + 12, entries });
  } else {
    const pointer = event as MouseEvent;
    openMenu({ x: pointer.clientX, y: pointer.clientY, entries });
  }
}
