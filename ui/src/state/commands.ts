import type {
  ConversionSettings,
  OutputNamePreview,
  SettingsPatch,
  Source,
  WorkspaceSnapshot,
} from './snapshot';
import { callCommand } from '../bridge/client';

// The workspace commands: one per workspace operation, run by the host on its workspace strand in
// arrival order. Each answers once the operation has run; its effect reaches the page as the next
// "zezido-workspace" snapshot. Refusals (while exporting or busy, unknown ids) are not failures:
// the command answers null and nothing changes. The host's command table mirrors this interface
// entry by entry (names, argument names and types), in the same form as bridge/commands.ts.

export interface WorkspaceCommands {
  workspace_open: { args: { defaultFilenamePattern: string }; result: WorkspaceSnapshot };
  workspace_add_host_files: { args: { sources: Source[] }; result: null };
  workspace_add_generated_sample: { args: Record<string, never>; result: null };
  workspace_add_sample_images: { args: Record<string, never>; result: null };
  workspace_edit_item: { args: { id: string }; result: null };
  workspace_back_to_batch: { args: Record<string, never>; result: null };
  workspace_toggle_selected: { args: { id: string; keepBatch: boolean }; result: null };
  workspace_select_all_or_none: { args: Record<string, never>; result: null };
  workspace_open_files: { args: { manageBatch: boolean }; result: null };
  workspace_close_files: { args: Record<string, never>; result: null };
  workspace_finish_file_selection: { args: Record<string, never>; result: null };
  workspace_open_add_panel: { args: Record<string, never>; result: null };
  workspace_close_add_panel: { args: Record<string, never>; result: null };
  workspace_move_item: { args: { id: string; targetId: string }; result: null };
  workspace_remove_item: { args: { id: string }; result: null };
  workspace_undo_deletion: { args: Record<string, never>; result: null };
  workspace_dismiss_deletion_notice: { args: Record<string, never>; result: null };
  workspace_apply_settings_patch: { args: { patch: SettingsPatch; targets?: string[]; replacement?: ConversionSettings }; result: null };
  workspace_export_run: { args: { ids?: string[] }; result: null };
  workspace_press_export: { args: Record<string, never>; result: null };
  workspace_cancel_export: { args: Record<string, never>; result: null };
  workspace_save_completed: { args: Record<string, never>; result: null };
  workspace_save_combined: { args: Record<string, never>; result: null };
  workspace_notice_export_button: { args: Record<string, never>; result: null };
  workspace_set_save_docked: { args: { docked: boolean }; result: null };
  workspace_open_destination_dialog: { args: { opener: string }; result: null };
  workspace_choose_download_destination: { args: Record<string, never>; result: null };
  workspace_choose_export_folder: { args: Record<string, never>; result: null };
  workspace_set_destination_conflict: { args: { conflict: 'keep-both' | 'skip' }; result: null };
  workspace_save_destination_dialog: { args: Record<string, never>; result: null };
  workspace_close_destination_dialog: { args: Record<string, never>; result: null };
  workspace_set_batch_pattern: { args: { text: string }; result: null };
  workspace_set_item_override: { args: { id: string; text: string }; result: null };
  workspace_preview_output_name: { args: { id: string; mode: 'item' | 'pattern'; text: string }; result: OutputNamePreview };
}

export type WorkspaceCommandName = keyof WorkspaceCommands;

export type WorkspaceArgs<C extends WorkspaceCommandName> = WorkspaceCommands[C]['args'];

/** Calls one workspace command; rejects with the host's Error (its message as it came). */
export async function invokeWorkspace<C extends WorkspaceCommandName>(
  command: C,
  args: WorkspaceArgs<C>,
): Promise<WorkspaceCommands[C]['result']> {
  return (await callCommand(command, args)) as WorkspaceCommands[C]['result'];
}
