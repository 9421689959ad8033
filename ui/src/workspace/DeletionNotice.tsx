import { Undo2, X } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { actions, run } from '../state/actions';
import type { PendingDeletion, WorkspaceSnapshot } from '../state/snapshot';
import { useActionContext } from './useActions';
import './DeletionNotice.css';

const slideOutMs = 170;

function reducedMotion(): boolean {
  return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

/** The most recent pending deletion, unless its notice was dismissed. */
function shownDeletion(snapshot: WorkspaceSnapshot): PendingDeletion | null {
  const pending = snapshot.state.pendingDeletions;
  const last = pending[pending.length - 1];
  return last && last.noticeShown ? last : null;
}

interface CardProps {
  entry: PendingDeletion;
  leaving: boolean;
  /** The workspace's undo window. */
  undoWindowMs: number;
}

function NoticeCard({ entry, leaving, undoWindowMs }: CardProps) {
  const context = useActionContext();
  // The bar runs down over what was left of the undo window when this entry first showed.
  const [startRemainingMs] = useState(() => Math.min(undoWindowMs, Math.max(0, entry.remainingMs)));
  return (
    <div class={leaving ? 'deletion-notice leaving' : 'deletion-notice'}>
      <p class="deletion-notice-text">{`Deleted ${entry.name}.`}</p>
      <button
        type="button"
        class="ws-secondary deletion-notice-undo"
        disabled={leaving || !actions.undoDeletion.enabled(context)}
        onClick={() => run(actions.undoDeletion, undefined)}
      >
        <Undo2 size={16} aria-hidden="true" />
        Undo
      </button>
      <button
        type="button"
        class="ws-icon-button"
        aria-label="Close"
        title="Close"
        disabled={leaving}
        onClick={() => run(actions.dismissDeletionNotice, undefined)}
      >
        <X size={16} aria-hidden="true" />
      </button>
      <span
        class="deletion-notice-bar"
        aria-hidden="true"
        style={{
          '--bar-from': String(startRemainingMs / undoWindowMs),
          animationDuration: `${startRemainingMs}ms`,
        }}
      />
    </div>
  );
}

const baseBottom = 16;
const exportGap = 12;

/**
 * The notice's distance from the window's bottom edge: its usual 16 px, or, where it would cover
 * the Export button, just above that button. Followed frame by frame while a notice shows (the
 * save panel scrolls, sticks and docks).
 */
function useClearOfExport(area: { current: HTMLElement | null }, shown: boolean): number {
  const [bottom, setBottom] = useState(baseBottom);
  useEffect(() => {
    if (!shown) {
      setBottom(baseBottom);
      return;
    }
    let frame = 0;
    const follow = () => {
      frame = requestAnimationFrame(follow);
      const card = area.current?.firstElementChild;
      const button = document.querySelector('.save-panel-export');
      if (!card || !button) {
        setBottom(baseBottom);
        return;
      }
      const notice = card.getBoundingClientRect();
      const target = button.getBoundingClientRect();
      const height = window.innerHeight;
      // Where the notice would sit at its usual place.
      const top = height - baseBottom - notice.height;
      const overlaps =
        target.width > 0 &&
        target.left < notice.right &&
        target.right > notice.left &&
        target.top < height - baseBottom &&
        target.bottom > top;
      setBottom(overlaps ? Math.max(baseBottom, height - target.top + exportGap) : baseBottom);
    };
    follow();
    return () => cancelAnimationFrame(frame);
  }, [shown]);
  return bottom;
}

/** The deletion notice area: slides the notice in, and out again when it goes. */
export function DeletionNotice({ snapshot }: { snapshot: WorkspaceSnapshot }) {
  const shown = shownDeletion(snapshot);
  const [leaving, setLeaving] = useState<PendingDeletion | null>(null);
  const previous = useRef<PendingDeletion | null>(null);

  useEffect(() => {
    const before = previous.current;
    previous.current = shown;
    if (!before || shown?.id === before.id) return;
    if (shown) {
      setLeaving(null); // a newer deletion replaces the old notice at once
      return;
    }
    if (reducedMotion()) return;
    setLeaving(before);
    const timer = window.setTimeout(() => setLeaving(null), slideOutMs);
    return () => window.clearTimeout(timer);
  }, [shown?.id]);

  const entry = shown ?? leaving;
  const area = useRef<HTMLDivElement>(null);
  const bottom = useClearOfExport(area, !!entry);
  return (
    <div ref={area} class="deletion-notice-area" aria-live="polite" style={{ bottom: `${bottom}px` }}>
      {entry && (
        <NoticeCard
          key={entry.id}
          entry={entry}
          leaving={!shown}
          undoWindowMs={snapshot.derived.undoWindowMs}
        />
      )}
    </div>
  );
}
