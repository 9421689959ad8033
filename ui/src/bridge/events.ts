import type { EventName, Events } from './commands';

// The host's event stream, opened once per page load and shared by every listener.

type Listener<E extends EventName> = (payload: Events[E]) => void;

const listeners = new Map<EventName, Set<Listener<EventName>>>();
let stream: EventSource | null = null;
let opened: Promise<void> | null = null;

function deliver(message: MessageEvent<string>): void {
  let delivery: { event?: string; payload?: unknown };
  try {
    delivery = JSON.parse(message.data);
  } catch {
    return;
  }
  const set = listeners.get(delivery.event as EventName);
  if (!set) return;
  for (const listener of [...set]) listener(delivery.payload as Events[EventName]);
}

/**
 * Opens the stream (once per load). The promise settles when the host has accepted the
 * subscription, or when the first attempt failed; events sent before then are not seen.
 */
export function openEvents(): Promise<void> {
  if (!opened) {
    stream = new EventSource('/events');
    stream.onmessage = deliver;
    const current = stream;
    opened = new Promise((resolve) => {
      current.addEventListener('open', () => resolve(), { once: true });
      current.addEventListener('error', () => resolve(), { once: true });
    });
  }
  return opened;
}

/** Calls `listener` with each payload of `event`; returns the function that stops listening. */
export function listen<E extends EventName>(event: E, listener: Listener<E>): () => void {
  void openEvents();
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(listener as Listener<EventName>);
  return () => {
    set.delete(listener as Listener<EventName>);
  };
}
