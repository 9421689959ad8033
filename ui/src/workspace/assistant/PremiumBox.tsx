import type { AssistantPremium } from '../../state/snapshot';
import { send } from './send';

/** "Premium conversion": what an upload to the editing service will do, before it happens. */
export function PremiumBox({ premium }: { premium: AssistantPremium }) {
  return (
    <div class="assistant-box assistant-premium" role="group" aria-label={premium.title}>
      <strong>{premium.title}</strong>
      <p>{premium.reason}</p>
      <p class="assistant-names">{premium.names}</p>
      <div class="assistant-status" role={premium.status.alert ? 'alert' : undefined}>
        {premium.status.lines.map((line, index) => (
          <p key={index}>{line}</p>
        ))}
      </div>
      <div class="assistant-buttons">
        <button
          type="button"
          disabled={premium.cancelDisabled}
          onClick={() => send('workspace_assistant_cancel_premium')}
        >
          Cancel
        </button>
        <button
          type="button"
          class="assistant-primary"
          disabled={premium.confirmDisabled}
          onClick={() => send('workspace_assistant_confirm')}
        >
          {premium.confirmLabel}
        </button>
      </div>
    </div>
  );
}
