import { useEffect } from 'preact/hooks';
import { invoke } from '../bridge/client';
import { openEvents } from '../bridge/events';

/**
 * Tells the host the page is up: once the root's effects run (after every child's effects, so the
 * views' event listeners are in place) and the event stream is subscribed, so nothing the host
 * sends from then on (a drop) is missed. Used once, by the root.
 */
export function usePageReady(): void {
  useEffect(() => {
    void openEvents()
      .then(() => invoke('page_ready'))
      .catch(() => {
        // Only the host's log line depends on it; the page works the same without.
      });
  }, []);
}
