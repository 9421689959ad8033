// The workspace as the host pushes it: the payload of the event "zezido-workspace" (and the
// answer of workspace_open). The host's workspace strand owns the state; the page only renders
// the latest snapshot it has seen. Field names are the workspace's own; media are opaque ids that
// the page loads from /media/<id> (mediaAddress), never bytes.

export type { Source } from '../bridge/commands';

export type ItemKind = 'video' | 'audio' | 'image';

export type ItemStatus = 'Ready' | 'Queued' | 'Exporting' | 'Complete' | 'Failed' | 'Cancelled';

export type OutputFormat =
  | 'mp4'
  | 'webm'
  | 'gif'
  | 'png'
  | 'jpg'
  | 'webp'
  | 'avif'
  | 'ico'
  | 'mp3'
  | 'wav'
  | 'm4a'
  | 'ogg';

/** A temporary handle on bytes the host holds: load it from mediaAddress(handle). */
export interface MediaHandle {
  id: string;
  mimeType: string;
}

export function mediaAddress(handle: MediaHandle): string {
  return `/media/${encodeURIComponent(handle.id)}`;
}

export interface OutputBackground {
  color: string; // #rrggbb
  transparent: boolean;
}

export interface ColorEdit {
  mode: 'none' | 'transparent' | 'replace';
  source: string;
  replacement: string;
  tolerance: number;
  feather: number;
}

/** What an item's output will be. Every field but `format` may be absent. */
export interface ConversionSettings {
  format: OutputFormat;
  start?: number;
  end?: number;
  mute?: boolean;
  resizeMode?: 'original' | 'width' | 'height' | 'both';
  width?: number;
  height?: number;
  fit?: 'contain' | 'cover' | 'fill';
  preventUpscale?: boolean;
  aspectLocked?: boolean;
  aspectRatio?: number;
  quality?: number;
  webpLossless?: boolean;
  videoBitrateMode?: 'original' | 'quality' | 'custom';
  videoBitrate?: number;
  audioPreset?: 'original' | 'small' | 'balanced' | 'high' | 'custom';
  audioBitrate?: number;
  audioSampleRate?: number;
  audioChannels?: number;
  gifFps?: number;
  gifColors?: number;
  gifDither?: boolean;
  gifLoop?: 'forever' | 'once' | 'repeat';
  gifRepeat?: number;
  gifZoom?: number;
  outputBackground?: OutputBackground;
  colorEdit?: ColorEdit;
  imageMode?: 'single' | 'sequence';
  framePosition?: 'preview' | 'time' | 'number';
  frameTime?: number;
  frameNumber?: number;
  sequenceFps?: number;
  iconSizes?: number[];
  iconFit?: 'contain' | 'cover';
  layers?: Record<string, unknown>[];
}

/**
 * A change to settings: the fields given are written over the item's settings; a field given as
 * null is made absent.
 */
export type SettingsPatch = {
  [F in keyof ConversionSettings]?: ConversionSettings[F] | null;
};

/** A low/high byte range and the text that says how it was obtained. */
export interface SizeEstimate {
  low: number;
  high: number;
  method: string;
}

/** The last successful output: a playable handle on the output bytes and their count. */
export interface ItemResult {
  url: MediaHandle | null;
  mimeType: string;
  bytes: number;
  duration?: number;
}

/** One queued source file. */
export interface WorkspaceItem {
  id: string;
  /** The host's token for a file opened through the host (for host commands such as reveal). */
  sourceToken?: string;
  name: string;
  /** The source bytes' description; the bytes stay in the host. */
  file: { name: string; mimeType: string; size: number };
  videoFormatNotice?: string;
  kind: ItemKind;
  inputFormat?: string;
  cursor: number;
  audioBitrate?: number;
  videoBitrate?: number;
  frameRate?: number;
  audioRate?: number;
  audioChannels?: number;
  duration: number;
  width: number;
  height: number;
  audio: boolean;
  preview: MediaHandle | null;
  thumbnail: MediaHandle | null;
  settings: ConversionSettings;
  status: ItemStatus;
  /** 0 to 1. */
  progress: number;
  result: ItemResult | null;
  /** The printed error ("Error: …"), or a host message as it came. */
  error?: string;
  estimate?: SizeEstimate;
  sequenceSeconds?: number;
}

export interface PendingDeletion {
  id: string;
  name: string;
  /** Time left until the deletion is final, when the snapshot was made. */
  remainingMs: number;
  /** False once the notice was dismissed (the deletion stays undoable until its deadline). */
  noticeShown: boolean;
}

export interface ActivityEntry {
  id: number;
  time: string;
  place: string;
  detail: string;
}

export interface ResizeConfig {
  mode: string;
  width?: number;
  height?: number;
  aspectRatio?: number;
}

export interface WorkspaceState {
  items: WorkspaceItem[];
  selected: string[];
  editing: string | null;
  batchSession: boolean;
  tab: string;
  showFiles: boolean;
  managingBatch: boolean;
  addPanelOpen: boolean;
  /** The message when the add panel opened (the panel shows only a message that differs). */
  addPanelBaseline: string;
  saveDocked: boolean;
  naming: { template: string; overrides: Record<string, string> };
  sequence: { seconds: number; background: string; transparent: boolean; fps: number };
  joinSelected: boolean;
  joinVideoFormat: OutputFormat | null;
  individualSlides: boolean;
  joinedTrim: { start: number; end?: number };
  joinedGif: {
    gifFps?: number;
    gifColors?: number;
    gifLoop?: 'forever' | 'once' | 'repeat';
    gifRepeat?: number;
  };
  joinedBackground: OutputBackground | null;
  joinedVideoResize: ResizeConfig | null;
  joinedGifResize: ResizeConfig | null;
  joinedAspectLocked: boolean;
  batchLayers: Record<string, unknown>[];
  combined: WorkspaceItem | null;
  fileAssistDrafts: Record<string, string>;
  batchAssistDraft: { prompt: string; ids: string[] };
  savedPanels: Record<string, unknown>;
  activity: ActivityEntry[];
  /** The place of the step now running ("On device" when idle). */
  active: string;
  logOpen: boolean;
  exporting: boolean;
  saving: boolean;
  cancelRequested: boolean;
  busy: boolean;
  /** The workspace notice; several lines are joined with line breaks. */
  message: string;
  /** Oldest first: the last one is the most recent. */
  pendingDeletions: PendingDeletion[];
  editedPreview: { sourceItemId: string; output: MediaHandle | null } | null;
  drag: string | null;
}

/**
 * What the workspace accepts now, one flag per kind of operation: false exactly when the
 * workspace would refuse it (or its views rest that control while exporting). The page's enabled
 * checks read these and keep no rule of their own.
 */
export interface WorkspaceEnabled {
  addFiles: boolean;
  editItem: boolean;
  backToBatch: boolean;
  toggleSelected: boolean;
  selectAllOrNone: boolean;
  openFiles: boolean;
  moveItem: boolean;
  removeItem: boolean;
  undoDeletion: boolean;
  changeSettings: boolean;
  rename: boolean;
  cancelExport: boolean;
  saveCompleted: boolean;
  saveCombined: boolean;
  /** An export run of one item. */
  exportItem: boolean;
  /** "Save completed exports…": the combined output in its modes, else the completed exports. */
  saveExports: boolean;
  /** The queue row's actions button. */
  rowActions: boolean;
  /** The preview position may move (not while exporting). */
  previewPosition: boolean;
}

/** Values the workspace derives from its state when a snapshot is built. Items are named by id. */
export interface WorkspaceDerived {
  selectedItems: string[];
  batchEditor: boolean;
  currentItem: string | null;
  targetItems: string[];
  /** '' when the target items' formats differ. */
  commonFormat: OutputFormat | '';
  panelSettings: ConversionSettings | null;
  imageBatch: boolean;
  combineImagesMode: boolean;
  /** The join or combine-images mode: exporting and saving act on the one combined output. */
  combinedOutputMode: boolean;
  byteBudget: number;
  bytesInUse: number;
  bytesAvailable: number;
  capabilities: { aac: boolean; opus: boolean };
  savePanel: SavePanel;
  /** The "Export Settings" panel, top to bottom; empty in join mode. */
  settingsPanel: PanelControl[];
  /** The File Editor's tabs for the current item; null without one. */
  editorPanel: EditorPanel | null;
  enabled: WorkspaceEnabled;
  /** How long a deletion stays undoable. */
  undoWindowMs: number;
  /** The Layers section shown now (the current item's, or the Batch Editor's), or null. */
  layersEditor: LayersEditor | null;
  /** The preview panel of the current item (not audio items); null without one. */
  previewPanel: PreviewPanel | null;
  /** The audio preview of the current audio item; null otherwise. */
  audioPreview: AudioPreview | null;
  /** Item id → its comparison row ("Original to output details for <name>"). */
  comparisons: Record<string, ComparisonRows>;
  /** The size comparison over the selected items in the Batch Editor; null otherwise. */
  batchSizeComparison: SizeComparison | null;
}

/** The size comparison box, every text as it is shown. */
export interface SizeComparison {
  scope: string;
  originalLabel: string;
  originalValue: string;
  outputLabel: string;
  outputValue: string;
  summary: string;
}

/** One part of an output cell; changed parts are highlighted with their tooltip. */
export interface ComparisonPart {
  text: string;
  changed: boolean;
  tooltip: string;
}

export interface ComparisonLine {
  source: string;
  arrow: boolean;
  /** Shown joined by " · ". */
  output: ComparisonPart[];
}

export interface ComparisonRows {
  label: string;
  /** "Original" (names not shown). */
  sourceHeading: string;
  /** The file name (names shown). */
  namedHeading: string;
  outputHeading: boolean;
  lines: ComparisonLine[];
}

/** The measured preview on show: its media (served at /media/<id>) and section. */
export interface ShownPreview {
  original: MediaHandle | null;
  output: MediaHandle | null;
  clip: MediaHandle | null;
  start: number | null;
  end: number | null;
  note: string | null;
}

export interface PreviewPlayback {
  trimStart: number;
  trimEnd: number;
  positionMin: number;
  positionMax: number;
  position: number;
  sectionStart: number;
  sectionEnd: number;
  /** "Preview section <start>–<end> s" and its tooltip; null without a section. */
  tip: { label: string; tooltip: string } | null;
  /** "Original playback" without a section. */
  note: string | null;
  /** Added to the note in the side-by-side and slider modes. */
  pairedSuffix: string;
}

export type PreviewMode = 'original' | 'side' | 'slider' | 'output';

export interface PreviewPanel {
  itemId: string;
  visual: boolean;
  image: boolean;
  loading: boolean;
  error: string | null;
  /** The preview on show was made for the item's settings and position as they are. */
  current: boolean;
  stageLabel: string;
  aspectRatio: number;
  emptyText: string;
  format: string;
  audioOutput: boolean;
  imageOutput: boolean;
  gifOutput: boolean;
  outputCaption: string;
  outputLabel: string;
  outputDescription: string;
  outputMissing: string;
  audioCover: { sign: string; title: string; detail: string; hint: string };
  /** The item's own playable source. */
  source: MediaHandle | null;
  shown: ShownPreview | null;
  statusLine: string;
  /** Whether Play is possible, per view mode. */
  playable: Record<PreviewMode, boolean>;
  /** Null for still images. */
  playback: PreviewPlayback | null;
  sizeComparison: SizeComparison;
  zoomNote: string;
  zoomedNote: string;
}

export interface AudioPreview {
  itemId: string;
  heading: string;
  originalLabel: string;
  outputLabel: string;
  source: MediaHandle | null;
  clip: MediaHandle | null;
  start: number | null;
  end: number | null;
  position: number;
  encoding: boolean;
  error: string | null;
  text: string;
  sizeComparison: SizeComparison;
}

/** A choice of a settings panel select (or a File Editor tab). */
export interface PanelOption {
  value: string;
  label: string;
  disabled?: boolean;
}

/**
 * One control of the settings panels, as the host computed it: the page renders it and sends
 * its changes back (workspace_panel_change with the control's id). Which fields are present
 * depends on the kind: selects have options (and groups), numbers and ranges min/max/step,
 * sections and groups their children.
 */
export interface PanelControl {
  id: string;
  kind: 'select' | 'checkbox' | 'number' | 'range' | 'color' | 'button' | 'hint' | 'group' | 'section' | 'slot';
  disabled: boolean;
  /** The visible label (a section's heading or summary, a group's legend). */
  label?: string;
  /** The accessible name. */
  name?: string;
  value?: string | number | boolean;
  options?: PanelOption[];
  groups?: { label: string; options: PanelOption[] }[];
  min?: number;
  max?: number;
  step?: number;
  /** A range's end labels, low then high. */
  ends?: string[];
  text?: string;
  collapsible?: boolean;
  open?: boolean;
  children?: PanelControl[];
}

/** The File Editor's tabs: the list, the one shown, its controls and the item's error. */
export interface EditorPanel {
  tabs: PanelOption[];
  tab: string;
  controls: PanelControl[];
  error: string | null;
}

/** A control's new value: a select's value, a number, a check box, a colour; null for an emptied field. */
export type PanelValue = string | number | boolean | null;

/** What the host does when a saved name exists in the chosen folder. */
export type ConflictPolicy = 'keep-both' | 'skip';

/** Downloads, or the folder the host opened for writing (label: its full path, for display). */
export type Destination = { kind: 'download' } | { kind: 'desktop'; token: string; label: string };

/** The "Export destination" dialog while it is open: the pending choice and its error. */
export interface DestinationDialog {
  title: string;
  sourceLine: string;
  /** The id of the button that opened it (focus returns there). */
  opener: string;
  groupLabel: string;
  downloadPressed: boolean;
  chooseFolderLabel: string;
  folderPressed: boolean;
  /** The pending folder's label; null unless a folder is pending. */
  folderLabel: string | null;
  conflictLabel: string;
  conflict: ConflictPolicy;
  conflictOptions: { value: ConflictPolicy; label: string }[];
  error: string | null;
}

/** The destination line ("Destination:" and its button), shown only when a folder may be chosen. */
export interface DestinationControl {
  shown: boolean;
  folderChosen: boolean;
  downloadLabel: string;
  buttonText: string;
  ariaLabel: string;
  disabled: boolean;
  saving: boolean;
  chosen: Destination;
  conflict: ConflictPolicy;
  dialog: DestinationDialog | null;
}

/** A download the page starts once: an <a download> on the address, for each new sequence. */
export interface DownloadOffer {
  sequence: number;
  mediaId: string;
  address: string;
  name: string;
  mimeType: string;
}

/** The save panel's values: its heading, the action row and the destination control. */
export interface SavePanel {
  heading: string;
  exportLabel: string;
  exportEnabled: boolean;
  /** Enabled and not yet pointed at or pressed ("unnoticed"). */
  exportHighlighted: boolean;
  cancelShown: boolean;
  saveCompleted: { shown: boolean; enabled: boolean; label: string };
  docked: boolean;
  destination: DestinationControl;
  targetCount: number;
  /** Item id → the output file name planned for it. */
  plannedNames: Record<string, string>;
  downloads: DownloadOffer[];
  joinProgress: number;
  lastCombinedSize: { joinedKey: string; bytes: number } | null;
}

/** The filename dialog's two modes: this item's own name, or the batch filename pattern. */
export type NamingMode = 'item' | 'pattern';

/** The filename dialog's live preview: the name the text would give, or null when none. */
export interface OutputNamePreview {
  name: string | null;
}

/** One kind of layer the Layers section can add. */
export interface LayerAddButton {
  kind: LayerKind;
  label: string;
  /** The file picker's accepted types; '' for text layers (no file). */
  accept: string;
  disabled: boolean;
}

export type LayerKind = 'text' | 'image' | 'audio' | 'subtitles';

/** A layer record as the settings hold it (files are named by `fileId`, never carried). */
export interface LayerRecord {
  id?: string;
  kind: LayerKind;
  name?: string;
  enabled?: boolean;
  start?: number;
  end?: number;
  x?: number;
  y?: number;
  opacity?: number;
  anchor?: string;
  padding?: number;
  text?: string;
  size?: number;
  color?: string;
  shadow?: boolean;
  outline?: boolean;
  memeCaption?: boolean;
  cues?: { start: number; end: number; text: string }[];
  fileId?: string;
  width?: number;
  gain?: number;
  offset?: number;
  mode?: string;
}

/** One row of the Layers section, with the texts the host computed for it. */
export interface LayerRow {
  id: string;
  kind: LayerKind;
  title: string;
  enabled: boolean;
  trimTitle: string;
  audioTitle?: string;
  positionTitle?: string;
  appearanceTitle?: string;
  cuesNote?: string;
  layer: LayerRecord;
}

/** The Layers section of the File Editor ("file") or of the Batch Editor ("batch"). */
export interface LayersEditor {
  scope: 'file' | 'batch';
  scopeText: string;
  mediaKind: 'video' | 'image' | 'audio';
  visual: boolean;
  audio: boolean;
  /** Whether the per-layer Trim section is offered. */
  trim: boolean;
  duration: number;
  disabled: boolean;
  add: LayerAddButton[];
  layers: LayerRow[];
}

/** The answer of workspace_add_layer: the new layer's id. */
export interface AddedLayer {
  id: string;
}

/** The payload of "zezido-workspace". `version` only grows within one page load. */
export interface WorkspaceSnapshot {
  version: number;
  state: WorkspaceState;
  derived: WorkspaceDerived;
}

/** The event that carries WorkspaceSnapshot payloads. */
export const workspaceEvent = 'zezido-workspace';
