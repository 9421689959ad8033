import { actionContext } from '../../state/actions';
import { openMenuAtPoint } from '../../state/menu';
import type { MenuEntry } from './placement';
import { editorContextMenu, rowContextMenu, settingsContextMenu, workspaceContextMenu } from './menus';

// Right clicks (and the ContextMenu key) in the main area: the innermost area marked with
// data-menu-area decides the menu, so a row's menu wins over the panel's, and the workspace menu
// is what is left.

type AreaMenu = (area: HTMLElement) => MenuEntry[] | null;

const areaMenus: Record<string, AreaMenu> = {
  row: (area) => {
    const context = actionContext();
    const item = context.snapshot?.state.items.find((entry) => entry.id === area.dataset.itemId);
    return item ? rowContextMenu(item, context) : null;
  },
  editor: () => {
    const context = actionContext();
    const current = context.snapshot?.derived.currentItem;
    const item = context.snapshot?.state.items.find((entry) => entry.id === current);
    return item ? editorContextMenu(item, context) : null;
  },
  settings: () => settingsContextMenu(actionContext()),
};

/** The main area's contextmenu handler. */
export function onMainContextMenu(event: MouseEvent): void {
  const target = event.target instanceof Element ? event.target : null;
  // Menus of their own (an open menu, a dialog) and text being edited keep the platform's menu.
  if (target?.closest('[role="menu"], [role="dialog"], input, textarea, select, [contenteditable="true"]')) {
    return;
  }
  for (let area = target?.closest<HTMLElement>('[data-menu-area]'); area; ) {
    const entries = areaMenus[area.dataset.menuArea ?? '']?.(area);
    if (entries) {
      openMenuAtPoint(event, entries, area);
      return;
    }
    area = area.parentElement?.closest<HTMLElement>('[data-menu-area]') ?? null;
  }
  openMenuAtPoint(event, workspaceContextMenu(actionContext()), event.currentTarget as Element);
}
