import { ArrowLeft } from 'lucide-preact';
import { actions, run } from '../state/actions';
import type { WorkspaceSnapshot } from '../state/snapshot';
import { useActionContext } from './useActions';
import './Header.css';

/** Brand and breadcrumb, shown with a current item or in the Batch Editor. */
export function Header({ snapshot }: { snapshot: WorkspaceSnapshot }) {
  const context = useActionContext();
  const { state, derived } = snapshot;
  const inBatch = state.editing !== null || state.batchSession;
  return (
    <header class="zezido-header">
      <div class="zezido-header-inner zezido-content">
        <span class="zezido-brand">Zezido</span>
        <nav class="zezido-breadcrumb" aria-label="Workspace breadcrumb">
          {derived.currentItem ? (
            <>
              <button
                type="button"
                class="zezido-crumb"
                aria-label={inBatch ? 'Back to batch' : 'View files'}
                disabled={!actions.backToBatch.enabled(context)}
                onClick={() => run(actions.backToBatch, undefined)}
              >
                <ArrowLeft size={16} aria-hidden="true" />
                Batch
              </button>
              <span class="zezido-crumb-separator" aria-hidden="true">
                /
              </span>
              <h1>File Editor</h1>
            </>
          ) : (
            <h1>Batch Editor</h1>
          )}
        </nav>
      </div>
    </header>
  );
}
