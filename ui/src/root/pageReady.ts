import { useEffect } from 'preact/hooks';
import { invoke } from '../bridge/client';
import { openEvents } from '../bridge/events';

/**
 * Tells the host the page is up: once the root's effects run (after every child's effects, so the
 * views' event listeners are in place) and the event stream is subscribed, so nothing the host
 * sends from then on (a drop) is missed. Used once, by the root.
 *
 * A page without the workspace (the codec lab beside it, in a tab or a second window) shares the
 * workspace page's session and must not subscribe: the host keeps one event stream per session,
 * and a second subscriber would take the workspace's stream away.
 */
export function usePageReady(subscribe: boolean): void {
  useEffect(() => {
    const subscribed = subscribe ? openEvents() : Promise.resolve();
    void subscribed
      .then(() => invoke('page_ready'))
      .catch(() => {
        // Only the host's log line depends on it; the page works the same without.
      });
  }, [subscribe]);
}
