import { ListChecks } from 'lucide-preact';
import { actions, run } from '../state/actions';
import { useActionContext } from './useActions';
import './EmptySelection.css';

/** Files are queued but none is selected and no batch is open. */
export function EmptySelection() {
  const context = useActionContext();
  return (
    <section class="empty-selection">
      <p>Choose a file to get started.</p>
      <button
        type="button"
        class="ws-primary"
        disabled={!actions.openFiles.enabled(context, { manageBatch: false })}
        onClick={() => run(actions.openFiles, { manageBatch: false })}
      >
        <ListChecks size={18} aria-hidden="true" />
        Select files
      </button>
    </section>
  );
}
