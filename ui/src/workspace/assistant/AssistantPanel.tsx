import { ArrowUp, ChevronDown, ChevronUp, Sparkles } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { AssistantComposer, AssistantPanelView } from '../../state/snapshot';
import { send } from './send';
import { PremiumBox } from './PremiumBox';
import './assistant.css';

const touch =
  typeof window !== 'undefined' && !!window.matchMedia && window.matchMedia('(pointer: coarse)').matches;


function Composer({ composer }: { composer: AssistantComposer }) {
  const field = useRef<HTMLTextAreaElement>(null);
  // The text as typed here; the host's copy replaces it only when it changed there.
  const [text, setText] = useState(composer.text);
  const sent = useRef(composer.text);
  useEffect(() => {
    if (composer.text !== sent.current) {
      sent.current = composer.text;
      setText(composer.text);
    }
  }, [composer.text]);
  const sendDisabled = composer.disabled || text.trim() === '';
  useEffect(() => {
    if (composer.editing) field.current?.focus();
  }, [composer.editing]);
  const run = () => send('workspace_assistant_run');
  return (
    <div class="assistant-composer">
      <div class="assistant-composer-row">
        <textarea
          ref={field}
          rows={1}
          maxLength={composer.maxLength}
          aria-label={composer.label}
          placeholder={composer.placeholder}
          aria-describedby="assistant-keys-hint assistant-uploads-hint"
          disabled={composer.disabled}
          value={text}
          onInput={(event) => {
            const value = (event.currentTarget as HTMLTextAreaElement).value;
            setText(value);
            sent.current = value;
            send('workspace_assistant_set_prompt', { text: value });
          }}
          onKeyDown={(event) => {
            if (event.key === 'Escape' && composer.editing) {
              event.preventDefault();
              send('workspace_assistant_cancel_edit');
              return;
            }
            if (event.key !== 'Enter' || event.shiftKey || event.isComposing || touch) return;
            event.preventDefault();
            if (event.repeat || sendDisabled) return;
            run();
          }}
        />
        <button
          type="button"
          class="assistant-send"
          aria-label="Run request"
          title={touch ? 'Run request' : 'Run request (Enter)'}
          disabled={sendDisabled}
          onClick={run}
        >
          <ArrowUp size={16} aria-hidden="true" />
        </button>
      </div>
      {composer.editing && (
        <div class="assistant-edit-buttons">
          <button type="button" onClick={() => send('workspace_assistant_cancel_edit')}>
            Cancel edit
          </button>
          <button
            type="button"
            disabled={composer.deleteDisabled}
            onClick={() => send('workspace_assistant_delete_entry')}
          >
            Delete request
          </button>
        </div>
      )}
      <span id="assistant-keys-hint" hidden>
        {touch ? composer.touchKeysHint : composer.keysHint}
      </span>
      <span id="assistant-uploads-hint" hidden>
        {composer.uploadsHint}
      </span>
    </div>
  );
}

/** "Ask Zezido AI": requests typed for the files in view, their history, results and previews. */
export function AssistantPanel({ panel }: { panel: AssistantPanelView }) {
  const heading = (
    <>
      <Sparkles size={16} aria-hidden="true" />
      <strong>{panel.heading}</strong>
    </>
  );
  return (
    <section class="assistant-panel" aria-label={panel.heading}>
      <div class="assistant-heading">
        {panel.toggle ? (
          <button
            type="button"
            class="assistant-toggle"
            aria-expanded={!panel.collapsed}
            disabled={panel.toggleDisabled}
            onClick={() => send('workspace_assistant_toggle')}
          >
            {panel.collapsed ? (
              <ChevronDown size={16} aria-hidden="true" />
            ) : (
              <ChevronUp size={16} aria-hidden="true" />
            )}
            {heading}
          </button>
        ) : (
          <h2 class="assistant-title">{heading}</h2>
        )}
        {panel.excluded && <small class="assistant-excluded">{panel.excluded}</small>}
      </div>
      {panel.collapsedSummary && <p class="assistant-summary">{panel.collapsedSummary}</p>}
      {panel.history.length > 0 && (
        <ol class="assistant-history">
          {panel.history.map((entry, index) => (
            <li key={index}>
              {entry.editing ? (
                <Composer composer={panel.composer} />
              ) : entry.editable ? (
                <button
                  type="button"
                  class="assistant-entry"
                  title="Edit request"
                  disabled={entry.disabled}
                  onClick={() => send('workspace_assistant_start_edit', { index })}
                >
                  {entry.summary}
                </button>
              ) : (
                <span class="assistant-entry">{entry.summary}</span>
              )}
            </li>
          ))}
        </ol>
      )}
      {panel.composerShown && <Composer composer={panel.composer} />}
      {panel.stop && (
        <button
          type="button"
          disabled={panel.stop.disabled}
          onClick={() => send('workspace_assistant_stop')}
        >
          {panel.stop.label}
        </button>
      )}
      {panel.progress && <p class="assistant-progress">{panel.progress}</p>}
      {panel.applied && (
        <div class="assistant-box" aria-label={panel.applied.label}>
          <strong>{panel.applied.title}</strong>
          {panel.applied.lines.map((line, index) => (
            <div key={index}>
              {line.name && <strong>{line.name}</strong>}
              {line.text}
            </div>
          ))}
        </div>
      )}
      {panel.premium && <PremiumBox premium={panel.premium} />}
      {panel.previews && (
        <div class="assistant-box assistant-previews">
          {panel.previews.batch && (
            <label>
              {panel.previews.choiceLabel}
              <select
                value={String(panel.previews.shown)}
                onChange={(event) =>
                  send('workspace_assistant_choose_preview', {
                    index: Number((event.currentTarget as HTMLSelectElement).value),
                  })
                }
              >
                {panel.previews.choices.map((choice) => (
                  <option key={choice.value} value={String(choice.value)}>
                    {choice.label}
                  </option>
                ))}
              </select>
            </label>
          )}
          <div class="assistant-buttons">
            <button
              type="button"
              class="assistant-primary"
              disabled={panel.previews.keepDisabled}
              onClick={() => send('workspace_assistant_keep_previews')}
            >
              {panel.previews.keepLabel}
            </button>
            <button
              type="button"
              disabled={panel.previews.discardDisabled}
              onClick={() => send('workspace_assistant_discard_previews')}
            >
              {panel.previews.discardLabel}
            </button>
          </div>
        </div>
      )}
      {panel.problems && (
        <div class="assistant-box assistant-problems" role="alert">
          <strong>{panel.problems.title}</strong>
          {panel.problems.lines.map((line, index) => (
            <div key={index}>{line}</div>
          ))}
        </div>
      )}
      {panel.message && (
        <p class="assistant-message" role="status">
          {panel.message}
        </p>
      )}
    </section>
  );
}
