import { X } from 'lucide-preact';
import type { ComponentChildren } from 'preact';
import { useEffect, useId, useRef } from 'preact/hooks';
import './SettingDialog.css';

const focusable =
  'button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), a[href]';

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
 * The frame the filename and destination dialogs are built on: a modal labelled by its title and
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

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const initial = dialog.current?.querySelector<HTMLElement>('[data-initial-field]');
    if (initial) {
      initial.focus();
      if (initial instanceof HTMLInputElement) initial.select();
    } else {
      dialog.current?.focus();
    }
    return () => {
      const back = trigger?.isConnected ? trigger : before;
      if (back?.isConnected) back.focus();
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      onClose();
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

  const outside = (event: MouseEvent) => !dialog.current?.contains(event.target as Node);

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
