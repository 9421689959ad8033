import type { WorkspaceSnapshot } from '../state/snapshot';
import { FilePanel } from './FilePanel';
import { JoinedPreview } from './joined/JoinedPreview';
import { LayersEditor } from './layers/LayersEditor';
import { QueuePanel } from './QueuePanel';
import { SavePanel } from './SavePanel';
import { SettingsPanel } from './settings/SettingsPanel';
import { AiImageComparison } from './assistant/AiImageComparison';
import { AssistantPanel } from './assistant/AssistantPanel';
import './WorkspaceMain.css';

/**
 * The workspace proper: the media column (the queue in the Batch Editor, the file panel for the
 * current item) beside the settings column, then the save panel. Panels that later features
 * provide have their places here and take no room while empty.
 */
export function WorkspaceMain({ snapshot }: { snapshot: WorkspaceSnapshot }) {
  const { state, derived } = snapshot;
  const current = derived.currentItem
    ? state.items.find((item) => item.id === derived.currentItem)
    : undefined;
  return (
    <div class="workspace">
      <div class="workspace-slot" data-slot="assistant">
        {derived.assistant && <AssistantPanel panel={derived.assistant} />}
      </div>
      <div class="workspace-grid">
        <div class="workspace-column">
          <div class="workspace-slot" data-slot="ai-image-comparison">
            <AiImageComparison snapshot={snapshot} />
          </div>
          <section class="media-workspace" aria-label="Media workspace">
            {current ? (
              <FilePanel item={current} snapshot={snapshot} />
            ) : (
              <QueuePanel snapshot={snapshot} />
            )}
          </section>
          <div class="workspace-slot" data-slot="joined-preview">
            {!current && <JoinedPreview snapshot={snapshot} />}
          </div>
          {derived.layersEditor ? (
            <LayersEditor
              key={`${derived.layersEditor.scope}:${derived.currentItem ?? ''}`}
              editor={derived.layersEditor}
            />
          ) : (
            <div class="workspace-slot" data-slot="layers" />
          )}
        </div>
        <aside
          class="settings-column"
          aria-labelledby="export-settings-heading"
          data-menu-area="settings"
        >
          <h2 id="export-settings-heading">Export Settings</h2>
          <div class="workspace-slot" data-slot="joined-controls" />
          <SettingsPanel snapshot={snapshot} />
        </aside>
      </div>
      <SavePanel snapshot={snapshot} />
    </div>
  );
}
