import { useEffect, useRef, useState } from 'preact/hooks';
import {
  forwardDrops,
  installBrowserDrops,
  installFileChooser,
  installShortcuts,
} from '../state/actions';
import type { WorkspaceSnapshot } from '../state/snapshot';
import { usePageState, useSnapshot, startWorkspace } from '../state/store';
import { DeletionNotice } from './DeletionNotice';
import { EmptySelection } from './EmptySelection';
import { AddPanel } from './AddPanel';
import { FilesDialog } from './FilesDialog';
import { Header } from './Header';
import { Landing } from './Landing';
import { onMainContextMenu } from './menu/contextMenus';
import { Menu } from './menu/Menu';
import { shownNotice } from './text';
import { WorkspaceMain } from './WorkspaceMain';
import { ProcessingLog } from './assistant/ProcessingLog';
import './Workspace.css';

type MainView = 'landing' | 'empty-selection' | 'workspace';

/** Which view fills the main area. Before the host's first snapshot: the landing view. */
export function mainViewOf(snapshot: WorkspaceSnapshot | null): MainView {
  if (!snapshot) return 'landing';
  const { state, derived } = snapshot;
  if (state.items.length === 0 && !state.batchSession) return 'landing';
  if (!derived.currentItem && state.selected.length === 0 && !state.batchSession) {
    return 'empty-selection';
  }
  return 'workspace';
}

/** Tracks the root's width for layouts that depend on it (exposed as --workspace-width). */
function useMeasuredWidth() {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    const observer = new ResizeObserver(([entry]) => setWidth(Math.round(entry.contentRect.width)));
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
  return { ref, width };
}

/** The workspace page: header, one main view, the message, the footer, and the overlays. */
export function Workspace() {
  const snapshot = useSnapshot();
  const page = usePageState();
  const { ref, width } = useMeasuredWidth();

  useEffect(() => {
    const stopShortcuts = installShortcuts();
    const stopDrops = forwardDrops();
    const stopBrowserDrops = installBrowserDrops();
    installFileChooser();
    startWorkspace();
    return () => {
      stopShortcuts();
      stopDrops();
      stopBrowserDrops();
    };
  }, []);

  const view = mainViewOf(snapshot);
  const showHeader = !!snapshot && (!!snapshot.derived.currentItem || snapshot.derived.batchEditor);
  const message = shownNotice(snapshot?.state.message ?? '', page.notice);

  return (
    <div
      ref={ref}
      class="zezido"
      style={{ '--workspace-width': `${width}px`, '--save-banner-height': '0px' }}
    >
      {showHeader && snapshot && <Header snapshot={snapshot} />}
      <main class="zezido-main zezido-content" onContextMenu={onMainContextMenu}>
        {view === 'landing' && <Landing />}
        {view === 'empty-selection' && <EmptySelection />}
        {view === 'workspace' && snapshot && <WorkspaceMain snapshot={snapshot} />}
        <div class="workspace-message" role="status">
          {message}
        </div>
        {/* The processing log joins here while the queue or the log has entries. */}
        <div class="workspace-slot" data-slot="processing-log">
          {snapshot?.derived.processingLog.shown && (
            <ProcessingLog log={snapshot.derived.processingLog} />
          )}
        </div>
      </main>
      <footer class="zezido-footer zezido-content">
        <span>Zezido · Feasibility preview</span>
        {/* Beside the workspace, never in its place: a page load would open a fresh workspace.
            Inside the host the window opens the lab in a second window of its own. */}
        <a href="/?lab=1" target="_blank" rel="noopener">
          Codec diagnostics
        </a>
      </footer>
      {snapshot && <DeletionNotice snapshot={snapshot} />}
      {snapshot?.state.addPanelOpen && <AddPanel snapshot={snapshot} />}
      {snapshot?.state.showFiles && <FilesDialog snapshot={snapshot} />}
      <Menu />
    </div>
  );
}
