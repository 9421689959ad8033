import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { actionContext, actions, run } from '../../state/actions';
import type { PanelControl, PanelOption, PanelValue } from '../../state/snapshot';
import { PanelSlot } from './PanelSlot';
import './settings.css';

// The settings panels' generic renderer. Every control, its label, accessible name, value,
// choices, limits and enabled state come from the host (derived.settingsPanel and
// derived.editorPanel); a change is sent back as {control id, value} and the next snapshot shows
// its effect. Nothing here decides what a control means.

function change(control: string, value: PanelValue): void {
  run(actions.changePanel, { control, value });
}

/** Sends a change and settles once the host has handled it (taken or refused). */
function changeSettled(control: string, value: PanelValue): Promise<void> {
  const args = { control, value };
  if (!actions.changePanel.enabled(actionContext(), args)) return Promise.resolve();
  return actions.changePanel.perform(args).catch(() => undefined);
}

/**
 * The accessible name, always given explicitly: a label around a select or a field would
 * otherwise add the control's current value to its name.
 */
function ariaLabel(control: PanelControl): string | undefined {
  return control.name ?? control.label;
}

/**
 * A select's, check box's or radio group's own choice, shown from the moment it is made until the
 * host's value changes, or, when the host kept its value (a refused change), until the first
 * snapshot after the change was handled. Snapshots for other reasons (an estimate landing) do not
 * take the choice back meanwhile.
 */
function useChoice<T>(control: PanelControl) {
  const [choice, setChoice] = useState<T | null>(null);
  const handled = useRef(false);
  const hostValue = JSON.stringify(control.value ?? null);
  useEffect(() => setChoice(null), [hostValue]);
  useEffect(() => {
    if (!handled.current) return;
    handled.current = false;
    setChoice(null);
  }, [control]);
  const choose = (next: T, value: PanelValue) => {
    handled.current = false;
    setChoice(next);
    void changeSettled(control.id, value).then(() => {
      handled.current = true;
    });
  };
  return { choice, choose };
}

function Options({ options }: { options: PanelOption[] }) {
  return (
    <>
      {options.map((entry) => (
        <option key={entry.value} value={entry.value} disabled={entry.disabled}>
          {entry.label}
        </option>
      ))}
    </>
  );
}

function Select({ control }: { control: PanelControl }) {
  const { choice, choose } = useChoice<string>(control);
  return (
    <label class="sp-field">
      <span class="sp-label">{control.label}</span>
      <select
        aria-label={ariaLabel(control)}
        value={choice ?? String(control.value ?? '')}
        disabled={control.disabled}
        onChange={(event) => {
          choose(event.currentTarget.value, event.currentTarget.value);
        }}
      >
        <Options options={control.options ?? []} />
        {(control.groups ?? []).map((group) => (
          <optgroup key={group.label} label={group.label}>
            <Options options={group.options} />
          </optgroup>
        ))}
      </select>
    </label>
  );
}

function Checkbox({ control }: { control: PanelControl }) {
  const { choice, choose } = useChoice<boolean>(control);
  return (
    <label class={control.disabled ? 'sp-check sp-disabled' : 'sp-check'}>
      <input
        type="checkbox"
        aria-label={ariaLabel(control)}
        checked={choice ?? control.value === true}
        disabled={control.disabled}
        onChange={(event) => {
          choose(event.currentTarget.checked, event.currentTarget.checked);
        }}
      />
      <span>{control.label}</span>
    </label>
  );
}

function numberValue(text: string): PanelValue {
  if (text.trim() === '') return null;
  const number = Number(text);
  return Number.isFinite(number) ? number : text;
}

/**
 * What a number field or slider shows: the text being typed (or the slider being moved) until
 * the host's value changes or the field is left, else the host's value.
 */
function useDraft(value: PanelControl['value']) {
  const [draft, setDraft] = useState<string | null>(null);
  useEffect(() => setDraft(null), [value]);
  return { shown: draft ?? String(value ?? ''), setDraft };
}

/** A host number written with no more decimals than the field's step (1.1992 s shows as 1.2). */
function stepText(value: PanelControl['value'], step: number | undefined): PanelControl['value'] {
  if (typeof value !== 'number' || !step || !Number.isFinite(value)) return value;
  const decimals = (String(step).split('.')[1] ?? '').length;
  return Number(value.toFixed(decimals));
}

function NumberField({ control }: { control: PanelControl }) {
  const { shown, setDraft } = useDraft(stepText(control.value, control.step));
  return (
    <label class="sp-field">
      <span class="sp-label">{control.label}</span>
      <input
        type="number"
        aria-label={ariaLabel(control)}
        value={shown}
        onInput={(event) => setDraft(event.currentTarget.value)}
        onBlur={() => setDraft(null)}
        min={control.min}
        max={control.max}
        step={control.step}
        disabled={control.disabled}
        onChange={(event) => change(control.id, numberValue(event.currentTarget.value))}
      />
    </label>
  );
}

function Range({ control }: { control: PanelControl }) {
  const [low, high] = control.ends ?? [];
  const { shown, setDraft } = useDraft(control.value);
  return (
    <div class="sp-field sp-range">
      <label>
        <span class="sp-label">{control.label}</span>
        <input
          type="range"
          aria-label={ariaLabel(control)}
          value={shown}
          onInput={(event) => setDraft(event.currentTarget.value)}
          min={control.min}
          max={control.max}
          step={control.step}
          disabled={control.disabled}
          onChange={(event) => change(control.id, numberValue(event.currentTarget.value))}
        />
      </label>
      {(low || high) && (
        <div class="sp-range-ends" aria-hidden="true">
          <span>{low}</span>
          <span>{high}</span>
        </div>
      )}
    </div>
  );
}

function ColorField({ control }: { control: PanelControl }) {
  return (
    <label class="sp-field sp-color">
      <span class="sp-label">{control.label}</span>
      <input
        type="color"
        aria-label={ariaLabel(control)}
        value={String(control.value ?? '#000000')}
        disabled={control.disabled}
        onChange={(event) => change(control.id, event.currentTarget.value)}
      />
      <span class="sp-color-value">{String(control.value ?? '')}</span>
    </label>
  );
}

function Section({ control }: { control: PanelControl }) {
  const children = <PanelControls controls={control.children ?? []} />;
  if (control.collapsible) {
    return (
      <details class="sp-section sp-collapsible" open={control.open} data-section={control.id}>
        <summary>{control.label}</summary>
        <div class="sp-section-body">{children}</div>
      </details>
    );
  }
  const heading = `sp-heading-${control.id}`;
  return (
    <section class="sp-section" aria-labelledby={heading} data-section={control.id}>
      <h3 id={heading}>{control.label}</h3>
      <div class="sp-section-body">{children}</div>
    </section>
  );
}

function RadioGroup({ control }: { control: PanelControl }) {
  const { choice, choose } = useChoice<string>(control);
  const note = `sp-note-${control.id}`;
  const checked = choice ?? String(control.value ?? '');
  return (
    <fieldset
      class="sp-group sp-radio"
      role="radiogroup"
      aria-describedby={control.note ? note : undefined}
      disabled={control.disabled}
    >
      <legend>{control.label}</legend>
      {(control.options ?? []).map((option) => (
        <label key={option.value} class="sp-check">
          <input
            type="radio"
            name={control.id}
            value={option.value}
            checked={checked === option.value}
            disabled={control.disabled || option.disabled}
            onChange={() => {
              choose(option.value, option.value);
            }}
          />
          <span>{option.label}</span>
        </label>
      ))}
      {control.note && (
        <p id={note} class="sp-hint">
          {control.note}
        </p>
      )}
    </fieldset>
  );
}

/** A help button that opens and closes its text below (view state only). */
function Help({ control }: { control: PanelControl }) {
  const [open, setOpen] = useState(false);
  const text = `sp-help-${control.id}`;
  return (
    <div class="sp-help">
      <button
        type="button"
        class="sp-help-button"
        aria-label={control.name}
        title={control.tooltip}
        aria-expanded={open}
        aria-controls={text}
        onClick={() => setOpen(!open)}
      >
        ?
      </button>
      {open && (
        <p id={text} class="sp-hint">
          {control.text}
        </p>
      )}
    </div>
  );
}

function Progress({ control }: { control: PanelControl }) {
  const value = typeof control.value === 'number' ? control.value : 0;
  return (
    <label class="sp-field sp-progress">
      <span class="sp-label">{control.label}</span>
      <progress aria-label={ariaLabel(control)} max={1} value={value} />
    </label>
  );
}

function Control({ control }: { control: PanelControl }): JSX.Element {
  switch (control.kind) {
    case 'select':
      return <Select control={control} />;
    case 'checkbox':
      return <Checkbox control={control} />;
    case 'number':
      return <NumberField control={control} />;
    case 'range':
      return <Range control={control} />;
    case 'color':
      return <ColorField control={control} />;
    case 'button':
      return (
        <button
          type="button"
          class="sp-button"
          aria-label={ariaLabel(control)}
          disabled={control.disabled}
          onClick={() => change(control.id, null)}
        >
          {control.label}
        </button>
      );
    case 'hint':
      return <p class="sp-hint" data-hint={control.id}>{control.text}</p>;
    case 'group':
      return (
        <fieldset class="sp-group" disabled={control.disabled}>
          <legend>{control.label}</legend>
          <PanelControls controls={control.children ?? []} />
        </fieldset>
      );
    case 'section':
      return <Section control={control} />;
    case 'slot':
      return <PanelSlot id={control.id} />;
    case 'radio':
      return <RadioGroup control={control} />;
    case 'help':
      return <Help control={control} />;
    case 'alert':
      return (
        <p class="sp-alert" role="alert" data-alert={control.id}>
          {control.text}
        </p>
      );
    case 'progress':
      return <Progress control={control} />;
  }
}

/** A list of controls as the host gave them, top to bottom. */
export function PanelControls({ controls }: { controls: PanelControl[] }) {
  return (
    <>
      {controls.map((control) => (
        <Control key={control.id} control={control} />
      ))}
    </>
  );
}
