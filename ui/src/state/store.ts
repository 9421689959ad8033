import { useEffect, useState } from 'preact/hooks';
import { listen, openEvents } from '../bridge/events';
import { invokeWorkspace } from './commands';
import { noticeAfterMessage } from '../workspace/text';
import { workspaceEvent, type WorkspaceSnapshot } from './snapshot';

// The page's copy of the workspace: the newest snapshot the host has pushed, plus the little the
// page itself knows (a host file dialog or uploads in flight, the failure of its last call, where
// the focus should go once the next snapshot is on screen). Views read it through the hooks
// below; only the action table (actions.ts) and the start-up below write it.

/** Page-side state that is not the workspace's: cleared or replaced by the next action. */
export interface PageState {
  /** A host file dialog or browser uploads are in flight ("Opening…"). */
  opening: boolean;
  /** Why the page's last call failed (shown under the workspace message); '' when it did not. */
  notice: string;
  /** Where the focus goes once the views have rendered the next change. */
  focus: FocusRequest | null;
}

export type FocusRequest = { kind: 'row'; id: string } | { kind: 'add-button' };

type Listener = () => void;

let snapshot: WorkspaceSnapshot | null = null;
let page: PageState = { opening: false, notice: '', focus: null };
const listeners = new Set<Listener>();

function notify(): void {
  for (const listener of [...listeners]) listener();
}

/** Shows `next` unless the page already shows a snapshot at least as new. */
export function acceptSnapshot(next: WorkspaceSnapshot): void {
  if (!next || typeof next.version !== 'number' || !next.state || !next.derived) return;
  if (snapshot && next.version <= snapshot.version) return;
  const notice = noticeAfterMessage(page.notice, snapshot?.state.message ?? '', next.state.message);
  if (notice !== page.notice) page = { ...page, notice };
  snapshot = next;
  notify();
}

export function currentSnapshot(): WorkspaceSnapshot | null {
  return snapshot;
}

export function currentPageState(): PageState {
  return page;
}

export function updatePageState(change: Partial<PageState>): void {
  page = { ...page, ...change };
  notify();
}

function subscribe(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

function useStore<T>(read: () => T): T {
  const [value, setValue] = useState(read);
  useEffect(() => {
    const update = () => setValue(() => read());
    update();
    return subscribe(update);
  }, []);
  return value;
}

/** The newest workspace snapshot, or null until the host has sent one. */
export function useSnapshot(): WorkspaceSnapshot | null {
  return useStore(currentSnapshot);
}

export function usePageState(): PageState {
  return useStore(currentPageState);
}

const filenamePatternKey = 'zezido.default-filename-pattern';

function storedFilenamePattern(): string {
  try {
    return window.localStorage.getItem(filenamePatternKey) ?? '';
  } catch {
    return ''; // storage refused (private mode, policy): the built-in default applies
  }
}

let started = false;
let markOpened: () => void = () => {};
/**
 * Settles once this load's workspace_open has answered (opened or failed). Files dropped on the
 * window can reach the page before that; adding them first would put them in no workspace.
 */
export const workspaceOpened: Promise<void> = new Promise((resolve) => {
  markOpened = resolve;
});

/**
 * Subscribes to "zezido-workspace" and opens a fresh workspace for this page load, handing it
 * the stored default filename pattern. Once per load; later calls do nothing. Without a workspace
 * in the host the open fails and the page keeps showing the landing view.
 */
export function startWorkspace(): void {
  if (started) return;
  started = true;
  listen(workspaceEvent, acceptSnapshot);
  void openEvents()
    .then(() =>
      invokeWorkspace('workspace_open', { defaultFilenamePattern: storedFilenamePattern() }),
    )
    .then(acceptSnapshot)
    .catch(() => {
      // No workspace behind the bridge: the buttons report their own failures.
    })
    .finally(() => markOpened());
}
