// How long a measured preview takes to show after the last settings change, measured through the
// bridge as the page sees it: `zezido --serve` runs as a whole process, this script holds the
// session cookie, listens on /events and POSTs the commands the page would. Reported: the time
// from the settings change to the first snapshot that shows a preview made for the new settings,
// minus the 350 ms pause, next to the command line tool doing the same encode:
//   1. a 1080p H.264 clip (60 s) exported as 720p MP4: `ffmpeg` encoding the same 2 s section
//      (libx264 + AAC at the same bitrates) from the same file (target: at most 1.3x + 100 ms);
//   2. a 12 MP photo to WebP at quality 75: `cwebp -q 75` on the same picture (target: at most
//      1.2x + 100 ms).
// Runs alternate (zezido, reference, reference, zezido, ...) after one warm-up each; medians are
// compared; the load average is printed before and after.
//
//   node bench/preview_latency_bench.mjs [zezido] (ROUNDS=7 BENCH_WORK=/tmp/zezido-preview-bench)

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { median, openSession, startProgram } from './lib/serve_session.mjs';

const zezido = process.argv[2] ?? 'build/release/host/zezido';
const rounds = Number(process.env.ROUNDS ?? 7);
const work = process.env.BENCH_WORK ?? '/tmp/zezido-preview-bench';
const pauseMs = 350;
mkdirSync(work, { recursive: true });

const clip = join(work, 'clip-1080p.mp4');
const photo = join(work, 'photo-12mp.png');
if (!existsSync(clip)) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1920x1080:rate=30',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', '60', '-vf', 'noise=alls=12:allf=t',
    '-c:v', 'libx264', '-preset', 'veryfast', '-b:v', '8M', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '128k',
    '-movflags', '+faststart', clip]);
}
if (!existsSync(photo)) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'mandelbrot=size=4000x3000',
    '-frames:v', '1', photo]);
}

const shownFor = (quality) => (snapshot) => {
  const panel = snapshot.derived.previewPanel;
  return panel && panel.current && !panel.loading && snapshot.derived.panelSettings?.quality === quality;
};

async function previewLatency(session, quality) {
  const started = performance.now();
  const shown = session.until(shownFor(quality));
  await session.call('workspace_apply_settings_patch', { patch: { quality } });
  return (await shown) - started - pauseMs;
}

function timeProcess(command, args) {
  const started = performance.now();
  execFileSync(command, args, { stdio: 'ignore' });
  return performance.now() - started;
}

async function job(name, file, patch, reference, factor) {
  const server = await startProgram(zezido);
  try {
    const session = await openSession(server);
    const source = await session.upload(file, file.split('/').pop());
    await session.call('workspace_add_host_files', { sources: [source] });
    await session.until((snapshot) => snapshot.derived.currentItem && !snapshot.state.busy);
    await session.call('workspace_apply_settings_patch', { patch });
    await session.until((snapshot) => snapshot.derived.previewPanel?.current && !snapshot.derived.previewPanel.loading);
    const ours = [];
    const theirs = [];
    // Warm-up, then alternate: A B B A ...
    await previewLatency(session, 61);
    timeProcess(...reference);
    for (let i = 0; i < rounds; i += 1) {
      const quality = 62 + i;
      if (i % 2 === 0) {
        ours.push(await previewLatency(session, quality));
        theirs.push(timeProcess(...reference));
      } else {
        theirs.push(timeProcess(...reference));
        ours.push(await previewLatency(session, quality));
      }
    }
    const a = median(ours);
    const b = median(theirs);
    const target = factor * b + 100;
    console.log(`  ${name}: zezido ${a.toFixed(0)} ms after the pause, reference ${b.toFixed(0)} ms; ` +
      `target <= ${target.toFixed(0)} ms: ${a <= target ? 'met' : 'NOT met'}`);
    return a <= target;
  } finally {
    server.child.kill();
  }
}

console.log(`preview_latency_bench: load before: ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
const outMp4 = join(work, 'section.mp4');
const okVideo = await job(
  '1080p H.264 -> 720p MP4 preview',
  clip,
  { format: 'mp4', resizeMode: 'width', width: 1280, videoBitrateMode: 'custom', videoBitrate: 2500000 },
  ['ffmpeg', ['-v', 'error', '-y', '-ss', '0', '-t', '2', '-i', clip, '-vf', 'scale=1280:720',
    '-c:v', 'libx264', '-b:v', '2500k', '-c:a', 'aac', '-b:a', '128k', outMp4]],
  1.3,
);
const okPhoto = await job(
  '12 MP photo -> WebP preview',
  photo,
  { format: 'webp' },
  ['cwebp', ['-quiet', '-q', '75', photo, '-o', join(work, 'photo.webp')]],
  1.2,
);
console.log(`preview_latency_bench: load after: ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
process.exit(okVideo && okPhoto ? 0 : 1);
