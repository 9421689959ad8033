import { callCommand, uploadLabFile } from '../bridge/client';
import type { LabCommands } from '../bridge/contract.gen';
import type { LabConversion, LabFile, LabJob } from './types';

// The lab's calls to the host's lab commands (docs/bridge-lab.md). Failures reject with an Error
// whose name is the failure's kind ("Error" or "AbortError").

function invokeLab<C extends keyof LabCommands>(
  command: C,
  ...args: LabCommands[C]['args'] extends Record<string, never> ? [] : [LabCommands[C]['args']]
): Promise<LabCommands[C]['result']> {
  return callCommand(command, args[0] ?? {}) as Promise<LabCommands[C]['result']>;
}

/** A conversion in progress on the host. */
export interface RunningConversion {
  /** Settles with the conversion's answer or failure. */
  done: Promise<LabConversion>;
  /** Fraction 0 to 1 converted so far. */
  progress(): Promise<number>;
  /** Cancels inside the running transcode; settles once the conversion has ended. */
  cancel(): Promise<void>;
}

let conversionCount = 0;

function newConversionId(): string {
  conversionCount += 1;
  const random = typeof crypto !== 'undefined' && 'randomUUID' in crypto ? crypto.randomUUID() : `${Date.now()}`;
  return `${random}-${conversionCount}`;
}

export const lab = {
  checkCodecs: () => invokeLab('lab_check_codecs'),
  upload: (file: File): Promise<LabFile> => uploadLabFile(file),
  makeTestClip: () => invokeLab('lab_make_test_clip'),
  probe: (fileId: string) => invokeLab('lab_probe_file', { fileId }),
  releaseFile: (fileId: string) => invokeLab('lab_release_file', { fileId }),
  releaseOutput: (mediaId: string) => invokeLab('lab_release_output', { mediaId }),

  convert(fileId: string, job: LabJob): RunningConversion {
    const conversionId = newConversionId();
    return {
      done: invokeLab('lab_convert', { fileId, conversionId, job }),
      progress: async () => (await invokeLab('lab_conversion_progress', { conversionId })).fraction,
      cancel: async () => {
        await invokeLab('lab_cancel_conversion', { conversionId });
      },
    };
  },

  /** As the page goes away: releases what the host holds for it (requests that outlive the page). */
  releaseOnLeave(fileId: string | null, mediaId: string | null): void {
    const post = (command: string, args: object) =>
      void fetch(`/ipc/${command}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
        credentials: 'same-origin',
        keepalive: true,
      }).catch(() => {});
    if (fileId) post('lab_release_file', { fileId });
    if (mediaId) post('lab_release_output', { mediaId });
  },
};
