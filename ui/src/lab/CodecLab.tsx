import './CodecLab.css';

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
      </header>
    </div>
  );
}
