import type { RefObject } from 'preact';
import { useEffect } from 'preact/hooks';

const focusable =
  'button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), a[href]';

/**
 * A modal dialog's focus: when it opens, the element marked data-initial-field takes the focus
 * (a text field gets its text selected), else the dialog itself; Tab and Shift+Tab stay inside;
 * Escape is prevented and handed to onEscape; when it goes, the focus returns to `trigger` if
 * still on screen, else to what had it before. Returns the dialog's keydown handler.
 */
export function useModalFocus(
  dialog: RefObject<HTMLElement | null>,
  onEscape: (event: KeyboardEvent) => void,
  trigger?: HTMLElement | null,
): (event: KeyboardEvent) => void {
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

  return (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      onEscape(event);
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
}
