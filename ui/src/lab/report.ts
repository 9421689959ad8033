// The lab's evidence: log entries and the saved report. Pure, so that the page's unit tests check
// them as they are.

import type { ExportReport } from './types';

export type RunEntry =
  | ({ at: string; status: 'passed' } & ExportReport)
  | { at: string; status: 'failed' | 'cancelled'; error: string };

export const kReportName = 'zezido-codec-report.json';
export const kCapabilityPrompt = 'Run the codec check to inspect this browser.';

/** The text of a failure: the name of its kind, a colon, a space and its message. */
export function failureText(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return String(error);
}

export interface CodecReport {
  schemaVersion: 1;
  at: string;
  userAgent: string;
  capabilities: unknown;
  runs: RunEntry[];
}

/** The saved report: the capability text parsed when it is a JSON object, else {}; no file names. */
export function buildReport(capabilityText: string, runs: RunEntry[], userAgent: string, at: Date): CodecReport {
  let capabilities: unknown = {};
  if (capabilityText.startsWith('{')) {
    try {
      capabilities = JSON.parse(capabilityText);
    } catch {
      capabilities = {};
    }
  }
  return { schemaVersion: 1, at: at.toISOString(), userAgent, capabilities, runs };
}

/** The report's file text: JSON indented by two spaces. */
export function reportText(report: CodecReport): string {
  return JSON.stringify(report, null, 2);
}

/** "12.35" for 12,950,000 bytes: megabytes of 1,048,576 bytes with two decimals. */
export function megabytes(bytes: number): string {
  return (bytes / 1_048_576).toFixed(2);
}
