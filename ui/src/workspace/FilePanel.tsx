import { Trash2 } from 'lucide-preact';
import { actions, run } from '../state/actions';
import type { WorkspaceItem, WorkspaceSnapshot } from '../state/snapshot';
import { EditorTabs } from './settings/EditorTabs';
import { ImageDurationButton } from './joined/ImageDuration';
import { OutputFilenameButton } from './OutputFilename';
import { AudioPreview } from './preview/AudioPreview';
import { ComparisonRow } from './preview/ComparisonRow';
import { PreviewPanel } from './preview/PreviewPanel';
import { StatusLine, Thumbnail } from './QueuePanel';
import { fileStatus, summaryDetails } from './text';
import { useActionContext } from './useActions';
import './FilePanel.css';

/** The current item in the File Editor: its name and removal, quick details, then its editors. */
export function FilePanel({ item, snapshot }: { item: WorkspaceItem; snapshot: WorkspaceSnapshot }) {
  const context = useActionContext();
  return (
    <div class="file-panel" data-menu-area="editor">
      <div class="file-panel-heading">
        <Thumbnail item={item} />
        <div class="file-panel-title">
          <h2 title={item.name}>{item.name}</h2>
          <span class="file-panel-details">{summaryDetails(item, true)}</span>
        </div>
        <button
          type="button"
          class="ws-icon-button"
          aria-label="Remove file"
          title="Remove file"
          disabled={!actions.removeItem.enabled(context, { id: item.id })}
          onClick={() => run(actions.removeItem, { id: item.id })}
        >
          <Trash2 size={18} aria-hidden="true" />
        </button>
      </div>
      <div class="file-panel-quick">
        <OutputFilenameButton item={item} patternEditable />
        <ImageDurationButton id={item.id} />
        {snapshot.derived.comparisons[item.id] && (
          <ComparisonRow rows={snapshot.derived.comparisons[item.id]} />
        )}
        <StatusLine line={fileStatus(item)} />
      </div>
      {snapshot.derived.audioPreview?.itemId === item.id ? (
        <AudioPreview preview={snapshot.derived.audioPreview} />
      ) : snapshot.derived.previewPanel?.itemId === item.id ? (
        <PreviewPanel
          panel={snapshot.derived.previewPanel}
          disabled={!snapshot.derived.enabled.previewPosition}
        />
      ) : null}
      {snapshot.derived.editorPanel && (
        <EditorTabs
          panel={snapshot.derived.editorPanel}
          disabled={!snapshot.derived.enabled.changeSettings}
        />
      )}
    </div>
  );
}
