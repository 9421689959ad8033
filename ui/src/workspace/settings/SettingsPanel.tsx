import type { WorkspaceSnapshot } from '../../state/snapshot';
import { PanelControls } from './PanelControls';

/** The "Export Settings" panel's controls for the target items. */
export function SettingsPanel({ snapshot }: { snapshot: WorkspaceSnapshot }) {
  const controls = snapshot.derived.settingsPanel;
  if (controls.length === 0) return null;
  return (
    <div class="settings-panel">
      <PanelControls controls={controls} />
    </div>
  );
}
