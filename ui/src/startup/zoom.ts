import { insideHost } from '../bridge/client';
import './zoom.css';

// Page zoom makes no sense in a desktop window (or on a touch screen showing the workspace): every
// gesture, wheel and key that would zoom the page is cancelled before the browser acts on it.

const zoomKeys = new Set(['+', '=', '-', '0']);

function cancel(event: Event): void {
  event.preventDefault();
}

export function suppressZoom(): void {
  if (!insideHost() && !window.matchMedia('(pointer: coarse)').matches) return;
  document.documentElement.classList.add('zezido-window');
  // Safari-style pinch events; other engines never send them.
  document.addEventListener('gesturestart', cancel, { passive: false });
  document.addEventListener('gesturechange', cancel, { passive: false });
  window.addEventListener(
    'wheel',
    (event) => {
      if (event.ctrlKey) event.preventDefault();
    },
    { passive: false },
  );
  window.addEventListener(
    'touchmove',
    (event) => {
      if (event.touches.length > 1) event.preventDefault();
    },
    { passive: false },
  );
  window.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && zoomKeys.has(event.key)) event.preventDefault();
  });
}

/** Inside the host there is no web view context menu; the workspace opens its own menus. */
export function suppressContextMenu(): void {
  if (!insideHost()) return;
  window.addEventListener('contextmenu', cancel, { capture: true });
}
