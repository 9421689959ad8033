import { Link, Unlink } from 'lucide-preact';
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { invokeWorkspace } from '../../state/commands';
import type { DimensionControl as DimensionData, DimensionRow } from '../../state/snapshot';
import { updatePageState } from '../../state/store';
import './joined.css';

// The joined output's dimension control: the resize method, the width and height rows with their
// presets, the aspect lock and the canvas hint or frame error. The host computes every value,
// limit, preset and label; the page sends what was chosen or typed as it is and the host decides
// what it means (a locked side following, a preset's value, an invalid value ignored).

function report(error: unknown): void {
  updatePageState({ notice: error instanceof Error ? error.message : String(error) });
}

function send(promise: Promise<unknown>): void {
  promise.catch(report);
}

function Row({ row, disabled, lock }: { row: DimensionRow; disabled: boolean; lock?: ComponentChildren }) {
  const [draft, setDraft] = useState<string | null>(null);
  useEffect(() => setDraft(null), [row.value]);
  return (
    <div class="dimension-row" data-side={row.side}>
      <label class="dimension-field">
        <span class="sp-label">{row.label}</span>
        <input
          type="number"
          aria-label={row.name}
          min={row.min}
          max={row.max}
          step={row.step}
          disabled={disabled}
          value={draft ?? String(row.value)}
          onInput={(event) => setDraft(event.currentTarget.value)}
          onBlur={() => setDraft(null)}
          onChange={(event) => {
            const text = event.currentTarget.value.trim();
            if (text === '') return;
            const number = Number(text);
            send(
              invokeWorkspace('workspace_set_joined_dimension', {
                side: row.side,
                value: Number.isFinite(number) ? number : text,
              }),
            );
          }}
        />
      </label>
      <select
        class="dimension-presets"
        aria-label={row.presetsTitle}
        title={row.presetsTitle}
        disabled={disabled}
        value=""
        onChange={(event) => {
          const picked = event.currentTarget.value;
          event.currentTarget.value = ''; // the picker returns to its title
          if (picked === '') return;
          send(invokeWorkspace('workspace_set_joined_dimension', { side: row.side, value: Number(picked) }));
        }}
      >
        <option value="">{row.presetsTitle}</option>
        {row.presets.map((preset, index) => (
          <option key={`${index}-${preset.value}`} value={String(preset.value)} disabled={preset.disabled}>
            {preset.label}
          </option>
        ))}
      </select>
      {lock}
    </div>
  );
}

export function DimensionControl({ data }: { data: DimensionData }) {
  const disabled = data.disabled;
  const lock = (
    <button
      type="button"
      class="dimension-lock"
      aria-label={data.lock.name}
      title={data.lock.tooltip}
      aria-pressed={data.lock.pressed}
      disabled={disabled}
      onClick={() => send(invokeWorkspace('workspace_toggle_joined_aspect_lock', {}))}
    >
      {data.lock.pressed ? <Link size={15} aria-hidden="true" /> : <Unlink size={15} aria-hidden="true" />}
    </button>
  );
  return (
    <div class="dimension-control" data-gif={data.gif ? 'true' : undefined}>
      <label class="sp-field">
        <span class="sp-label">Resize method</span>
        <select
          aria-label="Resize method"
          value={data.method}
          disabled={disabled}
          onChange={(event) =>
            send(invokeWorkspace('workspace_set_joined_resize_method', { mode: event.currentTarget.value }))
          }
        >
          {data.methodOptions.map((option) => (
            <option key={option.value} value={option.value} disabled={option.disabled}>
              {option.label}
            </option>
          ))}
        </select>
      </label>
      <Row row={data.width} disabled={disabled} />
      <Row row={data.height} disabled={disabled} lock={lock} />
      {data.error ? (
        <p class="dimension-error" role="alert">
          {data.error}
        </p>
      ) : (
        data.hint && <p class="sp-hint dimension-hint">{data.hint}</p>
      )}
    </div>
  );
}
