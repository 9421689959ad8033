import type { SizeComparison as SizeComparisonData } from '../../state/snapshot';
import './preview.css';

/** The size comparison box: the host wrote every text. */
export function SizeComparison({ box }: { box: SizeComparisonData }) {
  return (
    <section class="size-comparison" role="region" aria-label="Size comparison">
      <p class="size-scope">{box.scope}</p>
      <div class="size-values">
        <span class="size-side">
          <span class="size-label">{box.originalLabel}</span>
          <strong class="size-value" data-size="original">{box.originalValue}</strong>
        </span>
        <span class="size-arrow" aria-label="to">→</span>
        <span class="size-side">
          <span class="size-label">{box.outputLabel}</span>
          <strong class="size-value" data-size="output">{box.outputValue}</strong>
        </span>
      </div>
      {box.summary && <p class="size-summary">{box.summary}</p>}
    </section>
  );
}
