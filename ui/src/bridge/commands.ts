import type { WorkspaceSnapshot } from '../state/snapshot';

// Types of the host commands the page calls and of the events the host pushes. They mirror the
// command table in host/bridge/commands.*: tests/e2e/bridge_contract_test.cpp fails when the two
// drift apart (names, argument names and types, byte results).

/** One registered source file: an opaque token and the file's display name. */
export interface Source {
  token: string;
  name: string;
}

/**
 * Every command called with a JSON object of named arguments: the arguments and the answer.
 * Commands that take raw bytes (upload_source_file) have their own functions in client.ts.
 */
export interface Commands {
  pick_source_files: { args: Record<string, never>; result: Source[] };
  read_source_file: { args: { token: string }; result: ArrayBuffer };
  reveal_source_file: { args: { token: string }; result: null };
  release_source_file: { args: { token: string }; result: null };
  page_ready: { args: Record<string, never>; result: null };
}

export type CommandName = keyof Commands;

/** Every event: its payload. */
export interface Events {
  'zezido-source-drop': Source[];
  'zezido-workspace': WorkspaceSnapshot;
}

export type EventName = keyof Events;
