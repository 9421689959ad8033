import { X } from 'lucide-preact';
import './CodecLab.css';

/**
 * Leaves the lab. The lab opens in a window (inside the host) or a tab (in a browser) of its own,
 * beside the workspace, so closing it is the way back. A browser refuses to close a tab that has
 * its own history (the lab was reached by navigating in it); then the tab goes to the workspace.
 */
function closeLab(): void {
  window.close();
  window.setTimeout(() => {
    if (!window.closed) window.location.assign('/');
  }, 300);
}

/** The codec lab's container and header; its panels build on the engine's probe and converters. */
export function CodecLab() {
  return (
    <div class="codec-lab">
      <header class="codec-lab-header">
        <span class="codec-lab-mark" aria-hidden="true">
          V
        </span>
        <div>
          <h1>
            Zezido <span class="codec-lab-subtitle">Codec Lab</span>
          </h1>
          <p>A fresh start for media conversion.</p>
        </div>
        <span class="codec-lab-badge">LOCAL PROCESSING</span>
        <button type="button" class="codec-lab-close" title="Close the codec lab" onClick={closeLab}>
          <X size={16} aria-hidden="true" />
          Close
        </button>
      </header>
    </div>
  );
}
