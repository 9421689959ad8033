import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import type { ProcessingLogView } from '../../state/snapshot';
import { send } from './send';
import './assistant.css';

/** The "Processing log": where each step of a request ran, and what came back. */
export function ProcessingLog({ log }: { log: ProcessingLogView }) {
  const list = useRef<HTMLOListElement>(null);
  const nearEnd = useRef(true);
  // Keeps the end in view while the reader is there; opening shows the end.
  useLayoutEffect(() => {
    const element = list.current;
    if (element && nearEnd.current) element.scrollTop = element.scrollHeight;
  }, [log.entries.length, log.open]);
  useEffect(() => {
    nearEnd.current = true;
  }, [log.open]);
  return (
    <details
      class="processing-log"
      open={log.open}
      onToggle={(event) => {
        const open = (event.currentTarget as HTMLDetailsElement).open;
        if (open !== log.open) send('workspace_set_log_open', { open });
      }}
    >
      <summary>
        {log.title}
        {log.count}
      </summary>
      {log.entries.length === 0 ? (
        <p class="processing-log-empty">{log.emptyText}</p>
      ) : (
        <ol
          ref={list}
          class="processing-log-entries"
          onScroll={(event) => {
            const element = event.currentTarget as HTMLOListElement;
            nearEnd.current = element.scrollHeight - element.scrollTop - element.clientHeight <= 4;
          }}
        >
          {log.entries.map((entry) => (
            <li key={entry.id} class={entry.api ? 'processing-log-api' : undefined}>
              <span class="processing-log-place">{entry.place}</span>
              <time>{entry.time}</time>
              <span class="processing-log-detail">{entry.detail}</span>
            </li>
          ))}
        </ol>
      )}
    </details>
  );
}
