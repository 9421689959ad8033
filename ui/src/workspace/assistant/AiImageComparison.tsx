import { mediaAddress, type WorkspaceSnapshot } from '../../state/snapshot';
import './assistant.css';

/** "AI image comparison": the source beside the edited preview chosen in the assistant panel. */
export function AiImageComparison({ snapshot }: { snapshot: WorkspaceSnapshot }) {
  const shown = snapshot.state.editedPreview;
  if (!shown || !shown.output) return null;
  const source = snapshot.state.items.find((item) => item.id === shown.sourceItemId);
  return (
    <section class="ai-image-comparison" aria-label="AI image comparison">
      <figure>
        {source?.preview && <img src={mediaAddress(source.preview)} alt={`Original ${source.name}`} />}
        <figcaption>Original</figcaption>
      </figure>
      <figure>
        <img src={mediaAddress(shown.output)} alt="Edited preview" />
        <figcaption>Edited preview</figcaption>
      </figure>
    </section>
  );
}
