import { actions, run } from '../../state/actions';
import type { EditorPanel } from '../../state/snapshot';
import { PanelControls } from './PanelControls';

/** The File Editor's tabs for the current item, the shown tab's controls and the item's error. */
export function EditorTabs({ panel, disabled }: { panel: EditorPanel; disabled: boolean }) {
  return (
    <div class="editor-tabs">
      <div class="editor-tab-list" role="group" aria-label="File Editor tabs">
        {panel.tabs.map((tab) => (
          <button
            key={tab.value}
            type="button"
            class="editor-tab"
            aria-pressed={tab.value === panel.tab}
            disabled={disabled}
            onClick={() => run(actions.changePanel, { control: 'tab', value: tab.value })}
          >
            {tab.label}
          </button>
        ))}
      </div>
      <div class="editor-tab-body" role="region" aria-label={`${panel.tab} settings`}>
        <PanelControls controls={panel.controls} />
      </div>
      {panel.error && (
        <p class="editor-error" role="alert">
          {panel.error}
        </p>
      )}
    </div>
  );
}
