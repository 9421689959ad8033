import { callCommand } from '../bridge/client';
import type { WorkspaceCommands } from '../bridge/contract.gen';

// The workspace commands: one per workspace operation, run by the host on its workspace strand in
// arrival order. Each answers once the operation has run; its effect reaches the page as the next
// "zezido-workspace" snapshot. A refused operation fails with its reason (the workspace shows it
// as its message too) and changes nothing. WorkspaceCommands is generated from the host's command
// table (bridge/contract.gen.ts).

export type { WorkspaceCommands };

export type WorkspaceCommandName = keyof WorkspaceCommands;

export type WorkspaceArgs<C extends WorkspaceCommandName> = WorkspaceCommands[C]['args'];

/** Calls one workspace command; rejects with the host's Error (its message as it came). */
export async function invokeWorkspace<C extends WorkspaceCommandName>(
  command: C,
  args: WorkspaceArgs<C>,
): Promise<WorkspaceCommands[C]['result']> {
  return (await callCommand(command, args)) as WorkspaceCommands[C]['result'];
}
