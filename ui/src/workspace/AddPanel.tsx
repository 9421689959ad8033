import { Plus, Upload, X } from 'lucide-preact';
import { useRef } from 'preact/hooks';
import { actions, run } from '../state/actions';
import type { WorkspaceSnapshot } from '../state/snapshot';
import { useCatalogue } from './scenarios/catalogue';
import { useActionContext } from './useActions';
import { useModalFocus } from './useModalFocus';
import './AddPanel.css';

/**
 * "Add files": the host's file chooser, the sample catalogue and the sample credits. Modal; Escape,
 * the close button and a click outside close it, except while files are being added. Dropped files
 * reach the workspace only through the window's own drop, so the panel refuses drops.
 */
export function AddPanel({ snapshot }: { snapshot: WorkspaceSnapshot }) {
  const context = useActionContext();
  const { state } = snapshot;
  const { sampleGroups } = useCatalogue();
  const dialog = useRef<HTMLDivElement>(null);
  const pressedOutside = useRef(false);
  const busy = state.busy || state.exporting || context.page.opening;
  const close = () => {
    if (!busy) run(actions.closeAddPanel, undefined);
  };
  const onKeyDown = useModalFocus(dialog, close);
  const status = state.message !== state.addPanelBaseline ? state.message : '';
  const refuseDrop = (event: DragEvent) => {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'none';
  };

  return (
    <div
      class="add-backdrop"
      onPointerDown={(event) => {
        pressedOutside.current = event.target === event.currentTarget;
      }}
      onPointerUp={(event) => {
        if (pressedOutside.current && event.target === event.currentTarget) close();
        pressedOutside.current = false;
      }}
      onDragOver={refuseDrop}
      onDrop={(event) => event.preventDefault()}
    >
      <div
        ref={dialog}
        class="add-panel"
        data-add-panel
        role="dialog"
        aria-modal="true"
        aria-labelledby="add-panel-heading"
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <div class="add-panel-heading">
          <h2 id="add-panel-heading">Add files</h2>
          <button
            type="button"
            class="ws-icon-button"
            aria-label="Close add files"
            title="Close add files"
            disabled={busy}
            onClick={close}
          >
            <X size={18} aria-hidden="true" />
          </button>
        </div>
        <div class="add-panel-drop">
          <Upload size={24} aria-hidden="true" />
          <strong>Drop files here</strong>
          <span>Add video, audio, or images to this batch.</span>
        </div>
        <div class="add-panel-actions">
          <button
            type="button"
            class="ws-primary"
            disabled={!actions.chooseFiles.enabled(context)}
            onClick={() => run(actions.chooseFiles, undefined)}
          >
            <Plus size={16} aria-hidden="true" />
            {busy ? 'Opening…' : 'Add files'}
          </button>
          <select
            class="add-panel-samples"
            aria-label="Add sample files"
            value=""
            disabled={!actions.addCatalogueSample.enabled(context, { id: '' })}
            onChange={(event) => {
              const select = event.currentTarget;
              const id = select.value;
              select.value = '';
              if (id) run(actions.addCatalogueSample, { id });
            }}
          >
            <option value="" disabled>
              Add sample files
            </option>
            {sampleGroups.map((group) => (
              <optgroup key={group.group} label={group.group}>
                {group.samples.map((sample) => (
                  <option key={sample.id} value={sample.id}>
                    {sample.label}
                  </option>
                ))}
              </optgroup>
            ))}
          </select>
          <a class="add-panel-credits" href="/sample-credits.html" target="_blank" rel="noopener">
            Sample credits
          </a>
        </div>
        <p class="add-panel-status" role="status">
          {status}
        </p>
      </div>
    </div>
  );
}
