import { ImagePlus, Plus, Sparkles, X } from 'lucide-preact';
import { useRef } from 'preact/hooks';
import { actions, run } from '../state/actions';
import type { WorkspaceSnapshot } from '../state/snapshot';
import { ActionButton } from './ActionButton';
import { fileDetail } from './text';
import { useActionContext } from './useActions';
import { useModalFocus } from './useModalFocus';
import './FilesDialog.css';

/**
 * "Your files": choose which queued files are selected. Modal: it takes the focus when it opens,
 * keeps Tab inside, closes on Escape without applying, and gives the focus back when it goes.
 */
export function FilesDialog({ snapshot }: { snapshot: WorkspaceSnapshot }) {
  const context = useActionContext();
  const { state } = snapshot;
  const dialog = useRef<HTMLDivElement>(null);
  const selected = new Set(state.selected);
  const allSelected = state.items.length > 0 && state.items.every((item) => selected.has(item.id));

  const onKeyDown = useModalFocus(dialog, () => run(actions.closeFiles, undefined));

  return (
    <div class="files-backdrop">
      <div
        ref={dialog}
        class="files-dialog"
        data-files-dialog
        role="dialog"
        aria-modal="true"
        aria-label="Files"
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <div class="files-dialog-heading">
          <h2>Your files</h2>
          <button
            type="button"
            class="ws-icon-button"
            aria-label="Close files"
            title="Close files"
            onClick={() => run(actions.closeFiles, undefined)}
          >
            <X size={18} aria-hidden="true" />
          </button>
        </div>
        <p class="files-dialog-intro">Select one for a quick edit, or several for the batch workbench.</p>
        <div class="files-dialog-toolbar">
          <button
            type="button"
            class="ws-text-button"
            disabled={!actions.selectAllOrNone.enabled(context)}
            onClick={() => run(actions.selectAllOrNone, undefined)}
          >
            {allSelected ? 'Select none' : 'Select all'}
          </button>
        </div>
        <ul class="files-dialog-list">
          {state.items.map((item) => (
            <li key={item.id}>
              <label class="files-dialog-item">
                <input
                  type="checkbox"
                  checked={selected.has(item.id)}
                  disabled={
                    !actions.toggleSelected.enabled(context, {
                      id: item.id,
                      keepBatch: state.managingBatch,
                    })
                  }
                  onChange={(event) => {
                    // The snapshot decides; until it comes the box shows what it showed.
                    event.currentTarget.checked = selected.has(item.id);
                    run(actions.toggleSelected, { id: item.id, keepBatch: state.managingBatch });
                  }}
                />
                <span class="files-dialog-name" title={item.name}>
                  {item.name}
                </span>
                <span class="files-dialog-detail">{fileDetail(item)}</span>
              </label>
            </li>
          ))}
        </ul>
        <div class="files-dialog-samples">
          <ActionButton action={actions.addGeneratedSample} class="ws-text-button">
            <Sparkles size={15} aria-hidden="true" />
            Add generated sample
          </ActionButton>
          <ActionButton action={actions.addSampleImages} class="ws-text-button">
            <ImagePlus size={15} aria-hidden="true" />
            Add sample images
          </ActionButton>
        </div>
        <div class="files-dialog-actions">
          <ActionButton action={actions.chooseFiles} class="ws-secondary">
            <Plus size={17} aria-hidden="true" />
            Add files
          </ActionButton>
          <button
            type="button"
            class="ws-primary"
            onClick={() => run(actions.finishFileSelection, undefined)}
          >
            {`Done · ${state.selected.length} selected`}
          </button>
        </div>
      </div>
    </div>
  );
}
