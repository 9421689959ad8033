import { actions, run, type Action, type ActionContext } from '../../state/actions';
import type { WorkspaceItem } from '../../state/snapshot';
import type { MenuEntry } from './placement';

// The workspace's menus: each entry is an action of the action table with its arguments, so an
// entry is disabled exactly when the same button would be.

function entry<Args>(
  label: string,
  action: Action<Args>,
  args: Args,
  context: ActionContext,
  destructive = false,
): MenuEntry {
  return {
    label,
    run: () => run(action, args),
    disabled: !action.enabled(context, args),
    destructive: destructive || undefined,
  };
}

function isSelected(item: WorkspaceItem, context: ActionContext): boolean {
  return context.snapshot?.state.selected.includes(item.id) ?? false;
}

function toggleEntry(item: WorkspaceItem, context: ActionContext): MenuEntry {
  return entry(
    isSelected(item, context) ? 'Disable file' : 'Enable file',
    actions.toggleSelected,
    { id: item.id, keepBatch: true },
    context,
  );
}

/** The queue row's actions button. */
export function rowActionsMenu(item: WorkspaceItem, context: ActionContext): MenuEntry[] {
  return [
    // Enabled like the rest of the menu: the workspace itself refuses an edit it cannot take.
    { label: 'Edit file', run: () => void actions.editItem.perform({ id: item.id }) },
    entry('Download original', actions.downloadOriginal, { id: item.id }, context),
    entry('Convert & export', actions.exportItem, { id: item.id }, context),
    toggleEntry(item, context),
    entry('Delete from queue', actions.removeItem, { id: item.id }, context, true),
  ];
}

/** The row's context menu (right click, or ContextMenu / Shift+F10 on its edit button). */
export function rowContextMenu(item: WorkspaceItem, context: ActionContext): MenuEntry[] {
  const entries = [
    entry('Edit individually', actions.editItem, { id: item.id }, context),
    ...editorContextMenu(item, context),
  ];
  entries.push(entry('Remove from queue', actions.removeItem, { id: item.id }, context, true));
  return entries;
}

/** The File Editor panel's context menu: the row's, without editing and removing. */
export function editorContextMenu(item: WorkspaceItem, context: ActionContext): MenuEntry[] {
  const entries = [
    entry('Export this file', actions.exportItem, { id: item.id }, context),
    entry('Reveal original', actions.revealOriginal, { token: item.sourceToken }, context),
  ];
  if (context.snapshot?.derived.batchEditor) entries.push(toggleEntry(item, context));
  return entries;
}

/** The "Export Settings" panel's context menu. */
export function settingsContextMenu(context: ActionContext): MenuEntry[] {
  const combined = context.snapshot?.derived.combinedOutputMode ?? false;
  return [
    entry(combined ? 'Export combined file' : 'Export selection', actions.pressExport, undefined, context),
    entry('Save completed exports…', actions.saveExports, undefined, context),
  ];
}

/** The main area's context menu, where no inner area has one. */
export function workspaceContextMenu(context: ActionContext): MenuEntry[] {
  const manageBatch = context.snapshot?.derived.batchEditor ?? false;
  const queued = (context.snapshot?.state.items.length ?? 0) > 0;
  const files = entry('Manage selection…', actions.openFiles, { manageBatch }, context);
  return [
    entry('Add files…', actions.openAddPanel, undefined, context),
    { ...files, disabled: files.disabled || !queued },
  ];
}
