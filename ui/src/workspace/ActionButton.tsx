import type { ComponentChildren } from 'preact';
import { type Action, run } from '../state/actions';
import { useActionContext } from './useActions';

/** A button that runs an action taking no arguments, disabled while the action is not enabled. */
export function ActionButton({
  action,
  class: className,
  children,
}: {
  action: Action;
  class: string;
  children: ComponentChildren;
}) {
  const context = useActionContext();
  return (
    <button
      type="button"
      class={className}
      disabled={!action.enabled(context)}
      onClick={() => run(action, undefined)}
    >
      {children}
    </button>
  );
}
