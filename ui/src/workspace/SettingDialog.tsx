import { X } from 'lucide-preact';
import type { ComponentChildren } from 'preact';
import { useId, useRef } from 'preact/hooks';
import { useModalFocus } from './useModalFocus';
import './SettingDialog.css';

interface SettingDialogProps {
  title: string;
  sourceLine: string;
  /** The save action: submitting (Save or Enter) runs it; it decides whether to close. */
  onSave: () => void;
  /** The close action: "Cancel", the close button, Escape and a click outside. */
  onClose: () => void;
  /** Where the focus returns when the dialog goes, if still on screen (else what had it). */
  trigger?: HTMLElement | null;
  /** Left of "Cancel" in the action row. */
  alternate?: ComponentChildren;
  children: ComponentChildren;
}

/**
 * The frame the filename, destination and image duration dialogs are built on: a modal labelled by its title and
 * described by its source line, a close button, then a form with the content and the action row
 * (alternate content, "Cancel", the primary "Save"). The element marked data-initial-field takes
 * the focus when it opens (a text field gets its text selected).
 */
export function SettingDialog({
  title,
  sourceLine,
  onSave,
  onClose,
  trigger,
  alternate,
  children,
}: SettingDialogProps) {
  const dialog = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const sourceId = useId();
  const pressedOutside = useRef(false);

  const onKeyDown = useModalFocus(
    dialog,
    (event) => {
      event.stopPropagation();
      onClose();
    },
    trigger,
  );

  // Outside the dialog's box (a press on the page behind, or on the backdrop's margin).
  const outside = (event: MouseEvent) => {
    const box = dialog.current?.getBoundingClientRect();
    if (!box) return true;
    const { clientX: x, clientY: y } = event;
    return x < box.left || x > box.right || y < box.top || y > box.bottom;
  };

  return (
    <div
      class="setting-dialog-backdrop"
      onMouseDown={(event) => {
        pressedOutside.current = outside(event);
      }}
      onMouseUp={(event) => {
        // Only a click whose press and release both land outside the dialog closes it.
        if (pressedOutside.current && outside(event)) onClose();
        pressedOutside.current = false;
      }}
    >
      <div
        ref={dialog}
        class="setting-dialog"
        data-setting-dialog
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={sourceId}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <div class="setting-dialog-header">
          <h2 id={titleId}>{title}</h2>
          <button type="button" class="ws-icon-button" aria-label="Close" title="Close" onClick={onClose}>
            <X size={18} aria-hidden="true" />
          </button>
        </div>
        <p id={sourceId} class="setting-dialog-source">
          {sourceLine}
        </p>
        <form
          class="setting-dialog-form"
          onSubmit={(event) => {
            event.preventDefault();
            onSave();
          }}
        >
          {children}
          <div class="setting-dialog-actions">
            <div class="setting-dialog-alternate">{alternate}</div>
            <button type="button" class="ws-secondary" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" class="ws-primary">
              Save
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
