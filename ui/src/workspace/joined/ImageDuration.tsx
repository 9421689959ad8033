import { Clock } from 'lucide-preact';
import { useRef, useState } from 'preact/hooks';
import { invokeWorkspace } from '../../state/commands';
import type { ImageDurationButton as ButtonData } from '../../state/snapshot';
import { updatePageState, useSnapshot } from '../../state/store';
import { SettingDialog } from '../SettingDialog';
import './joined.css';

// A still image's duration: the button in its queue row and in the File Editor, and the "Image
// duration" dialog it opens. Every text, limit and enabled state comes from the host
// (derived.joined.durationButtons); Save and "Use default" are refused by the host while an export
// or the adding of files runs.

function report(error: unknown): void {
  updatePageState({ notice: error instanceof Error ? error.message : String(error) });
}

/** The duration button of item `id`, when the host offers one for it. */
export function ImageDurationButton({ id }: { id: string }) {
  const snapshot = useSnapshot();
  const button = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const data = snapshot?.derived.joined?.durationButtons?.[id];
  if (!data) return null;
  return (
    <>
      <button
        ref={button}
        type="button"
        class="image-duration-button"
        title={data.tooltip}
        aria-label={data.name}
        disabled={data.disabled}
        onClick={(event) => {
          event.stopPropagation();
          setOpen(true);
        }}
      >
        <Clock size={13} aria-hidden="true" />
        <span>{data.label}</span>
      </button>
      {open && (
        <ImageDurationDialog id={id} data={data} trigger={button.current} onClose={() => setOpen(false)} />
      )}
    </>
  );
}

function ImageDurationDialog({
  id,
  data,
  trigger,
  onClose,
}: {
  id: string;
  data: ButtonData;
  trigger: HTMLElement | null;
  onClose: () => void;
}) {
  const dialog = data.dialog;
  const [text, setText] = useState(String(dialog.value));
  const [asDefault, setAsDefault] = useState(false);
  const seconds = Number(text);
  const valid = text.trim() !== '' && Number.isFinite(seconds) && seconds >= dialog.min && seconds <= dialog.max;

  const save = () => {
    if (!valid) return; // an invalid value keeps the dialog open
    invokeWorkspace('workspace_save_image_duration', { id, seconds, setAsDefault: asDefault }).then(
      onClose,
      report,
    );
  };
  const useDefault = () => {
    invokeWorkspace('workspace_use_default_image_duration', { id }).then(onClose, report);
  };

  return (
    <SettingDialog
      title={dialog.title}
      sourceLine={dialog.source}
      trigger={trigger}
      onSave={save}
      onClose={onClose}
      alternate={
        dialog.useDefaultLabel ? (
          <button type="button" class="setting-dialog-secondary" onClick={useDefault}>
            {dialog.useDefaultLabel}
          </button>
        ) : undefined
      }
    >
      <div class="setting-dialog-field">
        <label for="image-duration-field">{dialog.fieldLabel}</label>
        <input
          id="image-duration-field"
          type="number"
          required
          data-initial-field
          aria-label={dialog.fieldName}
          aria-invalid={valid ? undefined : true}
          min={dialog.min}
          max={dialog.max}
          step={dialog.step}
          value={text}
          onInput={(event) => setText(event.currentTarget.value)}
        />
      </div>
      <label class="image-duration-default">
        <input type="checkbox" checked={asDefault} onChange={(event) => setAsDefault(event.currentTarget.checked)} />
        {dialog.checkboxLabel}
      </label>
      <p class="setting-dialog-hint">{dialog.note}</p>
    </SettingDialog>
  );
}
