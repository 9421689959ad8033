import { callCommand, insideHost } from '../bridge/client';
import type {
  NativeCancelAnswer,
  NativeClipRequest,
  NativeExport,
  NativeMediaBytes,
  NativePhotoRequest,
  NativePickResult,
  NativePlatform,
  NativeShareAnswer,
  NativeSource,
  NativeThumbnail,
} from './types';

// The page's client of the native media plugin: one wrapper per operation, each returning what
// the command answers. The checks below run before any call; a refused request sends nothing.
// On the desktop the host answers the platform query with {available: false} and refuses every
// other command, so nothing past `platform` is ever called there.

/** Sends one plugin command ("plugin:native-media|<command>") with its payload. */
export type NativeTransport = (command: string, payload: Record<string, unknown>) => Promise<unknown>;

export const kSampleLimitBytes = 30_000_000;

const kSampleRates = [16_000, 22_050, 24_000, 32_000, 44_100, 48_000];

function isWhole(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value);
}

function isEvenInRange(value: unknown, low: number, high: number): boolean {
  return isWhole(value) && value % 2 === 0 && value >= low && value <= high;
}

/**
 * Checks a clip request in a fixed order and throws an Error with the first broken rule's
 * message; a request that passes is sent as it is.
 */
export function validateClipRequest(request: NativeClipRequest): void {
  const { format, audioBitrate, audioChannels, audioSampleRate, height, fit, videoBitrate } = request;
  if (format !== undefined && format !== 'mp4' && format !== 'm4a') {
    throw new Error('Unsupported native output format.');
  }
  if (audioBitrate !== undefined && !(isWhole(audioBitrate) && audioBitrate >= 16_000 && audioBitrate <= 320_000)) {
    throw new Error('Audio bitrate must be between 16 and 320 kb/s.');
  }
  if (audioChannels !== undefined && audioChannels !== 1 && audioChannels !== 2) {
    throw new Error('Choose mono or stereo.');
  }
  if (audioSampleRate !== undefined && !kSampleRates.includes(audioSampleRate)) {
    throw new Error('Unsupported audio sample rate.');
  }
  if (height !== undefined && !isEvenInRange(height, 2, 3840)) {
    throw new Error('Use an even height from 2 to 3840.');
  }
  if (fit !== undefined && fit !== 'contain' && fit !== 'cover' && fit !== 'fill') {
    throw new Error('Invalid fitting mode.');
  }
  if (videoBitrate !== undefined && !(isWhole(videoBitrate) && videoBitrate >= 40_000 && videoBitrate <= 20_000_000)) {
    throw new Error('Invalid video bitrate.');
  }
  if (!request.sourceId) throw new Error('Choose a native source clip first.');
  if (!Number.isFinite(request.start) || request.start < 0) {
    throw new Error('Start must be zero or greater.');
  }
  if (request.end !== undefined && !(Number.isFinite(request.end) && request.end > request.start)) {
    throw new Error('End must be greater than start.');
  }
  if (format !== 'm4a' && !isEvenInRange(request.width, 16, 1920)) {
    throw new Error('Use an even width from 16 to 1920.');
  }
}

/** The payload with its absent (undefined) fields left out. */
export function withoutAbsent<T extends object>(payload: T): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(payload)) if (value !== undefined) out[key] = value;
  return out;
}

/** Reads a file whole as a data URL and answers the Base64 body (the text after the first comma). */
export function readBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const text = typeof reader.result === 'string' ? reader.result : '';
      const comma = text.indexOf(',');
      if (comma < 0) reject(new Error('Cannot read sample'));
      else resolve(text.slice(comma + 1));
    };
    reader.onerror = () => reject(new Error('Cannot read sample'));
    reader.readAsDataURL(file);
  });
}

/** What the client needs from the page: how to send, whether it runs in the host, how to read a file. */
export interface NativeMediaDeps {
  transport: NativeTransport;
  insideHost: () => boolean;
  readBase64: (file: Blob) => Promise<string>;
}

export type NativeMediaClient = ReturnType<typeof createNativeMediaClient>;

export function createNativeMediaClient(deps: NativeMediaDeps) {
  const send = <T>(command: string, payload: object = {}) =>
    deps.transport(command, withoutAbsent(payload)) as Promise<T>;

  return {
    /** The device's engine; outside the host the page answers {available: false} itself. */
    async platform(): Promise<NativePlatform> {
      if (!deps.insideHost()) return { available: false };
      return send<NativePlatform>('get_platform');
    },
    pick: () => send<NativePickResult>('pick_media'),
    /** Sends a sample file (at most 30,000,000 bytes) to the engine as Base64. */
    async importSample(file: File): Promise<NativeSource> {
      if (file.size > kSampleLimitBytes) throw new Error('Sample exceeds 30 MB.');
      let base64: string;
      try {
        base64 = await deps.readBase64(file);
      } catch {
        throw new Error('Cannot read sample');
      }
      return send<NativeSource>('load_fixture', { base64, name: file.name });
    },
    thumbnail: (sourceId?: string, exportId?: string, time = 0, width?: number, lossless = false) =>
      send<NativeThumbnail>('thumbnail', { sourceId, exportId, time, width, lossless }),
    read: (sourceId?: string, exportId?: string) => send<NativeMediaBytes>('read_media', { sourceId, exportId }),
    exportPhoto: (request: NativePhotoRequest) => send<NativeExport>('export_clip', request),
    release: (exportId: string) => send<unknown>('release_export', { exportId }),
    store: (base64: string, format: string) => send<NativeExport>('store_export', { base64, format }),
    preview: (sourceId?: string, exportId?: string) => send<unknown>('preview_media', { sourceId, exportId }),
    shareMany: (exportIds: string[]) => send<NativeShareAnswer>('share_export', { exportIds }),
    saveToPhotos: (exportIds: string[]) => send<unknown>('save_to_photos', { exportIds }),
    fixture: (kind?: 'image' | 'photo') => send<NativeSource>('load_fixture', { kind }),
    /** Exports a clip after validateClipRequest; a refused request sends nothing. */
    async exportClip(request: NativeClipRequest): Promise<NativeExport> {
      validateClipRequest(request);
      return send<NativeExport>('export_clip', request);
    },
    cancel: () => send<NativeCancelAnswer>('cancel_export'),
    share: (exportId: string) => send<NativeShareAnswer>('share_export', { exportId }),
  };
}

/** The client over the host's bridge. */
export const nativeMedia: NativeMediaClient = createNativeMediaClient({
  transport: (command, payload) =>
    callCommand(encodeURIComponent(`plugin:native-media|${command}`), { payload }),
  insideHost,
  readBase64,
});
