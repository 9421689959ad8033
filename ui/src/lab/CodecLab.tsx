import { X } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { NativePanel } from '../native/NativePanel';
import { nativeMedia } from '../native/nativeMedia';
import { lab, type RunningConversion } from './labClient';
import {
  buildReport,
  failureText,
  kCapabilityPrompt,
  kReportName,
  megabytes,
  reportText,
  type RunEntry,
} from './report';
import type { LabFormat, LabJob, LabOutput } from './types';
import './CodecLab.css';
import { NumberField } from '../widgets/NumberField';

const kInputLimitBytes = 104_857_600;
const kTooLarge = 'Please use a file smaller than 100 MB for this memory-buffered prototype.';
const kProgressPollMs = 150;

/**
 * Leaves the lab. The lab opens in a window (inside the host) or a tab (in a browser) of its own,
 * beside the workspace, so closing it is the way back. A browser refuses to close a tab that has
 * its own history (the lab was reached by navigating in it); then the tab goes to the workspace.
 */
function closeLab(): void {
  window.close();
  window.setTimeout(() => {
    if (!window.closed) window.location.assign('/');
  }, 300);
}

/** The file under test: its name and size, and the host's id for its bytes once they are there. */
interface ChosenFile {
  name: string;
  size: number;
  fileId: string | null;
}

/** A number field's value for the job: blank is absent. */
function optionalNumber(text: string): number | undefined {
  return text.trim() === '' ? undefined : Number(text);
}

function useDescription(text: string): void {
  useEffect(() => {
    let meta = document.querySelector<HTMLMetaElement>('meta[name="description"]');
    if (!meta) {
      meta = document.createElement('meta');
      meta.name = 'description';
      document.head.append(meta);
    }
    meta.content = text;
  }, [text]);
}

function download(address: string, name: string): void {
  const link = document.createElement('a');
  link.href = address;
  link.download = name;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
}

/**
 * The codec lab: which codecs this machine encodes and decodes, what a file contains, and whether
 * a real conversion of it passes the engine's output checks, all written to an evidence log that
 * saves as a JSON report. The engine work runs in the host (docs/bridge-lab.md).
 */
export function CodecLab() {
  useDescription('Local media codec feasibility lab for Zezido');
  const [chosen, setChosen] = useState<ChosenFile | null>(null);
  const [working, setWorking] = useState(false);
  const [status, setStatus] = useState('Ready');
  const [capabilityText, setCapabilityText] = useState(kCapabilityPrompt);
  const [probeText, setProbeText] = useState('');
  const [runs, setRuns] = useState<RunEntry[]>([]);
  const [output, setOutput] = useState<LabOutput | null>(null);
  const [progress, setProgress] = useState(0);
  const [running, setRunning] = useState<RunningConversion | null>(null);
  const [format, setFormat] = useState<LabFormat>('mp4');
  const [start, setStart] = useState('0');
  const [end, setEnd] = useState('');
  const [width, setWidth] = useState('320');
  const [rotate, setRotate] = useState<LabJob['rotate']>(0);
  // Read by actions that outlive a render.
  const cancelRequested = useRef(false);
  const runningRef = useRef<RunningConversion | null>(null);
  const held = useRef<{ fileId: string | null; mediaId: string | null }>({ fileId: null, mediaId: null });

  useEffect(() => {
    const leave = () => lab.releaseOnLeave(held.current.fileId, held.current.mediaId);
    window.addEventListener('pagehide', leave);
    return () => window.removeEventListener('pagehide', leave);
  }, []);

  const log = (entry: RunEntry) => setRuns((all) => [...all, entry]);

  /** Runs one action: working while it runs; a failure goes to the status line and the log. */
  async function guard(action: () => Promise<void>): Promise<void> {
    setWorking(true);
    setStatus('Working…');
    try {
      await action();
    } catch (error) {
      const text = failureText(error);
      const cancelled = cancelRequested.current;
      setStatus(cancelled ? 'Cancelled' : text);
      log({ at: new Date().toISOString(), status: cancelled ? 'cancelled' : 'failed', error: text });
    } finally {
      setWorking(false);
      runningRef.current = null;
      setRunning(null);
    }
  }

  const checkCodecs = () =>
    guard(async () => {
      const report = await lab.checkCodecs();
      setCapabilityText(JSON.stringify(report, null, 2));
      setStatus('Codec check complete');
    });

  /** Makes `file` the chosen file (its bytes held by the host through `hold`) and shows its probe. */
  async function inspect(file: { name: string; size: number }, hold: () => Promise<string>): Promise<void> {
    const previous = held.current.fileId;
    held.current.fileId = null;
    if (previous) void lab.releaseFile(previous).catch(() => {});
    setChosen({ ...file, fileId: null });
    setProbeText('');
    const fileId = await hold();
    held.current.fileId = fileId;
    setChosen({ ...file, fileId });
    setProbeText(JSON.stringify(await lab.probe(fileId), null, 2));
    setEnd('');
    setStatus('File inspected');
  }

  const chooseFile = (file: File | undefined) => {
    if (!file) return;
    void guard(() => inspect({ name: file.name, size: file.size }, async () => (await lab.upload(file)).fileId));
  };

  const generateClip = () =>
    guard(async () => {
      const clip = await lab.makeTestClip();
      await inspect({ name: clip.name, size: clip.bytes }, async () => clip.fileId);
    });

  function releaseOutput() {
    const mediaId = held.current.mediaId;
    held.current.mediaId = null;
    setOutput(null);
    if (mediaId) void lab.releaseOutput(mediaId).catch(() => {});
  }

  async function convert() {
    if (chosen && chosen.size > kInputLimitBytes) {
      setStatus(kTooLarge);
      return;
    }
    cancelRequested.current = false;
    setProgress(0);
    releaseOutput();
    await guard(async () => {
      if (!chosen || !chosen.fileId) throw new Error('Choose a file first.');
      const job: LabJob = {
        format,
        start: optionalNumber(start) ?? 0,
        end: optionalNumber(end),
        width: format === 'wav' ? undefined : optionalNumber(width),
        rotate: format === 'wav' ? 0 : rotate,
      };
      const conversion = lab.convert(chosen.fileId, job);
      runningRef.current = conversion;
      setRunning(conversion);
      if (cancelRequested.current) void conversion.cancel();
      const poll = window.setInterval(() => {
        conversion.progress().then(
          (fraction) => {
            if (runningRef.current === conversion) setProgress(fraction);
          },
          () => {},
        );
      }, kProgressPollMs);
      try {
        const done = await conversion.done;
        setProgress(1);
        log({ at: new Date().toISOString(), status: 'passed', ...done.report });
        held.current.mediaId = done.output.mediaId;
        setOutput(done.output);
        setStatus('Export passed metadata, duration and initial-frame decode checks');
      } finally {
        window.clearInterval(poll);
      }
    });
  }

  async function cancel() {
    cancelRequested.current = true;
    const conversion = runningRef.current;
    if (conversion) {
      try {
        await conversion.cancel();
      } catch {
        // The conversion's own failure is what the log keeps.
      }
    }
    setStatus('Cancelled');
  }

  function saveReport() {
    const report = buildReport(capabilityText, runs, navigator.userAgent, new Date());
    const address = URL.createObjectURL(new Blob([reportText(report)], { type: 'application/json' }));
    download(address, kReportName);
    window.setTimeout(() => URL.revokeObjectURL(address), 1000);
  }

  const audioOnly = format === 'wav';
  const outputAddress = output ? `/media/${output.mediaId}` : null;

  return (
    <div class="codec-lab">
      <header class="codec-lab-header">
        <span class="codec-lab-mark" aria-hidden="true">
          V
        </span>
        <div>
          <h1>
            Zezido <span class="codec-lab-subtitle">Codec Lab</span>
          </h1>
          <p>A fresh start for media conversion.</p>
        </div>
        <span class="codec-lab-badge">LOCAL PROCESSING</span>
        <button type="button" class="codec-lab-close" title="Close the codec lab" onClick={closeLab}>
          <X size={16} aria-hidden="true" />
          Close
        </button>
      </header>

      <NativePanel client={nativeMedia} />

      <section class="codec-lab-intro">
        <p class="codec-lab-eyebrow">FEASIBILITY PROTOTYPE · 01</p>
        <h2>Find out what this browser can do.</h2>
        <p>
          Your files stay on this computer. Test codecs, transform a clip, and export a report. No uploads or FFmpeg.
        </p>
      </section>

      <div class="codec-lab-pair">
        <section class="codec-lab-panel" aria-labelledby="lab-engine">
          <h3 id="lab-engine">1. Check the engine</h3>
          <p class="codec-lab-hint">Support checks are hints. A successful conversion is stronger evidence.</p>
          <button type="button" class="codec-lab-primary" disabled={working} onClick={checkCodecs}>
            Check codecs
          </button>
          <pre class="codec-lab-pre" data-testid="capabilities">
            {capabilityText}
          </pre>
        </section>

        <section class="codec-lab-panel" aria-labelledby="lab-media">
          <h3 id="lab-media">2. Choose media</h3>
          <label class="codec-lab-file">
            Open a local video or audio file
            <input
              type="file"
              accept="video/*,audio/*,.mkv,.mov,.flac,.mpg,.mpeg,.vob,.avi,.flv,.wmv,.asf,.ts,.m2ts,.mts"
              disabled={working}
              onChange={(event) => {
                chooseFile(event.currentTarget.files?.[0]);
                event.currentTarget.value = '';
              }}
            />
          </label>
          <button type="button" disabled={working} onClick={generateClip}>
            Generate 3-second test clip
          </button>
          <p class="codec-lab-chosen" data-testid="chosen-file">
            {chosen ? `${chosen.name} · ${megabytes(chosen.size)} MB` : 'No file selected'}
          </p>
          {probeText && (
            <pre class="codec-lab-pre" data-testid="probe">
              {probeText}
            </pre>
          )}
        </section>
      </div>

      <section class="codec-lab-panel" aria-labelledby="lab-export">
        <h3 id="lab-export">3. Run a real export</h3>
        <p class="codec-lab-hint">
          Forces re-encoding of primary video/audio tracks. Rejects unexpected track loss. Output is held in memory;
          this lab limits inputs to 100 MB.
        </p>
        <div class="codec-lab-form">
          <label>
            Output
            <select
              value={format}
              disabled={working}
              onChange={(event) => setFormat(event.currentTarget.value as LabFormat)}
            >
              <option value="mp4">MP4 · H.264 + AAC</option>
              <option value="webm">WebM · VP9 + Opus</option>
              <option value="wav">WAV · audio extraction</option>
            </select>
          </label>
          <NumberField
            label="Start (seconds)"
            value={start}
            onValue={setStart}
            min={0}
            step={0.1}
            disabled={working}
          />
          <NumberField
            label="End (blank = full)"
            value={end}
            onValue={setEnd}
            min={0}
            step={0.1}
            disabled={working}
          />
          <NumberField
            label="Width (blank = source)"
            value={width}
            onValue={setWidth}
            min={2}
            step={2}
            disabled={working || audioOnly}
          />
          <label>
            Rotate
            <select
              value={String(rotate)}
              disabled={working || audioOnly}
              onChange={(event) => setRotate(Number(event.currentTarget.value) as LabJob['rotate'])}
            >
              <option value="0">0°</option>
              <option value="90">90°</option>
              <option value="180">180°</option>
              <option value="270">270°</option>
            </select>
          </label>
        </div>
        <div class="codec-lab-actions">
          <button type="button" class="codec-lab-primary" disabled={working || !chosen} onClick={convert}>
            Convert &amp; verify
          </button>
          <button type="button" disabled={!running} onClick={cancel}>
            Cancel
          </button>
          {output && outputAddress && (
            <a class="codec-lab-save" href={outputAddress} download={`zezido-output.${output.format}`}>
              Save output
            </a>
          )}
        </div>
        <progress class="codec-lab-progress" max={1} value={progress} aria-label="Conversion progress" />
        <p class="codec-lab-status" role="status" data-testid="lab-status">
          {status}
        </p>
        {output && outputAddress && output.format !== 'wav' && (
          <video class="codec-lab-player" controls preload="auto" src={outputAddress} data-testid="output-player" />
        )}
        {output && outputAddress && output.format === 'wav' && (
          <audio class="codec-lab-audio" controls preload="auto" src={outputAddress} data-testid="output-player" />
        )}
      </section>

      <section class="codec-lab-panel" aria-labelledby="lab-log">
        <div class="codec-lab-log-head">
          <h3 id="lab-log">Evidence log</h3>
          <button type="button" onClick={saveReport}>
            Save report
          </button>
        </div>
        <p class="codec-lab-hint">
          Reports omit file names and media content. Initial decode checks do not prove full playback quality or audio
          sync.
        </p>
        <pre class="codec-lab-pre codec-lab-runs" data-testid="runs">
          {JSON.stringify(runs, null, 2)}
        </pre>
      </section>

      <footer class="codec-lab-footer">
        Zezido Doda · Native desktop engines and cross-platform measurements remain separate milestones.
      </footer>
    </div>
  );
}
