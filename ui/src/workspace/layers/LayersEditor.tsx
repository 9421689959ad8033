import { useEffect, useRef, useState } from 'preact/hooks';
import { addLayer } from '../../bridge/client';
import { invokeWorkspace } from '../../state/commands';
import type { LayerKind, LayerRow, LayersEditor as Editor, PanelValue } from '../../state/snapshot';
import '../settings/settings.css';
import './layers.css';

// The Layers section of the File Editor and of the Batch Editor. The host gives the list, the
// titles, the add buttons and what they accept, and applies every change (defaults of new layers,
// ordering, clamping of times, the seek to a moved start or end); the page keeps only which layer
// is open, whether the list is open and the last error.

const ANCHORS = [
  ['top-left', '↖'],
  ['top-center', '↑'],
  ['top-right', '↗'],
  ['middle-left', '←'],
  ['middle-center', '•'],
  ['middle-right', '→'],
  ['bottom-left', '↙'],
  ['bottom-center', '↓'],
  ['bottom-right', '↘'],
] as const;

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function numberOf(text: string): number | null {
  const value = Number(text);
  return text.trim() === '' || !Number.isFinite(value) ? null : value;
}

/** A field's typed text until the host's value changes or the field is left. */
function useDraft(value: string) {
  const [draft, setDraft] = useState<string | null>(null);
  useEffect(() => setDraft(null), [value]);
  return { shown: draft ?? value, setDraft };
}

interface FieldProps {
  label: string;
  name?: string;
  value: number;
  min?: number;
  max?: number;
  step?: number;
  decimals?: number;
  disabled: boolean;
  onCommit: (value: number) => void;
}

function NumberInput({ label, name, value, min, max, step, decimals, disabled, onCommit }: FieldProps) {
  const text = decimals === undefined ? String(value) : value.toFixed(decimals);
  const { shown, setDraft } = useDraft(text);
  return (
    <label class="sp-field">
      <span class="sp-label">{label}</span>
      <input
        type="number"
        aria-label={name ?? label}
        value={shown}
        min={min}
        max={max}
        step={step ?? 1}
        disabled={disabled}
        onInput={(event) => setDraft(event.currentTarget.value)}
        onBlur={() => setDraft(null)}
        onChange={(event) => {
          const next = numberOf(event.currentTarget.value);
          if (next !== null) onCommit(next);
        }}
      />
    </label>
  );
}

function RangeInput({
  label,
  name,
  value,
  min,
  max,
  step,
  valueText,
  disabled,
  onSlide,
}: FieldProps & { valueText?: string; onSlide: (value: number) => void }) {
  const { shown, setDraft } = useDraft(String(value));
  return (
    <label class="sp-field sp-range">
      <span class="sp-label">{label}</span>
      <input
        type="range"
        aria-label={name ?? label}
        aria-valuetext={valueText}
        value={shown}
        min={min}
        max={max}
        step={step ?? 1}
        disabled={disabled}
        onInput={(event) => {
          setDraft(event.currentTarget.value);
          const next = numberOf(event.currentTarget.value);
          if (next !== null) onSlide(next);
        }}
      />
    </label>
  );
}

function TextField({ value, disabled, onText }: { value: string; disabled: boolean; onText: (text: string) => void }) {
  // Typed text stays as typed while the host's answers catch up with it.
  const [draft, setDraft] = useState<string | null>(null);
  useEffect(() => {
    if (draft !== null && draft === value) setDraft(null);
  }, [value]);
  return (
    <label class="sp-field">
      <span class="sp-label">Text</span>
      <textarea
        class="layer-text"
        aria-label="Text"
        rows={3}
        value={draft ?? value}
        disabled={disabled}
        onInput={(event) => {
          setDraft(event.currentTarget.value);
          onText(event.currentTarget.value);
        }}
        onBlur={() => setDraft(null)}
      />
    </label>
  );
}

interface RowProps {
  row: LayerRow;
  editor: Editor;
  change: (id: string, action: string, field?: string, value?: PanelValue) => void;
}

function LayerTiming({ row, editor, change }: RowProps) {
  const duration = editor.duration;
  const start = row.layer.start ?? 0;
  const end = row.layer.end ?? duration;
  const left = duration > 0 ? (start / duration) * 100 : 0;
  const right = duration > 0 ? (end / duration) * 100 : 100;
  return (
    <div class="layer-timing">
      <div class="layer-track" aria-hidden="true">
        <div class="layer-track-kept" style={{ left: `${left}%`, width: `${Math.max(0, right - left)}%` }} />
      </div>
      <RangeInput
        label="Layer start"
        value={start}
        min={0}
        max={duration}
        step={0.01}
        valueText={`${start.toFixed(2)} seconds`}
        disabled={editor.disabled}
        onSlide={(value) => change(row.id, 'set', 'start', value)}
        onCommit={() => undefined}
      />
      <RangeInput
        label="Layer end"
        value={end}
        min={0}
        max={duration}
        step={0.01}
        valueText={`${end.toFixed(2)} seconds`}
        disabled={editor.disabled}
        onSlide={(value) => change(row.id, 'set', 'end', value)}
        onCommit={() => undefined}
      />
      <div class="layer-pair">
        <NumberInput
          label="Start (s)"
          value={start}
          min={0}
          max={Math.max(0, end - 0.01)}
          step={0.01}
          decimals={2}
          disabled={editor.disabled}
          onCommit={(value) => change(row.id, 'set', 'start', value)}
        />
        <NumberInput
          label="End (s)"
          value={end}
          min={start + 0.01}
          max={duration}
          step={0.01}
          decimals={2}
          disabled={editor.disabled}
          onCommit={(value) => change(row.id, 'set', 'end', value)}
        />
      </div>
    </div>
  );
}

function SectionTitle({ name, detail }: { name: string; detail?: string }) {
  return (
    <summary>
      <span class="layer-section-name">{name}</span>
      {detail && <span class="layer-section-detail">{detail}</span>}
    </summary>
  );
}

function LayerFields({ row, editor, change }: RowProps) {
  const layer = row.layer;
  const disabled = editor.disabled;
  const set = (field: string, value: PanelValue) => change(row.id, 'set', field, value);
  const anchored = typeof layer.anchor === 'string';
  return (
    <fieldset class="layer-fields" aria-label={`Settings for ${row.title}`} disabled={disabled} data-layer-fields={row.id}>
      {row.kind === 'text' && <TextField value={layer.text ?? ''} disabled={disabled} onText={(text) => set('text', text)} />}
      {editor.trim && (
        <details class="layer-section" open>
          <SectionTitle name="Trim" detail={row.trimTitle} />
          <LayerTiming row={row} editor={editor} change={change} />
        </details>
      )}
      {row.kind === 'audio' ? (
        <details class="layer-section" open>
          <SectionTitle name="Audio" detail={row.audioTitle} />
          <label class="sp-field">
            <span class="sp-label">Source audio</span>
            <select
              aria-label="Source audio"
              value={layer.mode === 'replace' ? 'replace' : 'mix'}
              onChange={(event) => set('mode', event.currentTarget.value)}
            >
              <option value="mix">Mix with original</option>
              <option value="replace">Replace original during layer</option>
            </select>
          </label>
          <NumberInput
            label="Volume (%)"
            value={Math.round((layer.gain ?? 1) * 10000) / 100}
            min={0}
            max={200}
            disabled={disabled}
            onCommit={(value) => set('volume', value)}
          />
          <NumberInput
            label="Audio offset (s)"
            value={layer.offset ?? 0}
            min={0}
            step={0.01}
            decimals={2}
            disabled={disabled}
            onCommit={(value) => set('offset', value)}
          />
        </details>
      ) : (
        <>
          <details class="layer-section" open>
            <SectionTitle name="Position" detail={row.positionTitle} />
            <label class="sp-field">
              <span class="sp-label">Position mode</span>
              <select
                aria-label="Layer position mode"
                value={anchored ? 'align' : 'manual'}
                onChange={(event) => change(row.id, event.currentTarget.value === 'align' ? 'align' : 'manual')}
              >
                <option value="align">Align within frame</option>
                <option value="manual">Manual coordinates</option>
              </select>
            </label>
            {anchored ? (
              <>
                <div class="layer-anchors" role="group" aria-label="Layer position">
                  {ANCHORS.map(([anchor, sign]) => (
                    <button
                      key={anchor}
                      type="button"
                      class="layer-anchor"
                      aria-label={`Position ${anchor.replace('-', ' ')}`}
                      aria-pressed={layer.anchor === anchor}
                      onClick={() => change(row.id, 'anchor', undefined, anchor)}
                    >
                      {sign}
                    </button>
                  ))}
                </div>
                <NumberInput
                  label="Safe padding (%)"
                  name="Layer safe padding"
                  value={layer.padding ?? 5}
                  min={0}
                  max={25}
                  step={1}
                  disabled={disabled}
                  onCommit={(value) => set('padding', value)}
                />
                <p class="sp-hint">Content aligns inside this inset and shrinks to fit if needed.</p>
              </>
            ) : (
              <div class="layer-pair">
                <NumberInput
                  label="Horizontal (%)"
                  value={layer.x ?? 50}
                  min={0}
                  max={100}
                  disabled={disabled}
                  onCommit={(value) => set('x', value)}
                />
                <NumberInput
                  label="Vertical (%)"
                  value={layer.y ?? 90}
                  min={0}
                  max={100}
                  disabled={disabled}
                  onCommit={(value) => set('y', value)}
                />
              </div>
            )}
          </details>
          <details class="layer-section" open>
            <SectionTitle name="Appearance" detail={row.appearanceTitle} />
            <RangeInput
              label="Opacity (%)"
              value={Math.round((layer.opacity ?? 1) * 100)}
              min={0}
              max={100}
              disabled={disabled}
              onSlide={(value) => set('opacity', value)}
              onCommit={() => undefined}
            />
            {row.kind === 'image' ? (
              <NumberInput
                label="Width (%)"
                value={layer.width ?? 25}
                min={1}
                max={100}
                disabled={disabled}
                onCommit={(value) => set('width', value)}
              />
            ) : (
              <>
                <NumberInput
                  label="Text size (% height)"
                  value={layer.size ?? 6}
                  min={1}
                  max={30}
                  disabled={disabled}
                  onCommit={(value) => set('size', value)}
                />
                <label class="sp-field sp-color">
                  <span class="sp-label">Text color</span>
                  <input
                    type="color"
                    aria-label="Text color"
                    value={layer.color ?? '#ffffff'}
                    onInput={(event) => set('color', event.currentTarget.value)}
                  />
                </label>
                <label class="sp-check">
                  <input
                    type="checkbox"
                    aria-label="Shadow"
                    checked={layer.shadow === true}
                    onChange={(event) => set('shadow', event.currentTarget.checked)}
                  />
                  <span>Shadow</span>
                </label>
                {row.kind === 'text' && (
                  <label class="sp-check">
                    <input
                      type="checkbox"
                      aria-label="Black outline"
                      checked={layer.outline === true}
                      onChange={(event) => set('outline', event.currentTarget.checked)}
                    />
                    <span>Black outline</span>
                  </label>
                )}
              </>
            )}
          </details>
        </>
      )}
      {row.kind === 'subtitles' && row.cuesNote && <p class="sp-hint">{row.cuesNote}</p>}
    </fieldset>
  );
}

const KIND_NAMES: Record<LayerKind, string> = {
  text: 'Text',
  image: 'Image',
  audio: 'Audio',
  subtitles: 'Subtitles',
};

/** The Layers section for `editor` (derived.layersEditor). */
export function LayersEditor({ editor }: { editor: Editor }) {
  const [listOpen, setListOpen] = useState(false);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [error, setError] = useState('');
  const [picking, setPicking] = useState<LayerKind | null>(null);
  const [focusId, setFocusId] = useState<string | null>(null);
  const picker = useRef<HTMLInputElement>(null);
  const root = useRef<HTMLElement>(null);
  const layers = editor.layers;

  // An expanded layer that left the list is no longer expanded.
  useEffect(() => {
    if (expanded && !layers.some((row) => row.id === expanded)) setExpanded(null);
    if (layers.length === 0 && listOpen) setListOpen(false);
  }, [layers]);

  // A layer opened from the summary brings its fields into view with the focus on them.
  useEffect(() => {
    if (!focusId || !listOpen) return;
    const fields = root.current?.querySelector<HTMLElement>(`[data-layer-fields="${focusId}"]`);
    if (!fields) return;
    fields.scrollIntoView({ block: 'nearest' });
    fields.querySelector<HTMLElement>('textarea, input, select, button')?.focus();
    setFocusId(null);
  }, [focusId, listOpen, layers]);

  const change = (id: string, action: string, field?: string, value?: PanelValue) => {
    invokeWorkspace('workspace_change_layer', { scope: editor.scope, id, action, field, value }).then(
      () => setError(''),
      (failure: unknown) => setError(messageOf(failure)),
    );
  };

  const added = (id: string) => {
    setError('');
    setListOpen(true);
    setExpanded(id);
  };

  const add = (kind: LayerKind) => {
    if (kind === 'text') {
      addLayer(editor.scope, 'text', null).then(
        (answer) => added(answer.id),
        (failure: unknown) => setError(messageOf(failure)),
      );
      return;
    }
    setPicking(kind);
    const input = picker.current;
    if (!input) return;
    input.accept = editor.add.find((button) => button.kind === kind)?.accept ?? '';
    input.click();
  };

  const picked = (input: HTMLInputElement) => {
    const file = input.files?.[0] ?? null;
    const kind = picking;
    input.value = ''; // the same file can be picked again
    if (!file || !kind) return;
    addLayer(editor.scope, kind, file).then(
      (answer) => added(answer.id),
      (failure: unknown) => setError(messageOf(failure)),
    );
  };

  const remove = (row: LayerRow) => {
    if (expanded === row.id) setExpanded(null);
    if (layers.length === 1) setListOpen(false);
    change(row.id, 'remove');
  };

  return (
    <section class="layers-editor" aria-label="Layers" data-scope={editor.scope} ref={root}>
      <header class="layers-head">
        {layers.length > 0 ? (
          <button
            type="button"
            class="layers-toggle"
            aria-expanded={listOpen}
            onClick={() => setListOpen(!listOpen)}
          >
            <span class="layers-toggle-sign" aria-hidden="true">
              {listOpen ? '▾' : '▸'}
            </span>
            Layers
          </button>
        ) : (
          <h3 class="layers-heading">Layers</h3>
        )}
        <p class="layers-scope" title={editor.scopeText}>
          {editor.scopeText}
        </p>
      </header>
      <div class="layers-add" role="group" aria-label="Add layers">
        {editor.add.map((button) => (
          <button
            key={button.kind}
            type="button"
            class="sp-button"
            disabled={button.disabled}
            onClick={() => add(button.kind)}
          >
            {button.label}
          </button>
        ))}
        <input
          ref={picker}
          type="file"
          class="layers-picker"
          hidden
          tabIndex={-1}
          aria-hidden="true"
          onChange={(event) => picked(event.currentTarget)}
        />
      </div>
      {layers.length > 0 && !listOpen && (
        <ul class="layers-summary" aria-label="Layer summary">
          {layers.map((row) => (
            <li key={row.id}>
              <button
                type="button"
                class="layers-summary-title"
                onClick={() => {
                  setListOpen(true);
                  setExpanded(row.id);
                  setFocusId(row.id);
                }}
              >
                {row.title}
              </button>
              {!row.enabled && <span class="layers-off">Off</span>}
            </li>
          ))}
        </ul>
      )}
      {layers.length > 0 && listOpen && (
        <div class="layers-list">
          <p class="sp-hint">Later layers appear on top. Times follow the original source.</p>
          <ol>
            {layers.map((row, index) => (
              <li key={row.id} class={row.enabled ? 'layer-row' : 'layer-row layer-off'} data-layer={row.id}>
                <div class="layer-row-head">
                  <input
                    type="checkbox"
                    aria-label={`Enable ${row.title}`}
                    checked={row.enabled}
                    disabled={editor.disabled}
                    onChange={(event) => change(row.id, 'enable', undefined, event.currentTarget.checked)}
                  />
                  <button
                    type="button"
                    class="layer-expand"
                    aria-expanded={expanded === row.id}
                    onClick={() => setExpanded(expanded === row.id ? null : row.id)}
                  >
                    <span class="layer-title">{row.title}</span>
                    <span class="layer-kind">{KIND_NAMES[row.kind]}</span>
                  </button>
                  <button
                    type="button"
                    class="layer-icon"
                    aria-label={`Move ${row.title} up`}
                    disabled={editor.disabled || index === 0}
                    onClick={() => change(row.id, 'up')}
                  >
                    ↑
                  </button>
                  <button
                    type="button"
                    class="layer-icon"
                    aria-label={`Move ${row.title} down`}
                    disabled={editor.disabled || index === layers.length - 1}
                    onClick={() => change(row.id, 'down')}
                  >
                    ↓
                  </button>
                  <button
                    type="button"
                    class="layer-icon"
                    aria-label={`Remove ${row.title}`}
                    disabled={editor.disabled}
                    onClick={() => remove(row)}
                  >
                    ×
                  </button>
                </div>
                {expanded === row.id && <LayerFields row={row} editor={editor} change={change} />}
              </li>
            ))}
          </ol>
        </div>
      )}
      {error && (
        <p class="layers-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
