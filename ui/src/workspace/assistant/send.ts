import { invokeWorkspace } from '../../state/commands';

// The assistant's commands go out one after another, so that a request runs the text typed
// before it.
let sending: Promise<unknown> = Promise.resolve();

/** Sends one assistant command; a refusal reaches the page as the next snapshot's message. */
export function send(command: Parameters<typeof invokeWorkspace>[0], args: object = {}) {
  sending = sending.then(() => invokeWorkspace(command, args as never)).catch(() => {});
}
