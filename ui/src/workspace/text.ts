import type { ItemKind, WorkspaceItem } from '../state/snapshot';

// The texts the workspace views compose from item facts. Pure functions, no view state.

/** Minutes, a colon, seconds with one decimal padded to four characters: 65 s reads "1:05.0". */
export function clockTime(seconds: number): string {
  const tenths = Math.floor(Math.max(0, seconds) * 10 + 0.5); // round half up
  const minutes = Math.floor(tenths / 600);
  const rest = (tenths % 600) / 10;
  return `${minutes}:${rest.toFixed(1).padStart(4, '0')}`;
}

const kindWord: Record<ItemKind, string> = { video: 'Video ', audio: 'Audio ', image: 'Image ' };

/** The queue heading: "3 Video Files" when all items share a kind, else "2 Files"; "1 File". */
export function queueHeading(items: readonly Pick<WorkspaceItem, 'kind'>[]): string {
  const first = items[0]?.kind;
  const shared = first && items.every((item) => item.kind === first) ? kindWord[first] : '';
  return `${items.length} ${shared}${items.length === 1 ? 'File' : 'Files'}`;
}

/** A progress fraction as a whole percentage (half up). */
export function percent(progress: number): number {
  return Math.floor(Math.min(1, Math.max(0, progress)) * 100 + 0.5);
}

/** "<error or status>", with " <percent>%" while exporting. */
function statusText(item: WorkspaceItem): string {
  const base = item.error ?? item.status;
  return item.status === 'Exporting' ? `${base} ${percent(item.progress)}%` : base;
}

export interface StatusLine {
  text: string;
  isError: boolean;
}

/** A queue row's status line, or null when the row shows none (ready, selected, no error). */
export function rowStatus(item: WorkspaceItem, selected: boolean): StatusLine | null {
  if (!selected) return { text: 'Not selected', isError: false };
  if (item.error === undefined && item.status === 'Ready') return null;
  return { text: statusText(item), isError: item.error !== undefined };
}

/** The file panel's status line, or null for a ready item without an error. */
export function fileStatus(item: WorkspaceItem): StatusLine | null {
  if (item.error === undefined && item.status === 'Ready') return null;
  return { text: statusText(item), isError: item.error !== undefined };
}

/** The collapsed queue's detail after a name: "MP4 · 0:05.0 · Disabled". */
export function summaryDetails(item: WorkspaceItem, selected: boolean): string {
  let text = item.inputFormat || item.kind;
  if (item.duration > 0) text += ` · ${clockTime(item.duration)}`;
  if (!selected) text += ' · Disabled';
  return text;
}

/** What the Your files dialog shows beside a name: "Image", or the duration. */
export function fileDetail(item: WorkspaceItem): string {
  return item.kind === 'image' ? 'Image' : clockTime(item.duration);
}

/**
 * The notice under the workspace: the workspace's message, then the page's own notice (why its
 * last call failed) unless the message already says it. A refused command answers its reason as
 * its error and the workspace shows the same reason as its message; the page shows it once.
 */
export function shownNotice(message: string, pageNotice: string): string {
  const lines = message ? message.split('\n') : [];
  if (pageNotice && !lines.includes(pageNotice)) lines.push(pageNotice);
  return lines.join('\n');
}

/**
 * The page's notice once the workspace's message changes from `before` to `after`: a reason the
 * workspace was showing goes when its message moves on (the refused export's reason, once that
 * export's summary replaces it); any other notice stays.
 */
export function noticeAfterMessage(pageNotice: string, before: string, after: string): string {
  const shownBefore = before.split('\n').includes(pageNotice);
  const shownAfter = after.split('\n').includes(pageNotice);
  return pageNotice && shownBefore && !shownAfter ? '' : pageNotice;
}
