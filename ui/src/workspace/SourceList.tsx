import { File, X } from 'lucide-preact';
import type { Source } from '../bridge/commands';
import './SourceList.css';

interface Props {
  sources: Source[];
  onRelease: (source: Source) => void;
}

export function SourceList({ sources, onRelease }: Props) {
  if (!sources.length) {
    return <p class="source-list-empty">No files yet.</p>;
  }
  return (
    <ul class="source-list" aria-label="Source files">
      {sources.map((source) => (
        <li key={source.token} class="source-list-row">
          <File size={18} class="source-list-icon" aria-hidden="true" />
          <div class="source-list-text">
            <span class="source-list-name">{source.name}</span>
            <code class="source-list-token">{source.token}</code>
          </div>
          <button
            type="button"
            class="source-list-release"
            aria-label={`Release ${source.name}`}
            title="Release"
            onClick={() => onRelease(source)}
          >
            <X size={16} aria-hidden="true" />
          </button>
        </li>
      ))}
    </ul>
  );
}
