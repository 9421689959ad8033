import type { RefObject } from 'preact';
import { useEffect, useLayoutEffect } from 'preact/hooks';

const focusable =
  'button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), a[href]';

/**
 * Makes everything outside `dialog` inert (unreachable for the keyboard, the pointer and screen
 * readers): the siblings of the dialog and of each of its ancestors. Returns the undo.
 */
export function inertOutside(dialog: HTMLElement): () => void {
  const made: HTMLElement[] = [];
  for (let node: HTMLElement = dialog; node.parentElement; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || !(sibling instanceof HTMLElement) || sibling.inert) continue;
      // Hidden elements are out of reach already (and the browser's file chooser input stays usable).
      if (sibling.hidden || sibling.tagName === 'SCRIPT' || sibling.tagName === 'STYLE') continue;
      sibling.inert = true;
      made.push(sibling);
    }
    if (node.parentElement === document.body) break;
  }
  return () => {
    for (const element of made) element.inert = false;
  };
}

/**
 * A modal dialog's focus: when it opens, the element marked data-initial-field takes the focus
 * (a text field gets its text selected), else the dialog itself; everything behind it is inert;
 * Tab and Shift+Tab stay inside; Escape is prevented and handed to onEscape. When an action of the
 * dialog leaves the focus nowhere (its button went away or was disabled), the dialog takes it
 * back, so that Escape and Tab still work. When it goes, the focus returns to `trigger` if still
 * on screen, else to what had it before. Returns the dialog's keydown handler.
 */
export function useModalFocus(
  dialog: RefObject<HTMLElement | null>,
  onEscape: (event: KeyboardEvent) => void,
  trigger?: HTMLElement | null,
): (event: KeyboardEvent) => void {
  useLayoutEffect(() => {
    const element = dialog.current;
    if (!element) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const restore = inertOutside(element);
    const initial = element.querySelector<HTMLElement>('[data-initial-field]');
    if (initial) {
      initial.focus();
      if (initial instanceof HTMLInputElement) initial.select();
    } else {
      element.focus();
    }
    // Focus that leaves for nowhere comes back to the dialog.
    let check = 0;
    const onFocusOut = (event: FocusEvent) => {
      if (event.relatedTarget) return;
      cancelAnimationFrame(check);
      check = requestAnimationFrame(() => {
        if (element.isConnected && !element.contains(document.activeElement) && document.hasFocus()) {
          element.focus();
        }
      });
    };
    element.addEventListener('focusout', onFocusOut);
    return () => {
      cancelAnimationFrame(check);
      element.removeEventListener('focusout', onFocusOut);
      restore();
      const back = trigger?.isConnected && trigger.getClientRects().length ? trigger : before;
      if (back?.isConnected) back.focus();
    };
  }, []);

  // After every change the dialog shows, a focus left on nothing (a control disabled or removed
  // under it, which fires no focus event) returns to the dialog.
  useEffect(() => {
    const element = dialog.current;
    if (!element) return;
    const active = document.activeElement;
    if (!active || active === document.body) element.focus();
  });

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
