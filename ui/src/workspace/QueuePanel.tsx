import { ChevronDown, ChevronRight, Film, Image as ImageIcon, Music, Pencil, Plus } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { actions, run } from '../state/actions';
import { mediaAddress, type ItemKind, type WorkspaceItem, type WorkspaceSnapshot } from '../state/snapshot';
import { updatePageState } from '../state/store';
import { OutputFilenameButton } from './OutputFilename';
import { queueHeading, rowStatus, summaryDetails } from './text';
import { useActionContext } from './useActions';
import './QueuePanel.css';

const placeholderIcon: Record<ItemKind, typeof Film> = { video: Film, audio: Music, image: ImageIcon };

export function Thumbnail({ item }: { item: WorkspaceItem }) {
  if (item.thumbnail) {
    return <img class="item-thumbnail" src={mediaAddress(item.thumbnail)} alt={`Preview of ${item.name}`} />;
  }
  const Icon = placeholderIcon[item.kind];
  return (
    <span class="item-thumbnail item-thumbnail-placeholder" aria-hidden="true">
      <Icon size={22} strokeWidth={1.75} />
    </span>
  );
}

export function StatusLine({ line }: { line: { text: string; isError: boolean } | null }) {
  if (!line) return null;
  return <p class={line.isError ? 'item-status item-status-error' : 'item-status'}>{line.text}</p>;
}

interface RowProps {
  item: WorkspaceItem;
  selected: boolean;
  exporting: boolean;
}

function QueueRow({ item, selected, exporting }: RowProps) {
  const details = summaryDetails(item, true);
  return (
    <li class={selected ? 'queue-row' : 'queue-row excluded'} data-item-id={item.id}>
      <Thumbnail item={item} />
      <div class="queue-row-text">
        <span class="queue-row-name" title={item.name}>
          {item.name}
        </span>
        <span class="queue-row-details">{details}</span>
        <span class="queue-row-output">
          <OutputFilenameButton item={item} patternEditable />
        </span>
        <StatusLine line={rowStatus(item, selected)} />
      </div>
      <button
        type="button"
        class="ws-icon-button queue-row-edit"
        aria-label="Edit"
        title={`Edit ${item.name}`}
        disabled={exporting}
        onClick={() => run(actions.editItem, { id: item.id })}
      >
        <Pencil size={17} aria-hidden="true" />
      </button>
    </li>
  );
}

/** The Batch Editor's queue: its heading with the add button, then the rows or a summary. */
export function QueuePanel({ snapshot }: { snapshot: WorkspaceSnapshot }) {
  const context = useActionContext();
  const { state, derived } = snapshot;
  const [expanded, setExpanded] = useState(true);
  const addButton = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const selected = new Set(state.selected);
  const joinedSetUp = state.joinSelected || derived.combineImagesMode;

  // Focus requests of the deletion notice: the restored row, or the add button after a dismissal.
  const focus = context.page.focus;
  useEffect(() => {
    if (!focus) return;
    if (focus.kind === 'add-button') {
      addButton.current?.focus();
      updatePageState({ focus: null });
    } else {
      const target = listRef.current?.querySelector<HTMLElement>(
        `[data-item-id="${CSS.escape(focus.id)}"] .queue-row-edit`,
      );
      if (target) {
        target.focus();
        updatePageState({ focus: null });
      }
    }
  }, [focus, snapshot]);

  return (
    <div class="queue-panel">
      <div class="queue-heading">
        <h2>
          <button
            type="button"
            class="queue-disclosure"
            aria-expanded={expanded}
            aria-controls="queue-content"
            onClick={() => setExpanded(!expanded)}
          >
            {expanded ? <ChevronDown size={18} aria-hidden="true" /> : <ChevronRight size={18} aria-hidden="true" />}
            {queueHeading(state.items)}
          </button>
        </h2>
        {joinedSetUp && expanded && (
          <p class="queue-note">Files play in queue order. Drag to reorder.</p>
        )}
        <button
          ref={addButton}
          type="button"
          class="ws-icon-button queue-add"
          aria-label="Add files"
          title="Add files"
          disabled={!actions.chooseFiles.enabled(context)}
          onClick={() => run(actions.chooseFiles, undefined)}
        >
          <Plus size={19} aria-hidden="true" />
        </button>
      </div>
      <div id="queue-content" class="queue-content" ref={listRef}>
        {state.items.length === 0 ? (
          <p class="queue-empty">No files in this batch yet. Use the + button to add some.</p>
        ) : expanded ? (
          <ol class="queue-rows">
            {state.items.map((item) => (
              <QueueRow key={item.id} item={item} selected={selected.has(item.id)} exporting={state.exporting} />
            ))}
          </ol>
        ) : (
          <ul class="queue-summary" aria-label="Files in this batch">
            {state.items.map((item) => (
              <li key={item.id} class={selected.has(item.id) ? undefined : 'excluded'}>
                <span class="queue-summary-name" title={item.name}>
                  {item.name}
                </span>
                <span class="queue-summary-details">{summaryDetails(item, selected.has(item.id))}</span>
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
