// A labelled number input whose text is kept as typed; the caller parses it when it acts.
export function NumberField(props: {
  label: string;
  value: string;
  onValue: (text: string) => void;
  min?: number;
  max?: number;
  step?: number;
  disabled?: boolean;
}) {
  return (
    <label>
      {props.label}
      <input
        type="number"
        min={props.min}
        max={props.max}
        step={props.step}
        value={props.value}
        disabled={props.disabled}
        onInput={(event) => props.onValue(event.currentTarget.value)}
      />
    </label>
  );
}
