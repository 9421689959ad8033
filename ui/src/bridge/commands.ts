import type { WorkspaceSnapshot } from '../state/snapshot';
import type { HostCommands } from './contract.gen';

// Types of the host commands the page calls and of the events the host pushes. The commands are
// generated from the host's command table (contract.gen.ts); the records they name are here.

/** One registered source file: an opaque token and the file's display name. */
export interface Source {
  token: string;
  name: string;
}

/** The export folder the host opened for writing: its token and its full path, for display. */
export interface ExportSelection {
  token: string;
  label: string;
}

/**
 * Every host command called with a JSON object of named arguments: the arguments and the answer.
 * Commands that take raw bytes (upload_source_file) have their own functions in client.ts.
 */
export type Commands = HostCommands;

export type CommandName = keyof Commands;

/** Every event: its payload. */
export interface Events {
  'zezido-source-drop': Source[];
  'zezido-workspace': WorkspaceSnapshot;
}

export type EventName = keyof Events;
