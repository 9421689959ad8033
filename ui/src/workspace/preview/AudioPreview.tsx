import { useEffect, useRef } from 'preact/hooks';
import { mediaAddress, type AudioPreview as AudioPreviewData } from '../../state/snapshot';
import { SizeComparison } from './SizeComparison';
import './preview.css';

/** "Listen before exporting": the original and the encoded section, one playing at a time. */
export function AudioPreview({ preview }: { preview: AudioPreviewData }) {
  const original = useRef<HTMLAudioElement>(null);
  const output = useRef<HTMLAudioElement>(null);

  // Starting one player pauses the other.
  const pauseOther = (other: HTMLAudioElement | null) => () => {
    if (other && !other.paused) other.pause();
  };
  // Once loaded, the source jumps to the position and the output to the position within its section.
  useEffect(() => {
    const player = original.current;
    if (!player) return;
    const seek = () => {
      player.currentTime = preview.position;
    };
    if (player.readyState >= 1) seek();
    player.addEventListener('loadedmetadata', seek);
    return () => player.removeEventListener('loadedmetadata', seek);
  }, [preview.source?.id, preview.position]);
  useEffect(() => {
    const player = output.current;
    if (!player) return;
    const seek = () => {
      player.currentTime = Math.max(0, preview.position - (preview.start ?? 0));
    };
    if (player.readyState >= 1) seek();
    player.addEventListener('loadedmetadata', seek);
    return () => player.removeEventListener('loadedmetadata', seek);
  }, [preview.clip?.id, preview.position, preview.start]);

  return (
    <section class="audio-preview" aria-label={preview.heading}>
      <h3>{preview.heading}</h3>
      <div class="audio-players">
        <label class="audio-player">
          <span>{preview.originalLabel}</span>
          <audio
            ref={original}
            controls
            preload="metadata"
            aria-label="Original audio"
            src={preview.source ? mediaAddress(preview.source) : undefined}
            onPlay={pauseOther(output.current)}
          />
        </label>
        <label class="audio-player">
          <span>{preview.outputLabel}</span>
          <audio
            ref={output}
            controls
            preload="auto"
            aria-label="Output audio"
            src={preview.clip ? mediaAddress(preview.clip) : undefined}
            onPlay={pauseOther(original.current)}
          />
        </label>
      </div>
      <p class="audio-preview-text">{preview.text}</p>
      {preview.error && (
        <p class="preview-alert" role="alert">
          {preview.error}
        </p>
      )}
      <SizeComparison box={preview.sizeComparison} />
    </section>
  );
}
