import { Download, FolderDown, PanelBottomClose, PanelBottomOpen, X } from 'lucide-preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { actions, run } from '../state/actions';
import type { WorkspaceSnapshot } from '../state/snapshot';
import { DestinationLine } from './Destination';
import { startNewDownloads } from './downloads';
import { OutputFilenameButton } from './OutputFilename';
import { useActionContext } from './useActions';
import './SavePanel.css';

/**
 * The save panel: its heading, the combined output's filename button, the destination line, the
 * action row (Export, Cancel export, Save completed) and the dock toggle. While not docked and an
 * export could start or runs, it sticks to the bottom of the view.
 */
export function SavePanel({ snapshot }: { snapshot: WorkspaceSnapshot }) {
  const context = useActionContext();
  const { state } = snapshot;
  const panel = snapshot.derived.savePanel;
  const section = useRef<HTMLElement>(null);
  const scrollWhenDocked = useRef(false);

  useEffect(() => startNewDownloads(panel.downloads), [panel.downloads]);

  // Once docked, the panel is scrolled into view after it has been laid out in its new place.
  useLayoutEffect(() => {
    if (panel.docked && scrollWhenDocked.current) {
      scrollWhenDocked.current = false;
      section.current?.scrollIntoView({ block: 'nearest' });
    }
  }, [panel.docked]);

  const active = panel.exportEnabled || state.exporting;
  const sticky = !panel.docked && active;
  const toggleShown = panel.docked || active;
  const exportEnabled = actions.pressExport.enabled(context);
  const notice = () => run(actions.noticeExportButton, undefined);
  const SaveIcon = panel.destination.folderChosen ? FolderDown : Download;

  return (
    <section ref={section} class={sticky ? 'save-panel save-panel-sticky' : 'save-panel'} aria-label="Save file panel">
      <div class="save-panel-main">
        <h2 class="save-panel-heading">{panel.heading}</h2>
        {state.combined && <OutputFilenameButton item={state.combined} patternEditable={false} />}
        <DestinationLine control={panel.destination} />
      </div>
      <div class="save-panel-actions">
        {panel.saveCompleted.shown && (
          <button
            type="button"
            class="ws-secondary"
            aria-label={panel.saveCompleted.label}
            title={panel.saveCompleted.label}
            disabled={!panel.saveCompleted.enabled || !actions.saveCompleted.enabled(context)}
            onClick={() => run(actions.saveCompleted, undefined)}
          >
            <SaveIcon size={17} aria-hidden="true" />
          </button>
        )}
        {panel.cancelShown && (
          <button
            type="button"
            class="ws-secondary save-panel-cancel"
            aria-label="Cancel export"
            title="Cancel export"
            onClick={() => run(actions.cancelExport, undefined)}
          >
            <X size={17} aria-hidden="true" />
            Cancel
          </button>
        )}
        <button
          type="button"
          class={panel.exportHighlighted ? 'ws-primary save-panel-export unnoticed' : 'ws-primary save-panel-export'}
          aria-label={panel.exportLabel}
          title={panel.exportLabel}
          disabled={!exportEnabled}
          onMouseEnter={notice}
          onClick={() => {
            notice();
            run(actions.pressExport, undefined);
          }}
        >
          {panel.exportLabel}
        </button>
        {toggleShown && (
          <button
            type="button"
            class="ws-icon-button save-panel-dock"
            aria-label={panel.docked ? 'Float save panel' : 'Dock save panel'}
            title={panel.docked ? 'Float while scrolling' : 'Keep below the editor panels'}
            onClick={() => {
              scrollWhenDocked.current = !panel.docked;
              run(actions.setSaveDocked, { docked: !panel.docked });
            }}
          >
            {panel.docked ? <PanelBottomOpen size={18} aria-hidden="true" /> : <PanelBottomClose size={18} aria-hidden="true" />}
          </button>
        )}
      </div>
    </section>
  );
}
