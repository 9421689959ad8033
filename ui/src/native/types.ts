// The native media plugin's records as the page reads them (host/native_media/native_media.h has
// the command contract). On the desktop only the platform answer ever arrives: {available: false}.

/** The answer of get_platform. */
export interface NativePlatform {
  available: boolean;
  /** The device platform ("ios", "android"); the page shows it in capitals. */
  platform?: string;
  /** The engine's name, shown to the user. */
  engine?: string;
  /** Audio formats the engine writes; the page looks for "m4a". */
  audioFormats?: string[];
}

/** A clip or photo the engine holds (answer of pick_media and load_fixture). */
export interface NativeSource {
  sourceId: string;
  name?: string;
  kind?: 'video' | 'audio' | 'image';
  duration?: number;
  width?: number;
  height?: number;
  audioTracks?: number;
  sourceBytes?: number;
  audioRate?: number;
  audioChannels?: number;
}

export interface NativePickResult {
  sources: NativeSource[];
  errors: { name: string; error: string }[];
}

export interface NativeThumbnail {
  dataUrl: string;
}

export interface NativeMediaBytes {
  base64: string;
  mime: string;
}

/** An export the engine keeps until release_export; `bytes` arrives as a number or a text. */
export interface NativeExport {
  exportId: string;
  bytes?: number | string;
}

export interface NativeCancelAnswer {
  cancelRequested: boolean;
}

export interface NativeShareAnswer {
  shareSheetOpened?: boolean;
  shared?: boolean;
}

export type NativeFit = 'contain' | 'cover' | 'fill';

/** The payload of export_clip through the validating wrapper. Absent fields take the engine's defaults. */
export interface NativeClipRequest {
  sourceId?: string;
  start: number;
  end?: number;
  format?: 'mp4' | 'm4a';
  audioBitrate?: number;
  audioSampleRate?: number;
  audioChannels?: number;
  width?: number;
  height?: number;
  fit?: NativeFit;
  videoBitrate?: number;
}

/** A text or image layer burned into a photo export; image layers carry their file as Base64. */
export interface NativePhotoLayer {
  kind: 'text' | 'image';
  base64?: string;
  [field: string]: unknown;
}

/** The payload of export_clip through the unchecked photo wrapper. */
export interface NativePhotoRequest {
  sourceId: string;
  start: 0;
  width?: number;
  height?: number;
  fit?: NativeFit;
  format?: string;
  photoQuality?: number;
  photoLayers?: NativePhotoLayer[];
}
