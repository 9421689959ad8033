import { insideHost, invoke, uploadSourceFile } from '../bridge/client';
import type { Source } from '../bridge/commands';
import { listen } from '../bridge/events';
import { invokeWorkspace } from './commands';
import { commitPreviewPosition } from '../workspace/preview/playback';
import type { ConflictPolicy, PanelValue, WorkspaceEnabled, WorkspaceSnapshot } from './snapshot';
import {
  currentPageState,
  currentSnapshot,
  updatePageState,
  workspaceOpened,
  type FocusRequest,
  type PageState,
} from './store';

// Every user intent of the workspace views is one action here: its name, when it is enabled
// (read from the snapshot and the page state), and what it does (send one workspace command).
// Buttons, menu entries and shortcuts all go through this table. The rules of what a command
// changes and when it is refused live in the host's workspace: the enabled checks read what the
// workspace says it accepts now (the snapshot's derived.enabled), plus the page's own state (files
// being handed over).

export interface ActionContext {
  /** Null until the host's workspace has sent its first snapshot. */
  snapshot: WorkspaceSnapshot | null;
  page: PageState;
}

export interface Action<Args = void> {
  name: string;
  enabled: (context: ActionContext, args: Args) => boolean;
  perform: (args: Args) => Promise<void>;
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/**
 * Whether the workspace accepts this kind of operation now; `beforeFirst` until its first
 * snapshot arrives (nothing runs in it yet).
 */
function workspaceAllows(
  context: ActionContext,
  flag: keyof WorkspaceEnabled,
  beforeFirst = true,
): boolean {
  return context.snapshot ? context.snapshot.derived.enabled[flag] : beforeFirst;
}

/** As workspaceAllows, and the page is not handing files over to the workspace. */
function allowsWhileIdle(
  context: ActionContext,
  flag: keyof WorkspaceEnabled,
  beforeFirst = true,
): boolean {
  return !context.page.opening && workspaceAllows(context, flag, beforeFirst);
}

/** Runs one command; its failure is shown in the notice as the host's message. */
async function send(run: () => Promise<unknown>, focus: FocusRequest | null = null): Promise<void> {
  updatePageState({ notice: '', focus });
  try {
    await run();
  } catch (error) {
    updatePageState({ notice: messageOf(error), focus: null });
  }
}

/**
 * Hands registered sources to the workspace. When the host cannot take them, each file is
 * reported on its own line ("<name>: <message>"), as the workspace reports failed reads.
 */
async function addHostFiles(sources: Source[]): Promise<string[]> {
  try {
    await invokeWorkspace('workspace_add_host_files', { sources });
    return [];
  } catch (error) {
    const message = messageOf(error);
    return sources.length ? sources.map((source) => `${source.name}: ${message}`) : [message];
  }
}

let chooser: HTMLInputElement | null = null;

/**
 * Serve mode: the browser's own file chooser, a hidden input kept in the document (made at start
 * by installFileChooser, so that automation finds it too).
 */
function browserChooser(): HTMLInputElement {
  if (chooser) return chooser;
  const input = document.createElement('input');
  input.type = 'file';
  input.multiple = true;
  input.hidden = true;
  input.dataset.testid = 'source-upload';
  input.addEventListener('change', () => {
    const files = [...(input.files ?? [])];
    input.value = '';
    if (files.length) void uploadAndAdd(files);
  });
  document.body.append(input);
  chooser = input;
  return input;
}

async function uploadAndAdd(files: File[]): Promise<void> {
  updatePageState({ opening: true, notice: '', focus: null });
  const lines: string[] = [];
  const sources: Source[] = [];
  for (const file of files) {
    try {
      sources.push(await uploadSourceFile(file));
    } catch (error) {
      lines.push(`${file.name}: ${messageOf(error)}`);
    }
  }
  if (sources.length) lines.push(...(await addHostFiles(sources)));
  updatePageState({ opening: false, notice: lines.join('\n') });
}

async function chooseFiles(): Promise<void> {
  if (!insideHost()) {
    browserChooser().click();
    return;
  }
  updatePageState({ opening: true, notice: '', focus: null });
  let lines: string[];
  try {
    // An empty list (the dialog was cancelled) still goes to the workspace, which then only
    // clears its message.
    lines = await addHostFiles(await invoke('pick_source_files'));
  } catch (error) {
    lines = [messageOf(error)];
  }
  updatePageState({ opening: false, notice: lines.join('\n') });
}

/**
 * A modal dialog is on screen. Shortcuts look at what is drawn, never at a workspace flag alone: a
 * flag that no view draws (a panel not built yet, a stale state) must not swallow keys.
 */
function modalOnScreen(): boolean {
  return document.querySelector('[aria-modal="true"]') !== null;
}

/** Focus is in something the user types into, or in a dialog: shortcuts leave keys alone. */
function typingOrInDialog(event: KeyboardEvent): boolean {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return false;
  if (target instanceof HTMLElement && target.isContentEditable) return true;
  return target.closest('input, textarea, select, [role="dialog"], dialog') !== null;
}

function commandKey(event: KeyboardEvent, key: string): boolean {
  return (
    (event.ctrlKey || event.metaKey) &&
    !event.altKey &&
    !event.shiftKey &&
    event.key.toLowerCase() === key
  );
}

function action<Args = void>(definition: Action<Args>): Action<Args> {
  return definition;
}

export const actions = {
  chooseFiles: action({
    name: 'Choose files',
    enabled: (context) => allowsWhileIdle(context, 'addFiles'),
    perform: chooseFiles,
  }),

  addDroppedFiles: action<Source[]>({
    name: 'Add dropped files',
    // Always taken: while exporting or busy the workspace releases the tokens itself.
    enabled: () => true,
    perform: async (sources) => {
      await workspaceOpened;
      const lines = await addHostFiles(sources);
      updatePageState({ notice: lines.join('\n') });
    },
  }),

  addGeneratedSample: action({
    name: 'Add generated sample',
    enabled: (context) => allowsWhileIdle(context, 'addFiles'),
    perform: () => send(() => invokeWorkspace('workspace_add_generated_sample', {})),
  }),

  addSampleImages: action({
    name: 'Add sample images',
    enabled: (context) => allowsWhileIdle(context, 'addFiles'),
    perform: () => send(() => invokeWorkspace('workspace_add_sample_images', {})),
  }),

  addCatalogueSample: action<{ id: string }>({
    name: 'Add sample file',
    enabled: (context) => allowsWhileIdle(context, 'addFiles'),
    perform: ({ id }) => send(() => invokeWorkspace('workspace_add_catalogue_sample', { id })),
  }),

  openAddPanel: action({
    name: 'Add files…',
    enabled: (context) => allowsWhileIdle(context, 'addFiles'),
    perform: () => send(() => invokeWorkspace('workspace_open_add_panel', {})),
  }),

  closeAddPanel: action({
    name: 'Close add files',
    enabled: (context) => !(context.snapshot?.state.busy ?? false) && !context.page.opening,
    perform: () => send(() => invokeWorkspace('workspace_close_add_panel', {})),
  }),

  loadScenario: action<{ id: string }>({
    name: 'Load scenario',
    enabled: (context) => allowsWhileIdle(context, 'addFiles'),
    perform: ({ id }) => send(() => invokeWorkspace('workspace_load_scenario', { id })),
  }),

  editItem: action<{ id: string }>({
    name: 'Edit',
    enabled: (context) => allowsWhileIdle(context, 'editItem'),
    perform: ({ id }) => send(() => invokeWorkspace('workspace_edit_item', { id })),
  }),

  backToBatch: action({
    name: 'Back to batch',
    enabled: (context) => allowsWhileIdle(context, 'backToBatch'),
    perform: () => send(() => invokeWorkspace('workspace_back_to_batch', {})),
  }),

  toggleSelected: action<{ id: string; keepBatch: boolean }>({
    name: 'Toggle selected',
    enabled: (context) => workspaceAllows(context, 'toggleSelected'),
    perform: ({ id, keepBatch }) =>
      send(() => invokeWorkspace('workspace_toggle_selected', { id, keepBatch })),
  }),

  selectAllOrNone: action({
    name: 'Select all or none',
    enabled: (context) => workspaceAllows(context, 'selectAllOrNone'),
    perform: () => send(() => invokeWorkspace('workspace_select_all_or_none', {})),
  }),

  openFiles: action<{ manageBatch: boolean }>({
    name: 'Your files',
    enabled: (context) => allowsWhileIdle(context, 'openFiles'),
    perform: ({ manageBatch }) =>
      send(() => invokeWorkspace('workspace_open_files', { manageBatch })),
  }),

  closeFiles: action({
    name: 'Close files',
    enabled: () => true,
    perform: () => send(() => invokeWorkspace('workspace_close_files', {})),
  }),

  finishFileSelection: action({
    name: 'Done',
    enabled: () => true,
    perform: () => send(() => invokeWorkspace('workspace_finish_file_selection', {})),
  }),

  moveItem: action<{ id: string; targetId: string }>({
    name: 'Move file',
    enabled: (context) => allowsWhileIdle(context, 'moveItem'),
    perform: ({ id, targetId }) =>
      send(() => invokeWorkspace('workspace_move_item', { id, targetId })),
  }),

  startDrag: action<{ id: string }>({
    name: 'Reorder',
    enabled: (context) => allowsWhileIdle(context, 'moveItem'),
    perform: ({ id }) => send(() => invokeWorkspace('workspace_start_drag', { id })),
  }),

  endDrag: action({
    name: 'End reordering',
    enabled: () => true,
    perform: () => send(() => invokeWorkspace('workspace_end_drag', {})),
  }),

  downloadOriginal: action<{ id: string }>({
    name: 'Download original',
    // Every queued file has its source bytes in the host; gone rows have nothing to offer.
    enabled: (context, { id }) => !!context.snapshot?.state.items.some((item) => item.id === id),
    perform: ({ id }) => send(() => invokeWorkspace('workspace_download_original', { id })),
  }),

  revealOriginal: action<{ token: string | undefined }>({
    name: 'Reveal original',
    enabled: (_context, { token }) => !!token,
    perform: ({ token }) => send(() => invoke('reveal_source_file', { token: token ?? '' })),
  }),

  exportItem: action<{ id: string }>({
    name: 'Export this file',
    enabled: (context) => allowsWhileIdle(context, 'exportItem'),
    perform: ({ id }) =>
      send(async () => {
        await commitPreviewPosition();
        await invokeWorkspace('workspace_export_run', { ids: [id] });
      }),
  }),

  removeItem: action<{ id: string }>({
    name: 'Remove file',
    enabled: (context) => allowsWhileIdle(context, 'removeItem'),
    perform: ({ id }) => send(() => invokeWorkspace('workspace_remove_item', { id })),
  }),

  undoDeletion: action({
    name: 'Undo',
    enabled: (context) => allowsWhileIdle(context, 'undoDeletion', false),
    perform: () => {
      const pending = currentSnapshot()?.state.pendingDeletions ?? [];
      const restored = pending[pending.length - 1];
      return send(
        () => invokeWorkspace('workspace_undo_deletion', {}),
        restored ? { kind: 'row', id: restored.id } : null,
      );
    },
  }),

  dismissDeletionNotice: action({
    name: 'Dismiss',
    enabled: () => true,
    perform: () =>
      send(() => invokeWorkspace('workspace_dismiss_deletion_notice', {}), { kind: 'add-button' }),
  }),

  // ---- Export runs and saving

  pressExport: action({
    name: 'Export',
    enabled: (context) =>
      !context.page.opening && (context.snapshot?.derived.savePanel.exportEnabled ?? false),
    perform: () =>
      send(async () => {
        // The exported frame is the one on screen.
        await commitPreviewPosition();
        await invokeWorkspace('workspace_press_export', {});
      }),
  }),

  noticeExportButton: action({
    name: 'Notice export button',
    enabled: (context) => context.snapshot?.derived.savePanel.exportHighlighted ?? false,
    perform: () => send(() => invokeWorkspace('workspace_notice_export_button', {})),
  }),

  cancelExport: action({
    name: 'Cancel export',
    enabled: (context) => workspaceAllows(context, 'cancelExport', false),
    perform: () => send(() => invokeWorkspace('workspace_cancel_export', {})),
  }),

  saveCompleted: action({
    name: 'Save completed exports',
    enabled: (context) => workspaceAllows(context, 'saveCompleted'),
    perform: () => send(() => invokeWorkspace('workspace_save_completed', {})),
  }),

  /** "Save completed exports…": the combined output in its modes, else the completed exports. */
  saveExports: action({
    name: 'Save completed exports…',
    enabled: (context) => workspaceAllows(context, 'saveExports', false),
    perform: () =>
      send(() =>
        currentSnapshot()?.derived.combinedOutputMode
          ? invokeWorkspace('workspace_save_combined', {})
          : invokeWorkspace('workspace_save_completed', {}),
      ),
  }),

  saveCombined: action({
    name: 'Save combined output',
    enabled: (context) => workspaceAllows(context, 'saveCombined', false),
    perform: () => send(() => invokeWorkspace('workspace_save_combined', {})),
  }),

  setSaveDocked: action<{ docked: boolean }>({
    name: 'Dock save panel',
    enabled: () => true,
    perform: ({ docked }) => send(() => invokeWorkspace('workspace_set_save_docked', { docked })),
  }),

  // ---- The save destination

  openDestinationDialog: action<{ opener: string }>({
    name: 'Destination',
    enabled: (context) =>
      !context.page.opening && !(context.snapshot?.derived.savePanel.destination.disabled ?? true),
    perform: ({ opener }) =>
      send(() => invokeWorkspace('workspace_open_destination_dialog', { opener })),
  }),

  chooseDownloadDestination: action({
    name: 'Download',
    enabled: () => true,
    perform: () => send(() => invokeWorkspace('workspace_choose_download_destination', {})),
  }),

  chooseExportFolder: action({
    name: 'Choose folder…',
    enabled: () => true,
    perform: () => send(() => invokeWorkspace('workspace_choose_export_folder', {})),
  }),

  setDestinationConflict: action<{ conflict: ConflictPolicy }>({
    name: 'If a name exists',
    enabled: () => true,
    perform: ({ conflict }) =>
      send(() => invokeWorkspace('workspace_set_destination_conflict', { conflict })),
  }),

  saveDestinationDialog: action({
    name: 'Save',
    enabled: () => true,
    perform: () => send(() => invokeWorkspace('workspace_save_destination_dialog', {})),
  }),

  closeDestinationDialog: action({
    name: 'Cancel',
    enabled: () => true,
    perform: () => send(() => invokeWorkspace('workspace_close_destination_dialog', {})),
  }),

  // ---- Output names (the filename dialog's Save; refused while exporting or busy)

  setBatchPattern: action<{ text: string }>({
    name: 'Save',
    enabled: (context) => allowsWhileIdle(context, 'rename'),
    perform: ({ text }) => send(() => invokeWorkspace('workspace_set_batch_pattern', { text })),
  }),

  setItemOverride: action<{ id: string; text: string }>({
    name: 'Save',
    enabled: (context) => allowsWhileIdle(context, 'rename'),
    perform: ({ id, text }) =>
      send(() => invokeWorkspace('workspace_set_item_override', { id, text })),
  }),
  // The preview position: the position slider, or the playhead kept when playback stops.
  setPreviewPosition: action<{ id: string; seconds: number }>({
    name: 'Preview position',
    enabled: (context) => workspaceAllows(context, 'previewPosition'),
    perform: ({ id, seconds }) =>
      send(() => invokeWorkspace('workspace_set_preview_position', { id, seconds })),
  }),

  // Every control of the settings panels and the File Editor tabs: the host turns the control's
  // new value into the settings patch (or the tab) and applies it.
  changePanel: action<{ control: string; value: PanelValue }>({
    name: 'Change setting',
    enabled: (context) => workspaceAllows(context, 'changeSettings'),
    perform: ({ control, value }) =>
      send(() => invokeWorkspace('workspace_panel_change', { control, value })),
  }),
};

/** The filename dialog's live preview; null when there is no such name or the call failed. */
export async function previewOutputName(
  id: string,
  mode: 'item' | 'pattern',
  text: string,
): Promise<string | null> {
  try {
    return (await invokeWorkspace('workspace_preview_output_name', { id, mode, text })).name;
  } catch {
    return null;
  }
}

/** Whether the filename dialog's Save may act now (else it stays open and does nothing). */
export function namingEditable(context: ActionContext): boolean {
  return allowsWhileIdle(context, 'rename');
}

export function actionContext(): ActionContext {
  return { snapshot: currentSnapshot(), page: currentPageState() };
}

/** Performs an action when it is enabled now; used by every control and shortcut. */
export function run<Args>(action: Action<Args>, args: Args): void {
  if (action.enabled(actionContext(), args)) void action.perform(args);
}

/** A setting dialog (filename, destination…) is on screen. */
function settingDialogOnScreen(): boolean {
  return document.querySelector('[data-setting-dialog]') !== null;
}

/** The add panel is on screen. */
function addPanelOnScreen(): boolean {
  return document.querySelector('[data-add-panel]') !== null;
}

/** The Your files dialog is on screen. */
function filesDialogOnScreen(): boolean {
  return document.querySelector('[data-files-dialog]') !== null;
}

/**
 * A window shortcut: Command or Control with `key` (no Alt, no Shift). `when` says whether the key
 * press is the shortcut's at all; `consumeWhenDisabled` keeps it from the platform even when the
 * action cannot run now.
 */
export interface Shortcut {
  key: string;
  action: Action<never>;
  args: (context: ActionContext) => unknown;
  when: (event: KeyboardEvent) => boolean;
  consumeWhenDisabled: boolean;
}

export const shortcuts: Shortcut[] = [
  {
    // Undo the most recent deletion, unless the focus is in something typed into or a dialog.
    key: 'z',
    action: actions.undoDeletion as Action<never>,
    args: () => undefined,
    when: (event) =>
      !filesDialogOnScreen() && !addPanelOnScreen() && !modalOnScreen() && !typingOrInDialog(event),
    consumeWhenDisabled: false,
  },
  {
    // Your files (managing the batch in the Batch Editor); left alone under a setting dialog or
    // the add panel.
    key: 'o',
    action: actions.openFiles as Action<never>,
    args: (context) => ({ manageBatch: context.snapshot?.derived.batchEditor ?? false }),
    when: () => !addPanelOnScreen() && !settingDialogOnScreen(),
    consumeWhenDisabled: true,
  },
];

/** The shortcut a key press asks for, or null (handled already, composing, other modifiers). */
export function shortcutFor(event: KeyboardEvent): Shortcut | null {
  if (event.defaultPrevented || event.isComposing) return null;
  for (const shortcut of shortcuts) {
    if (commandKey(event, shortcut.key) && shortcut.when(event)) return shortcut;
  }
  return null;
}

/**
 * The workspace's key presses: the shortcut a key press asks for runs when its action is
 * enabled, and the key press is consumed then (or always, for shortcuts that say so). Returns the
 * function that removes the listener.
 */
export function installShortcuts(): () => void {
  const onKey = (event: KeyboardEvent) => {
    const shortcut = shortcutFor(event);
    if (!shortcut) return;
    const context = actionContext();
    const args = shortcut.args(context) as never;
    const enabled = shortcut.action.enabled(context, args);
    if (enabled || shortcut.consumeWhenDisabled) event.preventDefault();
    if (enabled) void shortcut.action.perform(args);
  };
  window.addEventListener('keydown', onKey);
  return () => window.removeEventListener('keydown', onKey);
}

/** Outside the host, puts the browser's file chooser in place for "Choose files". */
export function installFileChooser(): void {
  if (!insideHost()) browserChooser();
}

function carriesFiles(event: DragEvent): boolean {
  return [...(event.dataTransfer?.types ?? [])].includes('Files');
}

/**
 * Serve mode: files dropped anywhere on the page are uploaded and added like files chosen with
 * "Choose files" (refused, and nothing uploaded, while exporting or adding). Inside the host the
 * window's own drop handler takes file drops before the page sees them, so nothing is installed.
 * Returns the function that removes the listeners.
 */
export function installBrowserDrops(): () => void {
  if (insideHost()) return () => {};
  const onDragOver = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    event.preventDefault(); // a drop target, not a navigation to the file
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
  };
  const onDrop = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    const files = [...(event.dataTransfer?.files ?? [])];
    if (files.length && actions.chooseFiles.enabled(actionContext())) void uploadAndAdd(files);
  };
  window.addEventListener('dragover', onDragOver);
  window.addEventListener('drop', onDrop);
  return () => {
    window.removeEventListener('dragover', onDragOver);
    window.removeEventListener('drop', onDrop);
  };
}

/** Dropped files arrive from the host as "zezido-source-drop" and go to the workspace. */
export function forwardDrops(): () => void {
  return listen('zezido-source-drop', (sources) => void actions.addDroppedFiles.perform(sources));
}
