// The codec lab's records as the host's lab commands answer them (host/lab/codec_lab.h).

/** One codec of the capability report: encode and decode flags, or the text of a failure. */
export interface CodecSupport {
  codec: string;
  encode?: boolean;
  decode?: boolean;
  error?: string;
}

/** checkCodecSupport: video "avc", "hevc", "vp8", "vp9", "av1"; audio "aac", "opus", "mp3", "flac". */
export interface CapabilityReport {
  video: CodecSupport[];
  audio: CodecSupport[];
}

export interface TrackInfo {
  type: 'video' | 'audio';
  codec?: string;
  decodable: boolean;
  bitrate?: number;
  frameRate?: number;
  sampleRate?: number;
  channels?: number;
  width?: number;
  height?: number;
}

/** probeMedia's answer. */
export interface ProbeResult {
  inputFormat: string;
  duration: number;
  tracks: TrackInfo[];
}

/** A file the host holds for the lab: uploaded bytes or the generated test clip. */
export interface LabFile {
  fileId: string;
  name: string;
  bytes: number;
}

export type LabFormat = 'mp4' | 'webm' | 'wav';

/** The export job of the lab's form; absent End and Width mean the full length and the source width. */
export interface LabJob {
  format: LabFormat;
  start: number;
  end?: number;
  width?: number;
  rotate: 0 | 90 | 180 | 270;
}

/** transcodeMedia's report, as the evidence log keeps it. */
export interface ExportReport {
  job: Record<string, unknown>;
  sourceDuration: number;
  expectedDuration: number;
  output: ProbeResult;
  decoded: { videoDecoded: boolean; audioDecoded: boolean };
  bytes: number;
  elapsedMs: number;
}

export interface LabOutput {
  mediaId: string;
  format: LabFormat;
  mimeType: string;
  bytes: number;
}

/** lab_convert's answer: the report and the output, served at /media/<mediaId>. */
export interface LabConversion {
  report: ExportReport;
  output: LabOutput;
}

export interface LabProgress {
  fraction: number;
}
