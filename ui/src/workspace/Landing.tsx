import { Plus, Sparkles, Upload } from 'lucide-preact';
import { actions, run } from '../state/actions';
import { ActionButton } from './ActionButton';
import { ScenarioList } from './scenarios/ScenarioList';
import { useActionContext } from './useActions';
import './Landing.css';

/** The empty workspace: what Zezido does, and the ways to bring files in. */
export function Landing() {
  const context = useActionContext();
  const opening = (context.snapshot?.state.busy ?? false) || context.page.opening;
  return (
    <section class="landing" aria-labelledby="landing-heading">
      <ScenarioList />
      <div class="landing-intro">
        <p class="landing-eyebrow">YOUR MEDIA, MADE READY</p>
        <h1 id="landing-heading" class="landing-heading">
          A quick change.
          <br />
          A whole batch.
        </h1>
        <p class="landing-text">
          Convert, trim and resize on this device.
          <br />
          Generative edits ask before uploading.
        </p>
      </div>
      <div class="landing-drop">
        <span class="landing-drop-mark" aria-hidden="true">
          <Upload size={26} strokeWidth={1.75} />
        </span>
        <button
          type="button"
          class="ws-primary landing-choose"
          disabled={opening || !actions.chooseFiles.enabled(context)}
          onClick={() => run(actions.chooseFiles, undefined)}
        >
          <Plus size={18} aria-hidden="true" />
          {opening ? 'Opening…' : 'Choose files'}
        </button>
        <p class="landing-drop-line">or drop video and audio here</p>
        <ActionButton action={actions.addGeneratedSample} class="ws-text-button">
          <Sparkles size={15} aria-hidden="true" />
          Try a generated sample
        </ActionButton>
      </div>
    </section>
  );
}
