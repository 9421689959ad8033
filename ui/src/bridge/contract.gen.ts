// Generated from the host's command tables by tests/e2e/bridge_contract_test.cpp (run it
// with ZEZIDO_UPDATE_CONTRACT=1 to write it again): do not edit. A command's arguments are
// declared once, in C++ (host/bridge/commands.h).

import type { CapabilityReport, LabConversion, LabFile, LabJob, LabProgress, ProbeResult } from '../lab/types';
import type { NativePlatform } from '../native/types';
import type { AddedLayer, Catalogue, ConflictPolicy, ContextStrip, ConversionSettings, NamingMode, OutputNamePreview, PanelValue, SettingsPatch, WorkspaceSnapshot } from '../state/snapshot';
import type { ExportSelection, Source } from './commands';

/** The host's commands called with a JSON object of named arguments. */
export interface HostCommands {
  page_ready: { args: Record<string, never>; result: null };
  pick_export_directory: { args: Record<string, never>; result: ExportSelection | null };
  pick_source_files: { args: Record<string, never>; result: Source[] };
  'plugin:native-media|get_platform': { args: { payload: unknown }; result: NativePlatform };
  read_source_file: { args: { token: string }; result: ArrayBuffer };
  release_source_file: { args: { token: string }; result: null };
  reveal_source_file: { args: { token: string }; result: null };
  write_export_file: { args: { token: string; name: string; bytes: number[]; conflict: string }; result: string | null };
}

/** The host's commands whose body is raw bytes (arguments in the query string); client.ts has a function for each. */
export interface RawBodyCommands {
  upload_source_file: { args: { name: string }; result: Source };
}

/** The workspace's commands: each runs on the workspace strand and answers once it has run. */
export interface WorkspaceCommands {
  workspace_add_catalogue_sample: { args: { id: string }; result: null };
  workspace_add_generated_sample: { args: Record<string, never>; result: null };
  workspace_add_host_files: { args: { sources: Source[] }; result: null };
  workspace_add_sample_images: { args: Record<string, never>; result: null };
  workspace_apply_settings_patch: { args: { patch: SettingsPatch; targets?: string[]; replacement?: ConversionSettings }; result: null };
  workspace_assistant_cancel_edit: { args: Record<string, never>; result: null };
  workspace_assistant_cancel_premium: { args: Record<string, never>; result: null };
  workspace_assistant_choose_preview: { args: { index: number }; result: null };
  workspace_assistant_confirm: { args: Record<string, never>; result: null };
  workspace_assistant_delete_entry: { args: Record<string, never>; result: null };
  workspace_assistant_discard_previews: { args: Record<string, never>; result: null };
  workspace_assistant_keep_previews: { args: Record<string, never>; result: null };
  workspace_assistant_run: { args: Record<string, never>; result: null };
  workspace_assistant_set_prompt: { args: { text: string }; result: null };
  workspace_assistant_start_edit: { args: { index: number }; result: null };
  workspace_assistant_stop: { args: Record<string, never>; result: null };
  workspace_assistant_toggle: { args: Record<string, never>; result: null };
  workspace_back_to_batch: { args: Record<string, never>; result: null };
  workspace_cancel_audio_comparison: { args: Record<string, never>; result: null };
  workspace_cancel_export: { args: Record<string, never>; result: null };
  workspace_catalogue: { args: Record<string, never>; result: Catalogue };
  workspace_change_joined_trim: { args: { start?: number; end?: number }; result: null };
  workspace_change_layer: { args: { scope: string; id: string; action: string; field?: string; value?: PanelValue }; result: null };
  workspace_choose_download_destination: { args: Record<string, never>; result: null };
  workspace_choose_export_folder: { args: Record<string, never>; result: null };
  workspace_close_add_panel: { args: Record<string, never>; result: null };
  workspace_close_destination_dialog: { args: Record<string, never>; result: null };
  workspace_close_files: { args: Record<string, never>; result: null };
  workspace_context_strip: { args: { id: string; from: number; to: number }; result: ContextStrip };
  workspace_dismiss_deletion_notice: { args: Record<string, never>; result: null };
  workspace_download_original: { args: { id: string }; result: null };
  workspace_edit_item: { args: { id: string }; result: null };
  workspace_end_drag: { args: Record<string, never>; result: null };
  workspace_export_run: { args: { ids?: string[] }; result: null };
  workspace_finish_file_selection: { args: Record<string, never>; result: null };
  workspace_load_scenario: { args: { id: string }; result: null };
  workspace_move_item: { args: { id: string; targetId: string }; result: null };
  workspace_notice_export_button: { args: Record<string, never>; result: null };
  workspace_open: { args: { defaultFilenamePattern: string }; result: WorkspaceSnapshot };
  workspace_open_add_panel: { args: Record<string, never>; result: null };
  workspace_open_destination_dialog: { args: { opener: string }; result: null };
  workspace_open_files: { args: { manageBatch: boolean }; result: null };
  workspace_panel_change: { args: { control: string; value?: PanelValue }; result: null };
  workspace_prepare_audio_comparison: { args: Record<string, never>; result: null };
  workspace_press_export: { args: Record<string, never>; result: null };
  workspace_preview_output_name: { args: { id: string; mode: NamingMode; text: string }; result: OutputNamePreview };
  workspace_remove_item: { args: { id: string }; result: null };
  workspace_save_combined: { args: Record<string, never>; result: null };
  workspace_save_completed: { args: Record<string, never>; result: null };
  workspace_save_destination_dialog: { args: Record<string, never>; result: null };
  workspace_save_image_duration: { args: { id: string; seconds: number; setAsDefault: boolean }; result: null };
  workspace_select_all_or_none: { args: Record<string, never>; result: null };
  workspace_set_batch_export: { args: { choice: string }; result: null };
  workspace_set_batch_pattern: { args: { text: string }; result: null };
  workspace_set_default_image_duration: { args: { seconds: number }; result: null };
  workspace_set_destination_conflict: { args: { conflict: ConflictPolicy }; result: null };
  workspace_set_item_override: { args: { id: string; text: string }; result: null };
  workspace_set_joined_background: { args: { color: string; transparent: boolean }; result: null };
  workspace_set_joined_dimension: { args: { side: string; value?: PanelValue }; result: null };
  workspace_set_joined_format: { args: { format: string }; result: null };
  workspace_set_joined_gif: { args: { option: string; value?: PanelValue }; result: null };
  workspace_set_joined_preview_position: { args: { seconds: number }; result: null };
  workspace_set_joined_resize_method: { args: { mode: string }; result: null };
  workspace_set_log_open: { args: { open: boolean }; result: null };
  workspace_set_preview_position: { args: { id: string; seconds: number }; result: null };
  workspace_set_save_docked: { args: { docked: boolean }; result: null };
  workspace_set_sequence_fps: { args: { value?: PanelValue }; result: null };
  workspace_start_drag: { args: { id: string }; result: null };
  workspace_toggle_joined_aspect_lock: { args: Record<string, never>; result: null };
  workspace_toggle_selected: { args: { id: string; keepBatch: boolean }; result: null };
  workspace_undo_deletion: { args: Record<string, never>; result: null };
  workspace_use_default_image_duration: { args: { id: string }; result: null };
}

/** The workspace's commands whose body is raw bytes (arguments in the query string); client.ts has a function for each. */
export interface WorkspaceRawBodyCommands {
  workspace_add_layer: { args: { scope: string; kind: string; name: string; type: string }; result: AddedLayer };
}

/** The codec lab's commands called with a JSON object of named arguments. */
export interface LabCommands {
  lab_cancel_conversion: { args: { conversionId: string }; result: null };
  lab_check_codecs: { args: Record<string, never>; result: CapabilityReport };
  lab_conversion_progress: { args: { conversionId: string }; result: LabProgress };
  lab_convert: { args: { fileId: string; conversionId: string; job: LabJob }; result: LabConversion };
  lab_make_test_clip: { args: Record<string, never>; result: LabFile };
  lab_probe_file: { args: { fileId: string }; result: ProbeResult };
  lab_release_file: { args: { fileId: string }; result: null };
  lab_release_output: { args: { mediaId: string }; result: null };
}

/** The codec lab's commands whose body is raw bytes; client.ts has a function for each. */
export interface LabRawBodyCommands {
  lab_upload_file: { args: { name: string }; result: LabFile };
}
