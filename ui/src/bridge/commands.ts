// Types of the host commands the page calls and of the events the host pushes. They mirror the
// command table in host/bridge/commands.*; keep both sides in step.

/** One registered source file: an opaque token and the file's display name. */
export interface Source {
  token: string;
  name: string;
}

/** The chosen export folder: an opaque token and the folder's full path, for display only. */
export interface Selection {
  token: string;
  label: string;
}

export type ExportConflict = 'keep-both' | 'replace' | 'skip';

/** Every command: its named arguments and what it answers. */
export interface Commands {
  pick_source_files: { args: Record<string, never>; result: Source[] };
  read_source_file: { args: { token: string }; result: ArrayBuffer };
  reveal_source_file: { args: { token: string }; result: null };
  release_source_file: { args: { token: string }; result: null };
  pick_export_directory: { args: Record<string, never>; result: Selection | null };
  write_export_file: {
    args: { token: string; name: string; bytes: number[]; conflict: ExportConflict };
    result: string | null;
  };
  page_ready: { args: Record<string, never>; result: null };
}

export type CommandName = keyof Commands;

/** Every event: its payload. */
export interface Events {
  'zezido-source-drop': Source[];
}

export type EventName = keyof Events;
