import { Download, Folder } from 'lucide-preact';
import { useRef } from 'preact/hooks';
import { actions, run } from '../state/actions';
import type { DestinationControl, DestinationDialog as DialogValues } from '../state/snapshot';
import { SettingDialog } from './SettingDialog';
import { useActionContext } from './useActions';
import './Destination.css';

const openerId = 'save-destination';

/** "Destination:" and the button that opens the dialog; shown only when a folder may be chosen. */
export function DestinationLine({ control }: { control: DestinationControl }) {
  const context = useActionContext();
  const button = useRef<HTMLButtonElement>(null);
  if (!control.shown) return null;
  return (
    <div class="destination-line">
      <span class="destination-caption">Destination:</span>
      <button
        ref={button}
        id={openerId}
        type="button"
        class="destination-button"
        aria-label={control.ariaLabel}
        title={control.buttonText}
        disabled={!actions.openDestinationDialog.enabled(context, { opener: openerId })}
        onClick={() => run(actions.openDestinationDialog, { opener: openerId })}
      >
        {control.folderChosen ? <Folder size={16} aria-hidden="true" /> : <Download size={16} aria-hidden="true" />}
        <span class="destination-button-text">{control.buttonText}</span>
      </button>
      {control.dialog && (
        <DestinationDialog dialog={control.dialog} downloadLabel={control.downloadLabel} trigger={button.current} />
      )}
    </div>
  );
}

interface DialogProps {
  dialog: DialogValues;
  downloadLabel: string;
  trigger: HTMLElement | null;
}

/** "Export destination": downloads or a folder, and what to do when a name exists there. */
function DestinationDialog({ dialog, downloadLabel, trigger }: DialogProps) {
  return (
    <SettingDialog
      title={dialog.title}
      sourceLine={dialog.sourceLine}
      trigger={trigger}
      onSave={() => run(actions.saveDestinationDialog, undefined)}
      onClose={() => run(actions.closeDestinationDialog, undefined)}
    >
      <div class="destination-options" role="group" aria-label={dialog.groupLabel}>
        <button
          type="button"
          class="destination-option"
          aria-pressed={dialog.downloadPressed}
          data-initial-field
          onClick={() => run(actions.chooseDownloadDestination, undefined)}
        >
          <Download size={16} aria-hidden="true" />
          {downloadLabel}
        </button>
        <button
          type="button"
          class="destination-option"
          aria-pressed={dialog.folderPressed}
          onClick={() => run(actions.chooseExportFolder, undefined)}
        >
          <Folder size={16} aria-hidden="true" />
          {dialog.chooseFolderLabel}
        </button>
      </div>
      {dialog.folderLabel !== null && (
        <>
          <p class="destination-folder">{dialog.folderLabel}</p>
          <div class="setting-dialog-field">
            <label for="destination-conflict">{dialog.conflictLabel}</label>
            <select
              id="destination-conflict"
              value={dialog.conflict}
              onChange={(event) => {
                const conflict = event.currentTarget.value as DialogValues['conflict'];
                // The snapshot decides; until it comes the choice shows what it showed.
                event.currentTarget.value = dialog.conflict;
                run(actions.setDestinationConflict, { conflict });
              }}
            >
              {dialog.conflictOptions.map((option) => (
                <option key={option.value} value={option.value}>
                  {option.label}
                </option>
              ))}
            </select>
          </div>
        </>
      )}
      {dialog.error && (
        <p class="setting-dialog-alert" role="alert">
          {dialog.error}
        </p>
      )}
    </SettingDialog>
  );
}
