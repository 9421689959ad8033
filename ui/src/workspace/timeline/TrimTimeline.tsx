import { GripVertical } from 'lucide-preact';
import type { HTMLAttributes, JSX } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invokeWorkspace } from '../../state/commands';
import type { ContextStrip, ItemKind } from '../../state/snapshot';
import './TrimTimeline.css';

// The trim timeline: the whole source as a zoomable, scrollable strip with two handles for the
// kept part, a playhead, a ruler and the source context behind it (real frames, decoded audio
// peaks, or the clips of a joined sequence). It only proposes handle values through `onChange`;
// where a value lands (rounding, bounds, the gap between the handles) is decided by the host, and
// the next snapshot brings the item back with its new start and end.

/** What the timeline reads of an item (a queue item, or the joined output's trim record). */
export interface TrimTimelineItem {
  id: string;
  kind: ItemKind;
  width: number;
  height: number;
  duration: number;
  cursor?: number | null;
  settings: { start?: number; end?: number };
}

/** One clip of a joined sequence on the joined timeline, with its thumbnail's address. */
export interface TimelineSegment {
  id: string;
  start: number;
  end: number;
  thumbnail: string | null;
}

export type TrimChange = { start: number } | { end: number };
type Handle = 'start' | 'end';

export interface TrimTimelineProps {
  item: TrimTimelineItem;
  disabled: boolean;
  /** The joined sequence: its clips are drawn as the context and no strip is asked for. */
  sequence?: TimelineSegment[];
  onChange: (change: TrimChange) => void;
  /** Shows the "Start · seconds" and "End · seconds" fields (a host panel may show its own). */
  fields?: boolean;
}

const MIN_ZOOM = 1;
const MAX_ZOOM = 16;
/** The viewport's inner margin on each side of the timeline, in px. */
const MARGIN = 12;
const HOLD_MS = 550;
const SLOP_PX = 5;
const STRIP_DELAY_MS = 200;
const RULER_STEPS = 8;
const WAVEFORM_COLOR = '#2b8060';

const twoDecimals = (value: number) => value.toFixed(2);
/** A number as the fields show it: at most two decimals, no trailing zeros. */
const fieldText = (value: number) => String(Number(value.toFixed(2)));
const clampZoom = (zoom: number) => Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, zoom));

interface Drag {
  handle: Handle;
  pointerId: number;
  originX: number;
  lastX: number;
  following: boolean;
  timer: number | undefined;
  lastSent: number | null;
}

function errorName(error: unknown): string {
  return error instanceof Error ? error.name : '';
}

function Waveform({ peaks }: { peaks: number[] }) {
  return (
    <svg class="tt-waveform" viewBox="0 0 128 60" preserveAspectRatio="none" aria-hidden="true">
      {peaks.map((peak, index) => {
        const reach = Math.max(1, peak * 28);
        return (
          <line
            key={index}
            x1={index + 0.5}
            x2={index + 0.5}
            y1={30 - reach}
            y2={30 + reach}
            stroke={WAVEFORM_COLOR}
            stroke-width={0.65}
          />
        );
      })}
    </svg>
  );
}

function TrimField({
  label,
  value,
  min,
  max,
  disabled,
  onCommit,
}: {
  label: string;
  value: number;
  min: number;
  max: number;
  disabled: boolean;
  onCommit: (value: number) => void;
}) {
  const [draft, setDraft] = useState<string | null>(null);
  useEffect(() => setDraft(null), [value]);
  return (
    <label class="tt-field">
      <span>{label}</span>
      <input
        type="number"
        aria-label={label}
        value={draft ?? fieldText(value)}
        min={fieldText(Math.max(0, min))}
        max={fieldText(Math.max(0, max))}
        step={0.01}
        disabled={disabled}
        onInput={(event) => setDraft(event.currentTarget.value)}
        onBlur={() => setDraft(null)}
        onChange={(event) => {
          const text = event.currentTarget.value.trim();
          const number = text === '' ? Number.NaN : Number(text);
          if (Number.isFinite(number)) onCommit(number);
        }}
      />
    </label>
  );
}

export function TrimTimeline({ item, disabled, sequence, onChange, fields = true }: TrimTimelineProps) {
  const total = Math.max(0.01, item.duration);
  const start = Math.min(total, Math.max(0, item.settings.start ?? 0));
  const end = Math.min(total, Math.max(start, item.settings.end ?? item.duration));
  const cursor = item.cursor ?? null;
  const playhead = Math.min(total, Math.max(0, cursor ?? start));

  const [zoom, setZoom] = useState(1);
  const [viewportWidth, setViewportWidth] = useState(400);
  const [visible, setVisible] = useState<{ start: number; end: number }>({ start: 0, end: total });
  const [strip, setStrip] = useState<ContextStrip | null>(null);
  const [loading, setLoading] = useState(false);
  const [stripError, setStripError] = useState('');

  const viewport = useRef<HTMLDivElement>(null);
  const track = useRef<HTMLDivElement>(null);
  const pendingScroll = useRef<{ at: number; offset: number } | null>(null);
  const drag = useRef<Drag | null>(null);
  const request = useRef(0);
  const latest = useRef({ zoom, start, end, total, viewportWidth, disabled, onChange });
  latest.current = { zoom, start, end, total, viewportWidth, disabled, onChange };

  const timelineWidth = Math.max(1, viewportWidth - 2 * MARGIN) * zoom;
  const fraction = (time: number) => `${(Math.min(total, Math.max(0, time)) / total) * 100}%`;

  const recomputeWindow = () => {
    const element = viewport.current;
    const width = Math.max(1, latest.current.viewportWidth - 2 * MARGIN) * latest.current.zoom;
    const scroll = element ? element.scrollLeft : 0;
    const from = Math.max(0, (scroll / width) * latest.current.total);
    const to = Math.min(latest.current.total, from + latest.current.total / latest.current.zoom);
    setVisible((shown) =>
      Math.abs(shown.start - from) < 1e-6 && Math.abs(shown.end - to) < 1e-6
        ? shown
        : { start: from, end: to },
    );
  };

  // The viewport's width, measured once it is laid out and whenever it changes.
  useLayoutEffect(() => {
    const element = viewport.current;
    if (!element) return;
    const measure = () => {
      if (element.clientWidth > 0) setViewportWidth(element.clientWidth);
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // Once the layout shows the new zoom (or width), scroll to the asked place, then read the
  // visible window again.
  useLayoutEffect(() => {
    const element = viewport.current;
    const wanted = pendingScroll.current;
    if (element && wanted) {
      pendingScroll.current = null;
      element.scrollLeft = (wanted.at / total) * timelineWidth - (wanted.offset - MARGIN);
    }
    recomputeWindow();
  }, [zoom, viewportWidth, total]);

  // Another item starts at zoom 1, scrolled to its start, without the previous item's strip.
  useEffect(() => {
    setZoom(1);
    pendingScroll.current = null;
    if (viewport.current) viewport.current.scrollLeft = 0;
    setStrip(null);
    setStripError('');
    setLoading(false);
    recomputeWindow();
  }, [item.id]);

  const zoomTo = (wanted: number, at?: number, offset?: number) => {
    const now = latest.current;
    const next = clampZoom(wanted);
    pendingScroll.current = {
      at: at ?? (now.start + now.end) / 2,
      offset: offset ?? now.viewportWidth / 2,
    };
    if (next === now.zoom) {
      const element = viewport.current;
      const wantedScroll = pendingScroll.current;
      pendingScroll.current = null;
      if (element) {
        const width = Math.max(1, now.viewportWidth - 2 * MARGIN) * next;
        element.scrollLeft = (wantedScroll.at / now.total) * width - (wantedScroll.offset - MARGIN);
      }
      recomputeWindow();
      return;
    }
    setZoom(next);
  };

  // The context strip of the visible window: asked 200 ms after the item or the window changes;
  // a newer window replaces the request (the host cancels the older one) and only the newest
  // answer is kept.
  const wantsStrip = !sequence && item.kind !== 'image';
  useEffect(() => {
    const ticket = ++request.current;
    if (!wantsStrip || visible.end <= visible.start) {
      setLoading(false);
      return;
    }
    setLoading(true);
    const timer = window.setTimeout(() => {
      invokeWorkspace('workspace_context_strip', {
        id: item.id,
        from: visible.start,
        to: visible.end,
      }).then(
        (answer) => {
          if (ticket !== request.current) return;
          setStrip(answer);
          setStripError('');
          setLoading(false);
        },
        (error: unknown) => {
          if (ticket !== request.current) return;
          setLoading(false);
          if (errorName(error) === 'AbortError') return;
          setStrip(null);
          setStripError(error instanceof Error ? error.message : String(error));
        },
      );
    }, STRIP_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [item.id, wantsStrip, visible.start, visible.end]);
  useEffect(
    () => () => {
      request.current += 1;
    },
    [],
  );

  const propose = (handle: Handle, value: number) => {
    if (latest.current.disabled || !Number.isFinite(value)) return;
    latest.current.onChange(handle === 'start' ? { start: value } : { end: value });
  };

  const valueAt = (clientX: number) => {
    const element = track.current;
    if (!element) return Number.NaN;
    const box = element.getBoundingClientRect();
    return ((clientX - box.left) / Math.max(1, box.width)) * latest.current.total;
  };

  const endDrag = (event: PointerEvent) => {
    const current = drag.current;
    if (!current || current.pointerId !== event.pointerId) return;
    window.clearTimeout(current.timer);
    drag.current = null;
    const target = event.currentTarget as HTMLElement;
    if (target.hasPointerCapture?.(event.pointerId)) target.releasePointerCapture(event.pointerId);
  };

  const handleProps = (handle: Handle): HTMLAttributes<HTMLDivElement> => {
    const value = handle === 'start' ? start : end;
    const min = handle === 'start' ? 0 : start + 0.01;
    const max = handle === 'start' ? end - 0.01 : total;
    return {
      role: 'slider',
      tabIndex: disabled ? -1 : 0,
      'aria-label': handle === 'start' ? 'Trim start' : 'Trim end',
      'aria-valuemin': Number(Math.max(0, min).toFixed(2)),
      'aria-valuemax': Number(Math.max(0, max).toFixed(2)),
      'aria-valuenow': Number(value.toFixed(2)),
      'aria-valuetext': `${twoDecimals(value)} seconds`,
      'aria-disabled': disabled ? true : undefined,
      class: `tt-handle tt-handle-${handle}`,
      style: { left: fraction(value) },
      onPointerDown: (event: PointerEvent) => {
        if (latest.current.disabled || event.button !== 0) return;
        event.preventDefault();
        const target = event.currentTarget as HTMLElement;
        target.focus();
        target.setPointerCapture?.(event.pointerId);
        const started: Drag = {
          handle,
          pointerId: event.pointerId,
          originX: event.clientX,
          lastX: event.clientX,
          following: false,
          timer: undefined,
          lastSent: null,
        };
        started.timer = window.setTimeout(() => {
          if (drag.current !== started || started.following) return;
          // Held still: zoom in twice as far around the handle, keeping it under the pointer.
          const now = latest.current;
          const box = viewport.current?.getBoundingClientRect();
          const time = handle === 'start' ? now.start : now.end;
          zoomTo(now.zoom * 2, time, box ? started.lastX - box.left : undefined);
        }, HOLD_MS);
        drag.current = started;
      },
      onPointerMove: (event: PointerEvent) => {
        const current = drag.current;
        if (!current || current.pointerId !== event.pointerId) return;
        current.lastX = event.clientX;
        if (!current.following && Math.abs(event.clientX - current.originX) > SLOP_PX) {
          window.clearTimeout(current.timer);
          current.following = true;
        }
        if (!current.following) return;
        const proposed = Math.round(valueAt(event.clientX) * 100) / 100;
        if (proposed === current.lastSent) return;
        current.lastSent = proposed;
        propose(current.handle, proposed);
      },
      onPointerUp: endDrag,
      onPointerCancel: endDrag,
      onLostPointerCapture: endDrag,
      onKeyDown: (event: KeyboardEvent) => {
        const now = latest.current;
        if (now.disabled) return;
        const current = handle === 'start' ? now.start : now.end;
        const step = event.shiftKey ? 0.1 : 0.01;
        const page = now.total / now.zoom / 10;
        let next: number | null = null;
        switch (event.key) {
          case 'ArrowLeft':
          case 'ArrowDown':
            next = current - step;
            break;
          case 'ArrowRight':
          case 'ArrowUp':
            next = current + step;
            break;
          case 'PageDown':
            next = current - page;
            break;
          case 'PageUp':
            next = current + page;
            break;
          case 'Home':
            next = handle === 'start' ? 0 : now.start + 0.01;
            break;
          case 'End':
            next = handle === 'start' ? now.end - 0.01 : now.total;
            break;
          default:
            return;
        }
        event.preventDefault();
        propose(handle, next);
      },
    };
  };

  let note: string;
  if (sequence) note = 'Joined timeline · clip boundaries follow queue order';
  else if (loading) note = 'Loading source context…';
  else if (stripError) note = 'Source context unavailable. Trimming still works.';
  else if (strip?.kind === 'thumbnails')
    note = 'Actual source frames · thumbnails refresh as you zoom and scroll';
  else if (strip?.kind === 'waveform')
    note = strip.sampled
      ? 'Sampled source waveform · zoom in for detailed PCM peaks'
      : 'Source waveform · decoded audio peaks';
  else note = 'Source timeline';

  const span = (from: number, to: number): Record<string, string> => ({
    left: fraction(from),
    width: `${((Math.min(total, to) - Math.max(0, from)) / total) * 100}%`,
  });

  let context: JSX.Element | null = null;
  if (sequence) {
    context = (
      <>
        {sequence.map((segment) => (
          <div key={segment.id} class="tt-segment" style={span(segment.start, segment.end)}>
            {segment.thumbnail && <img src={segment.thumbnail} alt="" draggable={false} />}
          </div>
        ))}
      </>
    );
  } else if (strip?.kind === 'thumbnails') {
    context = (
      <img
        class="tt-strip"
        src={strip.image}
        alt=""
        draggable={false}
        style={{ left: `${(strip.start / total) * 100}%`, width: `${((strip.end - strip.start) / total) * 100}%` }}
      />
    );
  } else if (strip?.kind === 'waveform') {
    context = (
      <div
        class="tt-strip"
        style={{ left: `${(strip.start / total) * 100}%`, width: `${((strip.end - strip.start) / total) * 100}%` }}
      >
        <Waveform peaks={strip.peaks} />
      </div>
    );
  }

  return (
    <div class={disabled ? 'trim-timeline tt-disabled' : 'trim-timeline'} data-trim-timeline={item.id}>
      <div class="tt-heading">
        <h4>Keep the good part.</h4>
        <span class="tt-summary">
          Full {twoDecimals(total)} s · Selected {twoDecimals(end - start)} s
        </span>
      </div>
      <div class="tt-tools">
        <button
          type="button"
          class="tt-zoom"
          aria-label="Zoom out trim timeline"
          title="Zoom out"
          disabled={zoom <= MIN_ZOOM}
          onClick={() => zoomTo(zoom / 2)}
        >
          −
        </button>
        <span class="tt-zoom-level" data-zoom={zoom}>
          {zoom}×
        </span>
        <button
          type="button"
          class="tt-zoom"
          aria-label="Zoom in trim timeline"
          title="Zoom in"
          disabled={zoom >= MAX_ZOOM}
          onClick={() => zoomTo(zoom * 2)}
        >
          +
        </button>
        <button
          type="button"
          class="tt-fit"
          disabled={zoom <= MIN_ZOOM}
          onClick={() => zoomTo(1, 0, MARGIN)}
        >
          Fit entire clip
        </button>
        <span class="tt-hint">Drag either handle · hold to zoom · scroll horizontally</span>
      </div>
      <div class="tt-viewport" ref={viewport} onScroll={recomputeWindow}>
        <div class="tt-timeline" style={{ width: `${timelineWidth}px` }}>
          <div class="tt-track" ref={track}>
            <div class="tt-context">{context}</div>
            <div class="tt-excluded" style={span(0, start)} />
            <div class="tt-kept" style={span(start, end)} />
            <div class="tt-excluded" style={span(end, total)} />
            <div class="tt-playhead" style={{ left: fraction(playhead) }} aria-hidden="true" />
            <div {...handleProps('start')}>
              <GripVertical size={14} aria-hidden="true" />
            </div>
            <div {...handleProps('end')}>
              <GripVertical size={14} aria-hidden="true" />
            </div>
          </div>
          <div class="tt-ruler" aria-hidden="true">
            {Array.from({ length: RULER_STEPS + 1 }, (_, step) => {
              const time = (step * total) / RULER_STEPS;
              return (
                <span
                  key={step}
                  class={step === 0 ? 'tt-tick tt-tick-first' : step === RULER_STEPS ? 'tt-tick tt-tick-last' : 'tt-tick'}
                  style={{ left: fraction(time) }}
                >
                  {twoDecimals(time)} s
                </span>
              );
            })}
          </div>
        </div>
      </div>
      <p class="tt-note">{note}</p>
      {fields && (
        <div class="tt-fields">
          <TrimField
            label="Start · seconds"
            value={start}
            min={0}
            max={end - 0.01}
            disabled={disabled}
            onCommit={(value) => propose('start', value)}
          />
          <TrimField
            label="End · seconds"
            value={end}
            min={start + 0.01}
            max={total}
            disabled={disabled}
            onCommit={(value) => propose('end', value)}
          />
        </div>
      )}
    </div>
  );
}
