import {
  ChevronDown,
  ChevronRight,
  EllipsisVertical,
  Film,
  GripVertical,
  Image as ImageIcon,
  Music,
  Pencil,
  Plus,
} from 'lucide-preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { actionContext, actions, run, type ActionContext } from '../state/actions';
import { closeMenu, openMenu, useMenu } from '../state/menu';
import { mediaAddress, type ItemKind, type WorkspaceItem, type WorkspaceSnapshot } from '../state/snapshot';
import { updatePageState } from '../state/store';
import { rowActionsMenu, rowContextMenu } from './menu/menus';
import { ImageDurationButton } from './joined/ImageDuration';
import { OutputFilenameButton } from './OutputFilename';
import { ComparisonRow } from './preview/ComparisonRow';
import { SizeComparison } from './preview/SizeComparison';
import { useQueueDrag, useReducedMotion, useRowGlide } from './queueDrag';
import { percent, queueHeading, rowStatus, summaryDetails } from './text';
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

/** An exporting item's bar, beside the percentage its status line gives. */
export function ExportProgress({ item }: { item: WorkspaceItem }) {
  if (item.status !== 'Exporting') return null;
  const value = percent(item.progress);
  return (
    <span
      class="item-progress"
      role="progressbar"
      aria-label={`Export progress for ${item.name}`}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={value}
    >
      <span class="item-progress-fill" style={{ width: `${value}%` }} />
    </span>
  );
}

interface RowProps {
  item: WorkspaceItem;
  selected: boolean;
  context: ActionContext;
  dragging: boolean;
  menuOpen: boolean;
  onGripDown: (event: PointerEvent, id: string) => void;
  /** The grip's arrow key is about to move the item: its grip keeps the focus. */
  onGripMove: (id: string) => void;
  /** The rows above and below, for the grip's arrow keys. */
  previous?: string;
  next?: string;
}

/** Presses inside these never count as a double click on the row. */
const rowControls = 'button, input, select, textarea, a[href], label';

function QueueRow(props: RowProps) {
  const { item, selected, context, dragging, menuOpen, onGripDown, onGripMove, previous, next } = props;
  const details = summaryDetails(item, true);
  const exporting = context.snapshot?.state.exporting ?? false;
  const classes = ['queue-row'];
  if (!selected) classes.push('excluded');
  if (dragging) classes.push('dragging');

  const openRowContext = (button: HTMLElement) => {
    const box = button.getBoundingClientRect();
    openMenu({ x: box.left, y: box.bottom, entries: rowContextMenu(item, actionContext()) });
  };

  return (
    <li
      class={classes.join(' ')}
      data-item-id={item.id}
      data-menu-area="row"
      onDblClick={(event) => {
        if ((event.target as Element).closest(rowControls)) return;
        run(actions.editItem, { id: item.id });
      }}
    >
      <button
        type="button"
        class="queue-row-grip"
        aria-label={`Reorder ${item.name}`}
        title="Drag to reorder · arrow keys to move"
        onPointerDown={(event) => onGripDown(event, item.id)}
        onKeyDown={(event) => {
          const target = event.key === 'ArrowUp' ? previous : event.key === 'ArrowDown' ? next : undefined;
          if (event.key !== 'ArrowUp' && event.key !== 'ArrowDown') return;
          event.preventDefault();
          if (!target) return;
          onGripMove(item.id);
          run(actions.moveItem, { id: item.id, targetId: target });
        }}
      >
        <GripVertical size={16} aria-hidden="true" />
      </button>
      <Thumbnail item={item} />
      <div class="queue-row-text">
        <span class="queue-row-name" title={item.name}>
          {item.name}
        </span>
        <span class="queue-row-details">{details}</span>
        {context.snapshot?.derived.comparisons[item.id] ? (
          <ComparisonRow
            rows={context.snapshot.derived.comparisons[item.id]}
            outputName={
              <>
                <OutputFilenameButton item={item} patternEditable />
                <ImageDurationButton id={item.id} />
              </>
            }
          />
        ) : (
          <span class="queue-row-output">
            <OutputFilenameButton item={item} patternEditable />
            <ImageDurationButton id={item.id} />
          </span>
        )}
        <StatusLine line={rowStatus(item, selected)} />
        <ExportProgress item={item} />
      </div>
      <button
        type="button"
        class="ws-icon-button queue-row-edit"
        aria-label="Edit"
        title={`Edit ${item.name}`}
        disabled={exporting}
        onClick={() => run(actions.editItem, { id: item.id })}
        onKeyDown={(event) => {
          if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
            event.preventDefault();
            event.stopPropagation();
            openRowContext(event.currentTarget);
          }
        }}
      >
        <Pencil size={17} aria-hidden="true" />
      </button>
      <button
        type="button"
        class="ws-icon-button queue-row-actions"
        aria-label={`Actions for ${item.name}`}
        title="File actions"
        aria-haspopup="menu"
        aria-expanded={menuOpen}
        disabled={!(context.snapshot?.derived.enabled.rowActions ?? true) || context.page.opening}
        onClick={(event) => {
          if (menuOpen) {
            closeMenu();
            return;
          }
          const button = event.currentTarget;
          const box = button.getBoundingClientRect();
          openMenu({
            x: box.right,
            y: box.bottom + 4,
            entries: rowActionsMenu(item, actionContext()),
            itemId: item.id,
            trigger: button,
          });
        }}
      >
        <EllipsisVertical size={17} aria-hidden="true" />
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
  const menu = useMenu();
  const rowsRef = useRef<HTMLOListElement>(null);
  const { dragging, start } = useQueueDrag(rowsRef);
  const reduced = useReducedMotion();
  const order = state.items.map((item) => item.id).join('\n');
  useRowGlide(rowsRef, order, reduced);

  // A row moved by its grip's arrow keys is moved in the document too, which drops the focus:
  // once the new order is drawn, its grip takes the focus back.
  const gripFocus = useRef<{ id: string; order: string } | null>(null);
  useLayoutEffect(() => {
    const pending = gripFocus.current;
    if (!pending || pending.order === order) return;
    gripFocus.current = null;
    rowsRef.current
      ?.querySelector<HTMLElement>(`[data-item-id="${CSS.escape(pending.id)}"] .queue-row-grip`)
      ?.focus();
  }, [order]);

  // Focus requests of the deletion notice: the restored row, or the add button after a dismissal.
  const focus = context.page.focus;
  useEffect(() => {
    if (!focus) return;
    if (focus.kind === 'add-button') {
      addButton.current?.focus();
      updatePageState({ focus: null });
    } else {
      const target = listRef.current?.querySelector<HTMLElement>(
        `[data-item-id="${CSS.escape(focus.id)}"] .queue-row-actions`,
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
          disabled={!actions.openAddPanel.enabled(context)}
          onClick={() => run(actions.openAddPanel, undefined)}
        >
          <Plus size={19} aria-hidden="true" />
        </button>
      </div>
      <div id="queue-content" class="queue-content" ref={listRef}>
        {state.items.length === 0 ? (
          <p class="queue-empty">No files in this batch yet. Use the + button to add some.</p>
        ) : expanded ? (
          <ol class="queue-rows" ref={rowsRef}>
            {state.items.map((item, index) => (
              <QueueRow
                key={item.id}
                item={item}
                selected={selected.has(item.id)}
                context={context}
                dragging={dragging === item.id}
                menuOpen={menu?.itemId === item.id}
                onGripDown={start}
                onGripMove={(id) => {
                  gripFocus.current = { id, order };
                }}
                previous={state.items[index - 1]?.id}
                next={state.items[index + 1]?.id}
              />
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
        {context.snapshot?.derived.batchSizeComparison && (
          <SizeComparison box={context.snapshot.derived.batchSizeComparison} />
        )}
      </div>
    </div>
  );
}
