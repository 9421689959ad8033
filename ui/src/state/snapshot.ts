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
  /** The joined and combined outputs of the Batch Editor; null outside it. */
  joined: JoinedView | null;
  /** The "Ask Zezido AI" panel of the current scope; null when none is shown. */
  assistant: AssistantPanelView | null;
  /** The "Processing log" section. */
  processingLog: ProcessingLogView;
}

/** A choice of the joined "Output type" select. */
export interface JoinedFormatOption {
  value: OutputFormat;
  /** "Animated GIF · no audio", "MP4 video", "WAV audio", ... */
  label: string;
}

/** The one output that stands for a joined or combined export. */
export interface JoinedRecord {
  /** "joined-output" or "combined-output". */
  id: string;
  /** "Joined animation", "Joined video", "Joined audio" or "Combined images". */
  name: string;
  kind: ItemKind;
  format: OutputFormat;
  /** The joined window's length, seconds. */
  duration: number;
  width: number;
  height: number;
  audio: boolean;
  /** "<FORMAT> · <m:ss.s> · <n> clips". */
  summary: string;
}

/** One selected file on the joined timeline, [start, end) seconds. */
export interface JoinedSegment {
  id: string;
  name: string;
  kind: ItemKind;
  start: number;
  end: number;
  thumbnail: MediaHandle | null;
}

/** The size box of the joined preview panel. */
export interface JoinedSizeBox {
  state: 'known' | 'estimated' | 'unavailable';
  /** "Total export size" when known, else "Estimated total export size". */
  label: string;
  /** The size ("≈ " in front when estimated) or "Unavailable". */
  value: string;
  bytes: number | null;
}

/** The audio comparison of a joined audio output (the whole original and output sequences). */
export interface JoinedAudioComparison {
  /** Prepared for the joined output as it is now: the two sequences can be played. */
  prepared: boolean;
  original: MediaHandle | null;
  output: MediaHandle | null;
  preparing: boolean;
  /** 0-1 while preparing ("Preparing audio preview"). */
  progress: number;
  error: string | null;
  /** "Compare the complete original and output audio sequences." */
  text: string;
  /** "Generate audio preview", or "Retry audio preview" after a failure. */
  buttonLabel: string;
  buttonEnabled: boolean;
}

/** One presets entry of a dimension row. `value` is the number the entry applies. */
export interface DimensionPreset {
  value: number;
  label: string;
  disabled: boolean;
}

/** "Width · px" or "Height · px" of the dimension control. */
export interface DimensionRow {
  side: 'width' | 'height';
  label: string;
  /** "Joined output width" / "Joined output height". */
  name: string;
  value: number;
  min: number;
  max: number;
  step: number;
  recommended: number;
  /** "Width presets" / "Height presets": the picker's title, accessible name and tooltip. */
  presetsTitle: string;
  presets: DimensionPreset[];
}

/**
 * The joined output's dimension control, computed by the host. Changes go back raw:
 * workspace_set_joined_resize_method {mode}, workspace_set_joined_dimension {side, value} (a typed
 * value or a preset's value), workspace_toggle_joined_aspect_lock.
 */
export interface DimensionControl {
  /** 'auto' (Automatic canvas), 'fit', 'fill', 'height', 'width', 'stretch'. */
  method: string;
  methodLabel: string;
  methodOptions: PanelOption[];
  width: DimensionRow;
  height: DimensionRow;
  gif: boolean;
  locked: boolean;
  lock: { name: string; tooltip: string; pressed: boolean };
  /** "Output canvas · <w> × <h> px", or null when there is a frame error. */
  hint: string | null;
  error: string | null;
  disabled: boolean;
}

/** A still image's duration button in a queue row or the File Editor. */
export interface ImageDurationButton {
  /** "<s.ss> s". */
  label: string;
  /** "Edit image duration". */
  tooltip: string;
  /** "Change image duration for <name>: <seconds> second(s)". */
  name: string;
  disabled: boolean;
  dialog: ImageDurationDialog;
}

/** The "Image duration" dialog of one image: save with workspace_save_image_duration. */
export interface ImageDurationDialog {
  title: string;
  /** The file name (the dialog's source line). */
  source: string;
  fieldLabel: string;
  /** "Image duration for <name>". */
  fieldName: string;
  value: number;
  min: number;
  max: number;
  step: number;
  checkboxLabel: string;
  note: string;
  /** "Use default (<d.dd> s)" when the image has its own duration, else null. */
  useDefaultLabel: string | null;
}

/** Per queue row of a selected file while an output record exists. */
export interface JoinedRowDetails {
  /** Seconds of the file inside the joined window. */
  seconds: number;
  /** Its share of the estimated total, when known. */
  bytes: number | null;
  /** "Stereo audio", "No audio", "Black screen", joined by " · "; '' for none. */
  sound: string;
}

/** The joined preview panel's tabs ("Joined editing tools"). */
export interface JoinedTabs {
  options: PanelOption[];
  /** The effective tab. */
  tab: 'Resize' | 'Trim' | 'Background';
  /** "Joined preview resize", "Joined background" or "Joined trim". */
  regionName: string;
}

export interface JoinedView {
  /** Joining is offered: 'video' or 'audio'; null when not. */
  batchMediaKind: 'video' | 'audio' | null;
  joinMode: boolean;
  combineImagesMode: boolean;
  /** Join or combine-images mode. */
  modeActive: boolean;
  /** Exporting or busy: every joined control rests. */
  disabled: boolean;
  /** The joined format (join mode) or the common format; '' without one. */
  effectiveFormat: OutputFormat | '';
  joinedFormat: OutputFormat;
  allowedFormats: JoinedFormatOption[];
  /** "<n> files in queue order · <m:ss.s>". */
  queueLine: string;
  /** The output type block's hints, in order. */
  hints: string[];
  limitSeconds: number;
  tooLong: boolean;
  /** "Shorten the clips before exporting. Joined output is limited to <limit> seconds." */
  limitMessage: string | null;
  record: JoinedRecord | null;
  segments: JoinedSegment[];
  total: number;
  window: { start: number; end: number };
  frame: { width: number; height: number; fit: string } | null;
  frameError: string | null;
  background: { color: string; transparent: boolean };
  backgroundMatters: boolean;
  transparencyAllowed: boolean;
  sizeBox: JoinedSizeBox;
  joinProgress: number;
  /** The combined GIF is made through the slideshow encoder (three stills, no layers, no trim). */
  legacyPath: boolean;
  audioComparison: JoinedAudioComparison | null;
  /** The joined preview position, seconds on the joined timeline. */
  previewPosition: number;
  /** The preview panel on the joined preview item (video-kind records); null otherwise. */
  previewPanel: PreviewPanel | null;
  /** "Adjust the output dimensions to preview the sequence." while a frame error exists. */
  previewBlockedText: string | null;
  tabs: JoinedTabs;
  dimension: DimensionControl | null;
  /** The default image duration ("Image default duration (seconds)"). */
  defaultDuration: number;
  /** Item id → its duration button (images that show one). */
  durationButtons: Record<string, ImageDurationButton>;
  /** Item id → its joined details (selected files while a record exists). */
  rows: Record<string, JoinedRowDetails>;
}

/** The assistant's composer: its text, labels and hints as they are shown. */
export interface AssistantComposer {
  text: string;
  label: string;
  placeholder: string;
  maxLength: number;
  disabled: boolean;
  sendDisabled: boolean;
  keysHint: string;
  touchKeysHint: string;
  uploadsHint: string;
  editing: boolean;
  deleteDisabled: boolean;
}

export interface AssistantHistoryEntry {
  summary: string;
  request: string;
  editable: boolean;
  editing: boolean;
  disabled: boolean;
}

export interface AssistantApplied {
  label: string;
  title: string;
  /** `name` (bold, with " ·") only in batch mode. */
  lines: { name: string | null; text: string }[];
}

export interface AssistantPremium {
  title: string;
  reason: string;
  names: string;
  status: { alert: boolean; lines: string[] };
  cancelDisabled: boolean;
  confirmLabel: string;
  confirmDisabled: boolean;
}

export interface AssistantPreviews {
  choiceLabel: string;
  choices: { value: number; label: string; fileName: string; id: string }[];
  shown: number;
  batch: boolean;
  keepLabel: string;
  keepDisabled: boolean;
  discardLabel: string;
  discardDisabled: boolean;
}

export interface AssistantPanelView {
  heading: string;
  owner: string;
  batch: boolean;
  toggle: boolean;
  toggleDisabled: boolean;
  collapsed: boolean;
  /** "<n> other media excluded", or null. */
  excluded: string | null;
  collapsedSummary: string;
  history: AssistantHistoryEntry[];
  editingIndex: number | null;
  focusEntry: number | null;
  composer: AssistantComposer;
  composerShown: boolean;
  locked: boolean;
  running: boolean;
  stop: { label: string; disabled: boolean } | null;
  progress: string;
  applied: AssistantApplied | null;
  premium: AssistantPremium | null;
  previews: AssistantPreviews | null;
  problems: { title: string; lines: string[] } | null;
  message: string;
}

export interface ProcessingLogEntry {
  id: number;
  time: string;
  place: string;
  detail: string;
  /** An "AI API" entry (styled apart). */
  api: boolean;
}

export interface ProcessingLogView {
  title: string;
  /** "(<n>)", or '' without entries. */
  count: string;
  open: boolean;
  active: string;
  entries: ProcessingLogEntry[];
  emptyText: string;
  shown: boolean;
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
 * sections and groups their children. A radio group has label, options, value and note; a help
 * button has name, tooltip and text (opened and closed by the page); an alert has text; a
 * progress bar has label and value (0-1).
 */
export interface PanelControl {
  id: string;
  kind:
    | 'select'
    | 'checkbox'
    | 'number'
    | 'range'
    | 'color'
    | 'button'
    | 'hint'
    | 'group'
    | 'section'
    | 'slot'
    | 'radio'
    | 'help'
    | 'alert'
    | 'progress';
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
  /** A radio group's note (also its description). */
  note?: string;
  /** A help button's tooltip (its text); the page opens and closes the text under it. */
  tooltip?: string;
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

/** The guided scenarios and sample files as the host's catalogue lists them (catalogue order). */
export interface Catalogue {
  scenarios: { id: string; title: string; media: 'images' | 'video' | 'audio' | 'mixed'; features: string[] }[];
  featured: string[];
  sourcesLine: string;
  sampleGroups: { group: string; samples: { id: string; label: string }[] }[];
}

/**
 * workspace_context_strip's answer: the trim timeline's source context for one window of an item,
 * eight real frames as one JPEG (served at `image`) or 128 decoded audio peaks from 0 to 1.
 */
export type ContextStrip =
  | { kind: 'thumbnails'; image: string; start: number; end: number }
  | { kind: 'waveform'; peaks: number[]; start: number; end: number; sampled: boolean };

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
