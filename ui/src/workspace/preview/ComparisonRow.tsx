import type { ComponentChildren } from 'preact';
import type { ComparisonRows } from '../../state/snapshot';
import './preview.css';

/**
 * The comparison row of one item: a heading row and up to three detail rows, each a source cell,
 * an arrow and an output cell whose changed parts are highlighted with their tooltip.
 */
export function ComparisonRow({
  rows,
  showNames = false,
  outputName,
}: {
  rows: ComparisonRows;
  showNames?: boolean;
  /** The planned file name (a button that opens the filename dialog, or plain text). */
  outputName?: ComponentChildren;
}) {
  return (
    <div class="comparison-row" role="group" aria-label={rows.label}>
      <div class="comparison-line comparison-heading">
        <span class="comparison-source">{showNames ? rows.namedHeading : rows.sourceHeading}</span>
        <span class="comparison-arrow" aria-hidden="true">→</span>
        <span class="comparison-output">
          {!showNames && <span class="comparison-output-label">Output</span>}
          {outputName}
        </span>
      </div>
      {rows.lines.map((line, index) => (
        <div class="comparison-line" key={index}>
          <span class="comparison-source">{line.source}</span>
          <span class="comparison-arrow" aria-hidden="true">
            {line.arrow ? '→' : ''}
          </span>
          <span class="comparison-output">
            {line.output.map((part, at) => (
              <span key={at}>
                {at > 0 && ' · '}
                <span
                  class={part.changed ? 'comparison-part changed' : 'comparison-part'}
                  title={part.changed ? part.tooltip : undefined}
                >
                  {part.text}
                </span>
              </span>
            ))}
          </span>
        </div>
      ))}
    </div>
  );
}
