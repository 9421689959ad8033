import type { ActionContext } from '../state/actions';
import { usePageState, useSnapshot } from '../state/store';

/** The snapshot and page state that the action table's enabled checks read, for a view. */
export function useActionContext(): ActionContext {
  return { snapshot: useSnapshot(), page: usePageState() };
}
