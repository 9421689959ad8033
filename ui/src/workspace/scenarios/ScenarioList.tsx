import { ChevronDown, ChevronRight, Film, ImagePlay, Images, Layers, Music, Sunset } from 'lucide-preact';
import { useState } from 'preact/hooks';
import { actions, run } from '../../state/actions';
import { useActionContext } from '../useActions';
import { useCatalogue, type ScenarioEntry } from './catalogue';
import './ScenarioList.css';

function ScenarioIcon({ scenario }: { scenario: ScenarioEntry }) {
  const props = { size: 20, 'aria-hidden': true as const, strokeWidth: 1.75 };
  if (scenario.id === 'ai-sunset') return <Sunset {...props} />;
  if (scenario.id === 'ai-batch-sunset' || scenario.id === 'images-gif') return <ImagePlay {...props} />;
  switch (scenario.media) {
    case 'images':
      return <Images {...props} />;
    case 'video':
      return <Film {...props} />;
    case 'audio':
      return <Music {...props} />;
    default:
      return <Layers {...props} />;
  }
}

function ScenarioButton({ scenario, disabled }: { scenario: ScenarioEntry; disabled: boolean }) {
  const tagsId = `scenario-tags-${scenario.id}`;
  return (
    <li>
      <button
        type="button"
        class="scenario-button"
        data-scenario={scenario.id}
        aria-label={scenario.title}
        title={scenario.title}
        aria-describedby={tagsId}
        disabled={disabled}
        onClick={() => run(actions.loadScenario, { id: scenario.id })}
      >
        <span class="scenario-icon">
          <ScenarioIcon scenario={scenario} />
        </span>
        <span class="scenario-title">{scenario.title}</span>
        <ChevronRight class="scenario-chevron" size={16} aria-hidden="true" />
        <span class="scenario-tags" id={tagsId}>
          {scenario.features.map((tag) => (
            <span
              key={tag}
              class={tag === 'Free AI' || tag === 'Premium AI' ? 'scenario-tag scenario-tag-ai' : 'scenario-tag'}
            >
              {tag}
            </span>
          ))}
        </span>
      </button>
    </li>
  );
}

/** The sample workflows of the empty workspace: three featured, the rest behind a toggle. */
export function ScenarioList() {
  const context = useActionContext();
  const [open, setOpen] = useState(false);
  const catalogue = useCatalogue();
  const disabled = !actions.loadScenario.enabled(context, { id: '' });
  const featured = catalogue.featured
    .map((id) => catalogue.scenarios.find((scenario) => scenario.id === id))
    .filter((scenario): scenario is ScenarioEntry => scenario !== undefined);
  const more = catalogue.scenarios.filter((scenario) => !catalogue.featured.includes(scenario.id));
  return (
    <section class="scenarios" aria-label="Sample workflows">
      <h2 class="scenarios-heading">Try a sample workflow</h2>
      <ul class="scenario-list scenario-featured">
        {featured.map((scenario) => (
          <ScenarioButton key={scenario.id} scenario={scenario} disabled={disabled} />
        ))}
      </ul>
      <button
        type="button"
        class="ws-text-button scenarios-toggle"
        aria-expanded={open}
        aria-controls="scenario-more"
        onClick={() => setOpen(!open)}
      >
        {open ? <ChevronDown size={15} aria-hidden="true" /> : <ChevronRight size={15} aria-hidden="true" />}
        {open ? 'Show fewer scenarios' : 'Show more scenarios'}
      </button>
      {open && (
        <div id="scenario-more">
          <ul class="scenario-list scenario-more">
            {more.map((scenario) => (
              <ScenarioButton key={scenario.id} scenario={scenario} disabled={disabled} />
            ))}
          </ul>
          <p class="scenarios-sources">{catalogue.sourcesLine}</p>
        </div>
      )}
    </section>
  );
}
