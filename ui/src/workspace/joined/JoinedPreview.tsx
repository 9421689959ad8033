import { ChevronDown, ChevronRight } from 'lucide-preact';
import { useRef, useState } from 'preact/hooks';
import { invokeWorkspace } from '../../state/commands';
import { mediaAddress, type JoinedView, type WorkspaceSnapshot } from '../../state/snapshot';
import { updatePageState } from '../../state/store';
import { PreviewPanel } from '../preview/PreviewPanel';
import { TrimTimeline } from '../timeline/TrimTimeline';
import { DimensionControl } from './DimensionControl';
import './joined.css';

// "Joined output preview", below the queue while a joined or combined output exists: the header
// with the output's line and total size, the preview of the sequence (frames of the joined video,
// or the whole original and output audio sequences), and the joined editing tools (Resize, Trim,
// Background). The host computes the record, the texts and what is offered; the open tab and the
// panel's expanded state are this view's own.

type JoinedTab = 'Resize' | 'Trim' | 'Background';

function report(error: unknown): void {
  updatePageState({ notice: error instanceof Error ? error.message : String(error) });
}

function send(promise: Promise<unknown>): void {
  promise.catch(report);
}

/** The whole original and output audio sequences, one playing at a time. */
function AudioComparison({ joined }: { joined: JoinedView }) {
  const comparison = joined.audioComparison;
  const original = useRef<HTMLAudioElement>(null);
  const output = useRef<HTMLAudioElement>(null);
  if (!comparison) return null;
  const pause = (other: HTMLAudioElement | null) => () => {
    if (other && !other.paused) other.pause();
  };
  if (comparison.prepared && comparison.original && comparison.output) {
    return (
      <div class="joined-audio-players">
        <label>
          <span>Original</span>
          <audio ref={original} controls preload="metadata" src={mediaAddress(comparison.original)} onPlay={pause(output.current)} />
        </label>
        <label>
          <span>Output · {joined.record?.format.toUpperCase()}</span>
          <audio ref={output} controls preload="metadata" src={mediaAddress(comparison.output)} onPlay={pause(original.current)} />
        </label>
      </div>
    );
  }
  return (
    <div class="joined-audio-compare">
      <p class="sp-hint">{comparison.text}</p>
      {comparison.preparing ? (
        <div class="joined-audio-progress">
          <progress aria-label="Preparing audio preview" max={1} value={comparison.progress} />
          <button type="button" onClick={() => send(invokeWorkspace('workspace_cancel_audio_comparison', {}))}>
            Cancel preview
          </button>
        </div>
      ) : (
        <button
          type="button"
          class="joined-audio-generate"
          disabled={!comparison.buttonEnabled}
          onClick={() => send(invokeWorkspace('workspace_prepare_audio_comparison', {}))}
        >
          {comparison.buttonLabel}
        </button>
      )}
      {comparison.error && (
        <p class="joined-error" role="alert">
          {comparison.error}
        </p>
      )}
    </div>
  );
}

function Background({ joined }: { joined: JoinedView }) {
  const { color, transparent } = joined.background;
  const disabled = joined.disabled;
  return (
    <div class="joined-background">
      {joined.transparencyAllowed && (
        <label class="sp-check">
          <input
            type="checkbox"
            aria-label="Transparent background"
            checked={transparent}
            disabled={disabled}
            onChange={(event) =>
              send(
                invokeWorkspace('workspace_set_joined_background', {
                  color,
                  transparent: event.currentTarget.checked,
                }),
              )
            }
          />
          <span>Transparent background</span>
        </label>
      )}
      <label class="sp-field sp-color">
        <span class="sp-label">Background color</span>
        <input
          type="color"
          aria-label="Background color"
          value={color}
          disabled={disabled || transparent}
          onChange={(event) =>
            send(invokeWorkspace('workspace_set_joined_background', { color: event.currentTarget.value, transparent: false }))
          }
        />
        <span class="sp-color-value">{color}</span>
      </label>
    </div>
  );
}

function JoinedTrim({ joined }: { joined: JoinedView }) {
  const record = joined.record;
  if (!record) return null;
  const segments = joined.segments.map((segment) => ({
    id: segment.id,
    start: segment.start,
    end: segment.end,
    thumbnail: segment.thumbnail ? mediaAddress(segment.thumbnail) : null,
  }));
  return (
    <TrimTimeline
      item={{
        id: record.id,
        kind: record.kind,
        width: record.width,
        height: record.height,
        duration: joined.total,
        cursor: joined.previewPosition,
        settings: { start: joined.window.start, end: joined.window.end },
      }}
      disabled={joined.disabled}
      sequence={segments}
      onChange={(change) => send(invokeWorkspace('workspace_change_joined_trim', change))}
    />
  );
}

export function JoinedPreview({ snapshot }: { snapshot: WorkspaceSnapshot }) {
  const joined = snapshot.derived.joined;
  const [expanded, setExpanded] = useState(true);
  const [storedTab, setStoredTab] = useState<JoinedTab>('Resize');
  if (!joined?.record) return null;
  const record = joined.record;
  const audio = record.kind === 'audio';
  const offered = joined.tabs.options.map((option) => option.value as JoinedTab);
  let tab: JoinedTab;
  if (audio) tab = 'Trim';
  else if (offered.includes(storedTab)) tab = storedTab;
  else if (storedTab === 'Background' && offered.includes('Resize')) tab = 'Resize';
  else tab = offered[0] ?? 'Trim';
  const regionName = audio
    ? 'Joined trim'
    : tab === 'Resize'
      ? 'Joined preview resize'
      : tab === 'Background'
        ? 'Joined background'
        : 'Joined trim';
  const body = `joined-preview-body`;

  return (
    <section class="joined-preview" aria-label="Joined output preview" data-menu-area="joined-preview">
      <header class="joined-preview-header">
        <button
          type="button"
          class="joined-preview-toggle"
          aria-expanded={expanded}
          aria-controls={body}
          onClick={() => setExpanded(!expanded)}
        >
          {expanded ? <ChevronDown size={16} aria-hidden="true" /> : <ChevronRight size={16} aria-hidden="true" />}
          <span>Joined output preview</span>
        </button>
        <span class="joined-preview-line">{record.summary}</span>
        <div class={`joined-size joined-size-${joined.sizeBox.state}`}>
          <span class="joined-size-label">{joined.sizeBox.label}</span>
          <strong class="joined-size-value">{joined.sizeBox.value}</strong>
        </div>
      </header>
      {expanded && (
        <div id={body} class="joined-preview-body">
          {audio ? (
            <AudioComparison joined={joined} />
          ) : joined.previewBlockedText ? (
            <p class="joined-blocked">{joined.previewBlockedText}</p>
          ) : joined.previewPanel ? (
            <PreviewPanel panel={joined.previewPanel} disabled={joined.disabled} />
          ) : null}
          <div class="joined-tabs" role="group" aria-label="Joined editing tools">
            {joined.tabs.options.map((option) => (
              <button
                key={option.value}
                type="button"
                class="editor-tab"
                aria-pressed={option.value === tab}
                onClick={() => setStoredTab(option.value as JoinedTab)}
              >
                {option.label}
              </button>
            ))}
          </div>
          <div class="joined-tab-body" role="region" aria-label={regionName}>
            {!audio && tab === 'Resize' && joined.dimension ? (
              <DimensionControl data={joined.dimension} />
            ) : !audio && tab === 'Background' ? (
              <Background joined={joined} />
            ) : (
              <JoinedTrim joined={joined} />
            )}
          </div>
        </div>
      )}
    </section>
  );
}
