import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { actionContext, actions, run } from '../state/actions';

// Reordering queue rows by pointer: a press on a row's grip lifts a floating copy of the row that
// follows the pointer, and the dragged item moves whenever the pointer passes the middle of
// another row. Rows glide to their new places.

export const glideMs = 180;
const scrollEdge = 60;
const scrollStep = 18;
/** How long a move may take to be drawn before the rows on screen count again. */
const settleMs = 1500;

/** Whether the dragged row takes the place of the row whose band the pointer at `y` is in. */
export function moveDecision(
  draggedIndex: number,
  rowIndex: number,
  band: { top: number; bottom: number },
  y: number,
): boolean {
  const middle = (band.top + band.bottom) / 2;
  if (draggedIndex < rowIndex) return y >= middle;
  if (draggedIndex > rowIndex) return y <= middle;
  return false;
}

/** The vertical movement a row is animating through now (0 when it rests). */
function animatedOffset(row: HTMLElement): number {
  const transform = getComputedStyle(row).transform;
  if (!transform || transform === 'none') return 0;
  return new DOMMatrixReadOnly(transform).m42;
}

interface DragState {
  id: string;
  /** A move sent and not yet answered: no further move until it is. */
  moving: boolean;
  /**
   * The row order drawn when the last move was sent: until the drawn order changes, the rows on
   * screen do not show that move yet, and weighing them again would send it back.
   */
  sentFrom: string | null;
  /** Where the pointer last was (client y), to weigh the rows again when they change under it. */
  y: number;
  /** Removes the floating copy, the capture and the listeners. */
  stop: () => void;
}

/** Watches the user's reduced-motion preference. */
export function useReducedMotion(): boolean {
  const query = '(prefers-reduced-motion: reduce)';
  const [reduced, setReduced] = useState(() => window.matchMedia(query).matches);
  useEffect(() => {
    const list = window.matchMedia(query);
    const update = () => setReduced(list.matches);
    list.addEventListener('change', update);
    return () => list.removeEventListener('change', update);
  }, []);
  return reduced;
}

/** A floating copy of `row`: as wide as the row, not interactive, hidden from assistive technology. */
function floatingCopy(row: HTMLElement, box: DOMRect): HTMLElement {
  const copy = row.cloneNode(true) as HTMLElement;
  copy.classList.add('queue-row-floating');
  copy.classList.remove('dragging');
  copy.removeAttribute('data-item-id');
  copy.removeAttribute('data-menu-area');
  copy.setAttribute('aria-hidden', 'true');
  copy.inert = true;
  Object.assign(copy.style, {
    position: 'fixed',
    left: `${box.left}px`,
    top: `${box.top}px`,
    width: `${box.width}px`,
    margin: '0',
    transform: '',
    transition: 'none',
  });
  return copy;
}

/**
 * The dragging of the rows inside `list` (rows: `.queue-row[data-item-id]`). Returns the id of the
 * row being dragged and the grip's pointer-down handler.
 */
export function useQueueDrag(list: { current: HTMLElement | null }) {
  const drag = useRef<DragState | null>(null);
  const [dragging, setDragging] = useState<string | null>(null);

  const end = () => {
    const current = drag.current;
    if (!current) return;
    drag.current = null;
    current.stop();
    setDragging(null);
    void actions.endDrag.perform();
  };

  /** Moves the dragged item to the place of the row under the pointer, when past its middle. */
  const follow = (current: DragState, y: number) => {
    current.y = y;
    if (current.moving || !list.current) return;
    const rows = [...list.current.querySelectorAll<HTMLElement>('.queue-row[data-item-id]')];
    const drawn = rows.map((row) => row.dataset.itemId).join('\n');
    if (current.sentFrom === drawn) return;
    current.sentFrom = null;
    const draggedIndex = rows.findIndex((row) => row.dataset.itemId === current.id);
    for (const [index, row] of rows.entries()) {
      if (index === draggedIndex) continue;
      const box = row.getBoundingClientRect();
      const shift = animatedOffset(row);
      const band = { top: box.top - shift, bottom: box.bottom - shift };
      if (y < band.top || y > band.bottom) continue;
      if (moveDecision(draggedIndex, index, band, y)) {
        current.moving = true;
        current.sentFrom = drawn;
        void actions.moveItem.perform({ id: current.id, targetId: row.dataset.itemId! }).finally(() => {
          current.moving = false;
          // A move the workspace refused is never drawn: after a while the rows count again.
          window.setTimeout(() => {
            if (current.sentFrom === drawn) current.sentFrom = null;
          }, settleMs);
        });
      }
      break;
    }
  };

  const start = (event: PointerEvent, id: string) => {
    if (event.button !== 0) return;
    if (!actions.moveItem.enabled(actionContext(), { id, targetId: id })) return;
    const grip = event.currentTarget as HTMLElement;
    const row = grip.closest<HTMLElement>('.queue-row');
    if (!row) return;
    event.preventDefault();
    grip.focus();
    end();
    const box = row.getBoundingClientRect();
    const copy = floatingCopy(row, box);
    (row.closest('.queue-panel') ?? document.body).append(copy);
    const pointerId = event.pointerId;
    const offsetX = event.clientX - box.left;
    const offsetY = event.clientY - box.top;

    const onMove = (move: PointerEvent) => {
      const current = drag.current;
      if (!current || move.pointerId !== pointerId) return;
      copy.style.left = `${move.clientX - offsetX}px`;
      copy.style.top = `${move.clientY - offsetY}px`;
      if (move.clientY > window.innerHeight - scrollEdge) window.scrollBy(0, scrollStep);
      else if (move.clientY < scrollEdge) window.scrollBy(0, -scrollStep);
      follow(current, move.clientY);
    };
    const onUp = (up: PointerEvent) => {
      if (up.pointerId === pointerId) end();
    };
    // Rows drawn anew under a resting pointer (a move shown, a size estimate arriving) are weighed
    // again.
    const redrawn = new MutationObserver(() => {
      const current = drag.current;
      if (current) follow(current, current.y);
    });
    if (list.current) redrawn.observe(list.current, { childList: true, subtree: true, characterData: true });
    const stop = () => {
      redrawn.disconnect();
      copy.remove();
      if (grip.hasPointerCapture?.(pointerId)) grip.releasePointerCapture(pointerId);
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
      window.removeEventListener('pointercancel', onUp);
      window.removeEventListener('blur', end);
    };
    drag.current = { id, moving: false, sentFrom: null, y: event.clientY, stop };
    try {
      grip.setPointerCapture(pointerId);
    } catch {
      // A pointer the page no longer tracks: the window's listeners still follow it.
    }
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
    window.addEventListener('pointercancel', onUp);
    window.addEventListener('blur', end);
    setDragging(id);
    run(actions.startDrag, { id });
  };

  // The workspace view closing ends a drag.
  useEffect(() => end, []);

  return { dragging, start };
}

/**
 * Rows glide from where they were drawn to their new places (after a move, an undo, a removal)
 * over glideMs, or jump when the user prefers reduced motion.
 */
export function useRowGlide(list: { current: HTMLElement | null }, order: string, reduced: boolean) {
  const tops = useRef(new Map<string, number>());
  useLayoutEffect(() => {
    const rows = [...(list.current?.querySelectorAll<HTMLElement>('.queue-row[data-item-id]') ?? [])];
    const next = new Map<string, number>();
    for (const row of rows) {
      const id = row.dataset.itemId!;
      next.set(id, row.offsetTop);
      const before = tops.current.get(id);
      if (before === undefined || before === row.offsetTop || reduced) continue;
      row.style.transition = 'none';
      row.style.transform = `translateY(${before - row.offsetTop}px)`;
      // A gliding row passes over its neighbours (the faded dragged row among them).
      row.classList.add('gliding');
      void row.offsetHeight; // the start position is drawn before the glide begins
      row.style.transition = `transform ${glideMs}ms ease`;
      row.style.transform = '';
      const settle = () => row.classList.remove('gliding');
      row.addEventListener('transitionend', settle, { once: true });
      window.setTimeout(settle, glideMs + 50);
    }
    tops.current = next;
  }, [order, reduced]);
}
