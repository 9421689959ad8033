import { ImagePlus, Plus, Sparkles, X } from 'lucide-preact';
import { useEffect, useRef } from 'preact/hooks';
import { actions, run } from '../state/actions';
import type { WorkspaceSnapshot } from '../state/snapshot';
import { fileDetail } from './text';
import { useActionContext } from './useActions';
import './FilesDialog.css';

const focusable =
  'button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), a[href]';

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
  const exporting = state.exporting;

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    dialog.current?.focus();
    return () => {
      if (before?.isConnected) before.focus();
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      run(actions.closeFiles, undefined);
      return;
    }
    if (event.key !== 'Tab' || !dialog.current) return;
    const elements = [...dialog.current.querySelectorAll<HTMLElement>(focusable)];
    if (!elements.length) return;
    const first = elements[0];
    const last = elements[elements.length - 1];
    const active = document.activeElement;
    if (event.shiftKey && (active === first || active === dialog.current)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && active === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return (
    <div class="files-backdrop">
      <div
        ref={dialog}
        class="files-dialog"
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
                  disabled={exporting}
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
          <button
            type="button"
            class="ws-text-button"
            disabled={!actions.addGeneratedSample.enabled(context)}
            onClick={() => run(actions.addGeneratedSample, undefined)}
          >
            <Sparkles size={15} aria-hidden="true" />
            Add generated sample
          </button>
          <button
            type="button"
            class="ws-text-button"
            disabled={!actions.addSampleImages.enabled(context)}
            onClick={() => run(actions.addSampleImages, undefined)}
          >
            <ImagePlus size={15} aria-hidden="true" />
            Add sample images
          </button>
        </div>
        <div class="files-dialog-actions">
          <button
            type="button"
            class="ws-secondary"
            disabled={!actions.chooseFiles.enabled(context)}
            onClick={() => run(actions.chooseFiles, undefined)}
          >
            <Plus size={17} aria-hidden="true" />
            Add files
          </button>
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
