import { useEffect, useState } from 'preact/hooks';
import type { NativeMediaClient } from './nativeMedia';
import type { NativeExport, NativePlatform, NativeSource } from './types';
import './NativePanel.css';
import { NumberField } from '../widgets/NumberField';

/** Text of a failure as the panel shows it: the plain message. */
function failureText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** "320 × 240 · 3.000 seconds · 1 audio track(s)". */
export function sourceLine(source: NativeSource): string {
  return [
    `${source.width ?? 0} × ${source.height ?? 0}`,
    `${(source.duration ?? 0).toFixed(3)} seconds`,
    `${source.audioTracks ?? 0} audio track(s)`,
  ].join(' · ');
}

/** A number field's value: blank is absent. */
function numberOrAbsent(text: string): number | undefined {
  return text.trim() === '' ? undefined : Number(text);
}

export interface NativePanelProps {
  client: NativeMediaClient;
}

/**
 * Trimming, resizing and exporting with a phone's own media engine. Shown only when the platform
 * answer says an engine is available, so never on the desktop.
 */
export function NativePanel({ client }: NativePanelProps) {
  const [platform, setPlatform] = useState<NativePlatform>({ available: false });
  const [source, setSource] = useState<NativeSource | null>(null);
  const [exported, setExported] = useState<NativeExport | null>(null);
  const [start, setStart] = useState('0');
  const [end, setEnd] = useState('');
  const [width, setWidth] = useState('320');
  const [working, setWorking] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [status, setStatus] = useState('Choose a clip from Files or use the bundled test clip.');
  const [log, setLog] = useState<unknown[]>([]);

  useEffect(() => {
    client.platform().then(setPlatform, (error) => setStatus(failureText(error)));
  }, [client]);

  if (!platform.available) return null;
  const engine = platform.engine ?? '';

  async function act(action: () => Promise<void>) {
    setWorking(true);
    try {
      await action();
    } catch (error) {
      const text = failureText(error);
      setStatus(text);
      setLog((runs) => [...runs, { status: 'failed', error: text, at: new Date().toISOString() }]);
    } finally {
      setWorking(false);
      setExporting(false);
    }
  }

  const choose = (useFixture: boolean) =>
    act(async () => {
      setStatus('Opening native source…');
      const chosen = useFixture ? await client.fixture() : (await client.pick()).sources[0];
      if (!chosen) throw new Error('No supported clip was imported.');
      setSource(chosen);
      setExported(null);
      setStart('0');
      setEnd('');
      setStatus('Native source ready');
    });

  const exportClip = () =>
    act(async () => {
      if (!source) return;
      const job = {
        sourceId: source.sourceId,
        start: Number(start),
        end: numberOrAbsent(end),
        width: numberOrAbsent(width),
      };
      setExporting(true);
      setExported(null);
      setStatus(`Exporting with ${engine}…`);
      const result = await client.exportClip(job);
      const record = { ...result, bytes: Number(result.bytes) };
      setExported(record);
      setLog((runs) => [...runs, { ...record, job, at: new Date().toISOString() }]);
      setStatus('Native export verified. Save or share the MP4.');
    });

  async function cancel() {
    try {
      const answer = await client.cancel();
      if (!answer.cancelRequested) {
        setStatus('The engine is preparing or verifying; cancellation is not available at this stage.');
      }
    } catch (error) {
      setStatus(failureText(error));
    }
  }

  const share = () =>
    act(async () => {
      if (!exported) return;
      const answer = await client.share(exported.exportId);
      setStatus(
        answer.shareSheetOpened
          ? 'Share sheet opened; choose where to save.'
          : answer.shared
            ? 'Export shared.'
            : 'Share sheet dismissed.',
      );
    });

  return (
    <section class="native-panel" aria-label="Native mobile workflow">
      <p class="native-panel-eyebrow">
        {`NATIVE ${(platform.platform ?? '').toUpperCase()} · ${engine}`}
      </p>
      <h2>Trim, resize, and export on this device</h2>
      <p class="native-panel-note">
        Uses the native media engine. MP4/H.264 with AAC audio, 30 fps, SDR only. Keep the app in the foreground.
        Exports stay in temporary app storage until you save or share them.
      </p>
      <div class="native-panel-actions">
        <button type="button" disabled={working} onClick={() => choose(false)}>
          Choose native video
        </button>
        <button type="button" disabled={working} onClick={() => choose(true)}>
          Use native test clip
        </button>
      </div>
      {source && <p class="native-panel-source">{sourceLine(source)}</p>}
      <div class="native-panel-fields">
        <NumberField
          label="Native start (seconds)"
          value={start}
          onValue={setStart}
          min={0}
          step={0.1}
          disabled={working}
        />
        <NumberField
          label="Native end (blank = full)"
          value={end}
          onValue={setEnd}
          min={0}
          step={0.1}
          disabled={working}
        />
        <NumberField
          label="Native output width"
          value={width}
          onValue={setWidth}
          min={16}
          max={1920}
          step={2}
          disabled={working}
        />
      </div>
      <div class="native-panel-actions">
        <button type="button" disabled={working || !source} onClick={exportClip}>
          Export native MP4
        </button>
        <button type="button" disabled={!exporting} onClick={cancel}>
          Cancel native export
        </button>
        {exported && (
          <button type="button" disabled={working} onClick={share}>
            Save or share native MP4
          </button>
        )}
      </div>
      <p class="native-panel-status" role="status">
        {status}
      </p>
      <pre class="native-panel-log">{JSON.stringify(log, null, 2)}</pre>
    </section>
  );
}
