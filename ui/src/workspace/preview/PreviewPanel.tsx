import { Columns2, Eye, Film, Info, Minus, Plus, SplitSquareHorizontal } from 'lucide-preact';
import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { actions, run } from '../../state/actions';
import {
  mediaAddress,
  type MediaHandle,
  type PreviewMode,
  type PreviewPanel as PreviewPanelData,
} from '../../state/snapshot';
import { registerPlaybackCommit } from './playback';
import { SizeComparison } from './SizeComparison';
import './preview.css';

// The preview panel. The host decides what is shown (the measured preview, its texts, what is
// playable); this component keeps only the view: the mode, the split, zoom and pan, playback,
// sound and the tip.

const zoomLevels = [1, 1.25, 1.5, 2, 3, 4];
const modes: { mode: PreviewMode; label: string; name: string; Icon: typeof Eye }[] = [
  { mode: 'original', label: 'Original', name: 'View original', Icon: Eye },
  { mode: 'side', label: 'Side by side', name: 'View original and output side by side', Icon: Columns2 },
  { mode: 'slider', label: 'Compare', name: 'View original and output with comparison slider', Icon: SplitSquareHorizontal },
  { mode: 'output', label: 'Output', name: 'View output', Icon: Film },
];

type TipState = 'auto' | 'open' | 'closed';

function address(handle: MediaHandle | null | undefined): string | undefined {
  return handle ? mediaAddress(handle) : undefined;
}

function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

/** Waits for a player's metadata, at most 10 s. */
function metadataOf(player: HTMLMediaElement): Promise<void> {
  if (player.readyState >= 1) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const done = () => {
      clearTimeout(timer);
      player.removeEventListener('loadedmetadata', loaded);
      player.removeEventListener('error', failed);
    };
    const loaded = () => {
      done();
      resolve();
    };
    const failed = () => {
      done();
      reject(new Error('This browser cannot play the original inline. Still-frame previews remain available.'));
    };
    const timer = setTimeout(() => {
      done();
      reject(new Error('Playback metadata timed out.'));
    }, 10000);
    player.addEventListener('loadedmetadata', loaded);
    player.addEventListener('error', failed);
    player.load();
  });
}

export function PreviewPanel({ panel, disabled }: { panel: PreviewPanelData; disabled: boolean }) {
  const [mode, setMode] = useState<PreviewMode>('slider');
  const [split, setSplit] = useState(50);
  const [zoom, setZoom] = useState(1);
  const [pan, setPan] = useState({ x: 0, y: 0 });
  const [playing, setPlaying] = useState(false);
  const [starting, setStarting] = useState(false);
  const [playhead, setPlayhead] = useState(0);
  const [sound, setSound] = useState(false);
  const [tip, setTip] = useState<TipState>('auto');
  const [tipHover, setTipHover] = useState(false);
  const [playError, setPlayError] = useState<string | null>(null);
  const source = useRef<HTMLVideoElement>(null);
  const output = useRef<HTMLVideoElement>(null);
  const stage = useRef<HTMLDivElement>(null);
  const frame = useRef(0);
  const startToken = useRef(0);
  const playheadRef = useRef(0);
  const playingRef = useRef(false);

  const shown = panel.shown;
  const playback = panel.playback;
  const outputClip = shown?.clip && !panel.gifOutput ? shown.clip : null;
  const outputDrives = mode === 'output' && !panel.gifOutput && !!outputClip;
  const playable = panel.playable[mode];

  // Another item: back to the slider, no zoom, no playback.
  useEffect(() => {
    setMode('slider');
    setZoom(1);
    setPan({ x: 0, y: 0 });
    setTip('auto');
    setPlayError(null);
  }, [panel.itemId]);

  const stop = useCallback(
    (keep: boolean) => {
      startToken.current += 1;
      cancelAnimationFrame(frame.current);
      source.current?.pause();
      output.current?.pause();
      setStarting(false);
      const was = playingRef.current;
      playingRef.current = false;
      setPlaying(false);
      if (was && keep && playback) {
        const seconds = clamp(playheadRef.current, playback.positionMin, playback.positionMax);
        void run(actions.setPreviewPosition, { id: panel.itemId, seconds });
      }
    },
    [panel.itemId, playback?.positionMin, playback?.positionMax],
  );

  // A change of what is shown stops playback without moving the position.
  useEffect(() => stop(false), [panel.itemId, shown?.clip?.id, panel.current]);
  useEffect(() => () => stop(false), []);
  useEffect(() => {
    if (playing && !playable) stop(false);
  }, [playable, playing]);

  // Before an export of the frame on screen, a playing preview keeps its playhead.
  useEffect(
    () =>
      registerPlaybackCommit(async () => {
        if (!panel.imageOutput || !playback || !source.current || source.current.paused) return;
        const seconds = clamp(playheadRef.current, playback.positionMin, playback.positionMax);
        stop(false);
        await run(actions.setPreviewPosition, { id: panel.itemId, seconds });
      }),
    [panel.itemId, panel.imageOutput, playback, stop],
  );

  // Which player is audible.
  useEffect(() => {
    if (source.current) source.current.muted = !(sound && mode === 'original');
    if (output.current) output.current.muted = !(sound && mode !== 'original');
  }, [sound, mode, playing]);

  const start = async () => {
    if (!playback || !playable) return;
    const token = ++startToken.current;
    setPlayError(null);
    setStarting(true);
    const sectionStart = shown?.start ?? playback.trimStart;
    const sectionEnd = shown?.end ?? playback.trimEnd;
    const position = playback.position;
    const from =
      Math.abs(sectionEnd - position) <= 0.1 ? sectionStart : clamp(position, sectionStart, sectionEnd - 0.05);
    try {
      const needSource = !outputDrives;
      if (needSource && !panel.source) throw new Error('Original video is unavailable.');
      if ((needSource && !source.current) || (outputClip && !output.current)) {
        throw new Error('Video player is unavailable.');
      }
      const players = [needSource ? source.current : null, outputClip ? output.current : null].filter(
        (player): player is HTMLVideoElement => player !== null,
      );
      await Promise.all(players.map(metadataOf));
      if (token !== startToken.current) return;
      if (source.current && needSource) source.current.currentTime = from;
      if (output.current && outputClip) output.current.currentTime = from - sectionStart;
      await Promise.all(players.map((player) => player.play()));
      if (token !== startToken.current) return;
      setStarting(false);
      playingRef.current = true;
      setPlaying(true);
      playheadRef.current = from;
      setPlayhead(from);
      const tick = () => {
        const driver = outputDrives ? output.current : source.current;
        if (!driver) return;
        const now = outputDrives ? driver.currentTime + sectionStart : driver.currentTime;
        playheadRef.current = now;
        setPlayhead(now);
        if (now >= sectionEnd - 0.015 || driver.ended) {
          stop(false);
          return;
        }
        const follower = outputDrives ? null : outputClip ? output.current : null;
        if (follower && Math.abs(follower.currentTime + sectionStart - now) > 0.1) {
          follower.currentTime = Math.max(0, now - sectionStart);
        }
        frame.current = requestAnimationFrame(tick);
      };
      frame.current = requestAnimationFrame(tick);
    } catch (error) {
      if (token !== startToken.current) return;
      stop(false);
      setPlayError(error instanceof Error ? error.message : String(error));
    }
  };

  // Mode change while the output was driving: keep the playhead as the position.
  const chooseMode = (next: PreviewMode) => {
    if (playing && next !== 'output' && source.current?.paused) stop(true);
    setMode(next);
  };

  // ---- Zoom (image items showing a still)
  const zoomable = panel.image && !!shown;
  const applyZoom = (next: number) => {
    const value = clamp(next, 1, 4);
    setZoom(value);
    if (value === 1) setPan({ x: 0, y: 0 });
  };
  const lower = [...zoomLevels].reverse().find((level) => level < zoom - 1e-6) ?? 1;
  const higher = zoomLevels.find((level) => level > zoom + 1e-6) ?? 4;
  const onWheel = (event: WheelEvent) => {
    if (!zoomable) return;
    const unit = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? (stage.current?.clientHeight ?? 1) : 1;
    const next = clamp(zoom * Math.exp(-0.002 * event.deltaY * unit), 1, 4);
    if (Math.abs(next - zoom) < 1e-6 && !event.ctrlKey) return;
    event.preventDefault();
    applyZoom(next);
  };
  const drag = useRef<{ x: number; y: number } | null>(null);
  const onPointerDown = (event: PointerEvent) => {
    if (zoom > 1 && event.button === 0) drag.current = { x: event.clientX, y: event.clientY };
  };
  const onPointerMove = (event: PointerEvent) => {
    const from = drag.current;
    const size = stage.current;
    if (!from || !size) return;
    drag.current = { x: event.clientX, y: event.clientY };
    const limit = (zoom - 1) / 2;
    setPan((old) => ({
      x: clamp(old.x + (event.clientX - from.x) / size.clientWidth, -limit, limit),
      y: clamp(old.y + (event.clientY - from.y) / size.clientHeight, -limit, limit),
    }));
  };
  const onKeyDown = (event: KeyboardEvent) => {
    const size = stage.current;
    if (zoom <= 1 || !size) return;
    const step = { ArrowLeft: [32, 0], ArrowRight: [-32, 0], ArrowUp: [0, 32], ArrowDown: [0, -32] }[event.key];
    if (!step) return;
    event.preventDefault();
    const limit = (zoom - 1) / 2;
    setPan((old) => ({
      x: clamp(old.x + step[0] / size.clientWidth, -limit, limit),
      y: clamp(old.y + step[1] / size.clientHeight, -limit, limit),
    }));
  };
  const zoomStyle = (applies: boolean) =>
    applies && zoom > 1
      ? { transform: `translate(${pan.x * 100}%, ${pan.y * 100}%) scale(${zoom})` }
      : undefined;

  // ---- Figures
  const showVideo = (which: 'source' | 'output') =>
    playing && (which === 'source' ? !outputDrives || mode !== 'output' : !!outputClip);
  const originalFigure = (
    <figure class="preview-figure">
      {shown?.original && !showVideo('source') && (
        <img
          class="preview-picture"
          data-picture="original"
          src={address(shown.original)}
          alt="Original"
          style={zoomStyle(mode !== 'output')}
          draggable={false}
        />
      )}
      <video
        ref={source}
        class={showVideo('source') ? 'preview-picture' : 'preview-hidden'}
        data-player="source"
        src={panel.image ? undefined : address(panel.source)}
        preload="metadata"
        playsInline
        muted
      />
      <figcaption>Original</figcaption>
    </figure>
  );
  const outputPicture: ComponentChildren = panel.audioOutput ? (
    <div class="audio-cover">
      <span class="audio-cover-sign" aria-hidden="true">
        {panel.audioCover.sign}
      </span>
      <strong>{panel.audioCover.title}</strong>
      <span>{panel.audioCover.detail}</span>
      <span>{panel.audioCover.hint}</span>
    </div>
  ) : shown?.output ? (
    <img
      class={showVideo('output') ? 'preview-hidden' : 'preview-picture'}
      data-picture="output"
      src={address(shown.output)}
      alt={panel.outputDescription}
      style={zoomStyle(mode === 'output')}
      draggable={false}
    />
  ) : (
    <p class="preview-missing">{panel.outputMissing}</p>
  );
  const outputFigure = (
    <figure class="preview-figure">
      {outputPicture}
      <video
        ref={output}
        class={showVideo('output') && !panel.audioOutput ? 'preview-picture' : 'preview-hidden'}
        data-player="output"
        src={address(outputClip)}
        preload="auto"
        playsInline
        muted
      />
      <figcaption>{panel.outputCaption}</figcaption>
    </figure>
  );

  let content: ComponentChildren;
  if (!shown) {
    content = <p class="preview-empty">{panel.emptyText}</p>;
  } else if (mode === 'original') {
    content = originalFigure;
  } else if (mode === 'output') {
    content = outputFigure;
  } else if (mode === 'side') {
    content = <div class="preview-side">{originalFigure}{outputFigure}</div>;
  } else {
    content = (
      <div class="preview-slider">
        <div class="preview-layer">{originalFigure}</div>
        <div class="preview-layer preview-layer-top" style={{ clipPath: `inset(0 0 0 ${split}%)` }}>
          {outputFigure}
        </div>
        <span class="preview-label preview-label-left">Original</span>
        <span class="preview-label preview-label-right">{panel.outputLabel}</span>
        <span class="preview-divider" style={{ left: `${split}%` }} aria-hidden="true">
          <span class="preview-handle">‹ ›</span>
        </span>
        <input
          class="preview-range"
          type="range"
          min={0}
          max={100}
          value={split}
          aria-label="Comparison divider"
          onInput={(event) => setSplit(Number((event.target as HTMLInputElement).value))}
        />
      </div>
    );
  }

  const tipShown = tip === 'open' || (tip === 'auto' && tipHover);
  const position = playing ? playhead : (playback?.position ?? 0);
  const note = playback?.tip ? null : playback?.note;
  const paired = mode === 'side' || mode === 'slider';

  return (
    <section class="preview-panel" aria-label="Preview">
      <div class="preview-toolbar">
        <div role="toolbar" aria-label="Preview layout" class="preview-modes">
          {modes.map(({ mode: value, label, name, Icon }) => (
            <button
              type="button"
              key={value}
              aria-label={name}
              aria-pressed={mode === value}
              disabled={!panel.visual}
              onClick={() => chooseMode(value)}
            >
              <Icon size={15} aria-hidden="true" />
              {label}
            </button>
          ))}
        </div>
        {zoomable && (
          <div role="toolbar" aria-label="Preview zoom" class="preview-zoom">
            <button type="button" aria-label="Zoom out" disabled={zoom <= 1} onClick={() => applyZoom(lower)}>
              <Minus size={15} aria-hidden="true" />
            </button>
            <button type="button" aria-label="Reset preview zoom" title="Fit to preview" onClick={() => applyZoom(1)}>
              {zoom === 1 ? 'Fit' : `${Math.round(zoom * 100)}%`}
            </button>
            <button type="button" aria-label="Zoom in" disabled={zoom >= 4} onClick={() => applyZoom(higher)}>
              <Plus size={15} aria-hidden="true" />
            </button>
          </div>
        )}
      </div>
      <div
        ref={stage}
        class="preview-stage"
        role="region"
        aria-label={panel.stageLabel}
        style={{ aspectRatio: String(panel.aspectRatio) }}
        tabIndex={zoom > 1 ? 0 : undefined}
        onWheel={onWheel}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={() => (drag.current = null)}
        onPointerLeave={() => (drag.current = null)}
        onKeyDown={onKeyDown}
      >
        {content}
        {panel.loading && shown && (
          <div class="preview-updating">
            <span role="progressbar" aria-label="Loading preview" class="preview-spinner" />
            Updating preview…
          </div>
        )}
      </div>
      {zoomable && (
        <p class="preview-note">
          {panel.zoomNote}
          {zoom > 1 && panel.zoomedNote}
        </p>
      )}
      {panel.statusLine && <p class="preview-status">{panel.statusLine}</p>}
      {(panel.error || playError) && (
        <p class="preview-error" aria-live="polite">
          {playError ?? panel.error}
        </p>
      )}
      {playback && (
        <div class="preview-transport">
          <button
            type="button"
            class="preview-play"
            aria-label={playing ? 'Pause preview' : 'Play preview'}
            disabled={!playing && (disabled || panel.loading || starting || !playable)}
            onClick={() => (playing ? stop(true) : void start())}
          >
            {starting ? '…' : playing ? 'Pause' : '▶ Play'}
          </button>
          <input
            type="range"
            class="preview-position"
            aria-label="Preview position"
            min={playback.positionMin}
            max={playback.positionMax}
            step={0.01}
            value={position}
            disabled={playing || disabled}
            onChange={(event) =>
              void run(actions.setPreviewPosition, {
                id: panel.itemId,
                seconds: Number((event.target as HTMLInputElement).value),
              })
            }
          />
          <span class="preview-time">
            {position.toFixed(2)} / {playback.trimEnd.toFixed(2)} s
          </span>
          <label class="preview-sound">
            <input type="checkbox" checked={sound} onChange={(event) => setSound((event.target as HTMLInputElement).checked)} />
            Sound
          </label>
        </div>
      )}
      {playback && (
        <p class="preview-playback-note">
          {playback.tip ? (
            <span class="preview-tip">
              <button
                type="button"
                class="preview-tip-button"
                aria-describedby={tipShown ? 'preview-tip' : undefined}
                onPointerEnter={() => {
                  setTipHover(true);
                  if (tip === 'closed') setTip('auto');
                }}
                onPointerLeave={() => setTipHover(false)}
                onFocus={() => setTipHover(true)}
                onBlur={() => {
                  setTipHover(false);
                  setTip('auto');
                }}
                onClick={() => setTip(tip === 'open' ? 'closed' : 'open')}
                onKeyDown={(event) => event.key === 'Escape' && setTip('closed')}
              >
                {playback.tip.label} <Info size={13} aria-hidden="true" />
              </button>
              {tipShown && (
                <span role="tooltip" id="preview-tip" class="preview-tooltip">
                  {playback.tip.tooltip}
                </span>
              )}
            </span>
          ) : (
            note
          )}
          {paired && playback.pairedSuffix}
        </p>
      )}
      <SizeComparison box={panel.sizeComparison} />
    </section>
  );
}
