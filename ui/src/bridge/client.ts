import type { LabFile } from '../lab/types';
import type { CommandName, Commands, Source } from './commands';
import type { AddedLayer } from '../state/snapshot';

// Calls into the host over its loopback bridge. A call answers the command's JSON result (raw
// bytes for read_source_file); a failure rejects with an Error whose message is the host's one
// message text, shown as it comes.

interface WireError {
  error?: { kind?: string; message?: string };
}

/** The flag the host sets before any page script runs; false in a plain browser (serve mode). */
export function insideHost(): boolean {
  return (window as { __ZEZIDO_HOST__?: boolean }).__ZEZIDO_HOST__ === true;
}

async function failureOf(response: Response): Promise<Error> {
  let kind = 'Error';
  let message = `${response.status} ${response.statusText}`.trim();
  try {
    const body = (await response.json()) as WireError;
    if (body.error && typeof body.error.message === 'string') {
      message = body.error.message;
      if (body.error.kind) kind = body.error.kind;
    }
  } catch {
    // Not our error shape (a proxy or a crash): keep the status line.
  }
  const error = new Error(message);
  error.name = kind;
  return error;
}

async function resultOf(response: Response): Promise<unknown> {
  if (!response.ok) throw await failureOf(response);
  const type = response.headers.get('Content-Type') ?? '';
  if (type.startsWith('application/octet-stream')) return response.arrayBuffer();
  return response.json();
}

/** Posts one command with its named arguments; typed callers are invoke and invokeWorkspace. */
export async function callCommand(command: string, args: object): Promise<unknown> {
  const response = await fetch(`/ipc/${command}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
    credentials: 'same-origin',
  });
  return resultOf(response);
}

export async function invoke<C extends CommandName>(
  command: C,
  ...args: Commands[C]['args'] extends Record<string, never> ? [] : [Commands[C]['args']]
): Promise<Commands[C]['result']> {
  return (await callCommand(command, args[0] ?? {})) as Commands[C]['result'];
}

/** Serve mode only: registers the bytes of a file chosen in the browser as a source. */
export async function uploadSourceFile(file: File): Promise<Source> {
  const response = await fetch(`/ipc/upload_source_file?name=${encodeURIComponent(file.name)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/octet-stream' },
    body: file,
    credentials: 'same-origin',
  });
  return (await resultOf(response)) as Source;
}

/**
 * Adds a layer to the Layers section of `scope`: a text layer (no file), or an image, audio or
 * subtitle layer made from the picked file, whose bytes the host keeps once.
 */
export async function addLayer(
  scope: 'file' | 'batch',
  kind: string,
  file: File | null,
): Promise<AddedLayer> {
  const query = new URLSearchParams({
    scope,
    kind,
    name: file?.name ?? '',
    type: file?.type ?? '',
  });
  const response = await fetch(`/ipc/workspace_add_layer?${query.toString()}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/octet-stream' },
    body: file ?? new Uint8Array(0),
    credentials: 'same-origin',
  });
  return (await resultOf(response)) as AddedLayer;
}

/** Hands the bytes of a file chosen in the codec lab to the host, which holds them for the lab. */
export async function uploadLabFile(file: File): Promise<LabFile> {
  const response = await fetch(`/ipc/lab_upload_file?name=${encodeURIComponent(file.name)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/octet-stream' },
    body: file,
    credentials: 'same-origin',
  });
  return (await resultOf(response)) as LabFile;
}
