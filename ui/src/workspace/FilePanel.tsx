import { Trash2 } from 'lucide-preact';
import { actions, run } from '../state/actions';
import type { WorkspaceItem } from '../state/snapshot';
import { OutputFilenameButton } from './OutputFilename';
import { StatusLine, Thumbnail } from './QueuePanel';
import { fileStatus, summaryDetails } from './text';
import { useActionContext } from './useActions';
import './FilePanel.css';

/** The current item in the File Editor: its name and removal, quick details, then its editors. */
export function FilePanel({ item }: { item: WorkspaceItem }) {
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
        <StatusLine line={fileStatus(item)} />
      </div>
      {/* The preview (or the audio preview), then the editor tabs with the item's error, join here. */}
      <div class="workspace-slot" data-slot="preview" />
      <div class="workspace-slot" data-slot="editor-tabs" />
    </div>
  );
}
