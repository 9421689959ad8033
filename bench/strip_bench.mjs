// How long the trim timeline's context strip takes for one visible window of a 10-minute 1080p
// video, measured through the bridge as the page sees it: `zezido --serve` runs as a whole
// process, this script holds the session cookie and POSTs workspace_context_strip for the windows
// the page asks at zoom 1, 2, 4, 8 and 16 (each at a few scroll places). Target: under 400 ms per
// window (median). Next to it, the command line tool doing the same work: `ffmpeg` seeking to the
// same eight times, scaling each frame to 144 px wide, cropping to 96 × 60 tiles and writing one
// 768 × 60 JPEG. Runs alternate (zezido, reference, reference, zezido, ...) after one warm-up
// each; medians are compared; the load average is printed before and after.
//
//   node bench/strip_bench.mjs [zezido] (ROUNDS=5 BENCH_WORK=/tmp/zezido-strip-bench)

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { median, openSession, startProgram } from './lib/serve_session.mjs';

const zezido = process.argv[2] ?? 'build/release/host/zezido';
const rounds = Number(process.env.ROUNDS ?? 5);
const work = process.env.BENCH_WORK ?? '/tmp/zezido-strip-bench';
const targetMs = 400;
mkdirSync(work, { recursive: true });

const clip = join(work, 'clip-10min-1080p.mp4');
if (!existsSync(clip)) {
  // Two-second key frame interval, as cameras and screen recorders write; under the workspace's
  // 100 MB source limit.
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1920x1080:rate=30',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', '600',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '60', '-b:v', '1100k', '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', '-b:a', '128k', '-movflags', '+faststart', clip]);
}
const duration = 600;


// The windows the page asks: for each zoom, three scroll places (start, middle, end).
const windows = [];
for (const zoom of [1, 2, 4, 8, 16]) {
  const span = duration / zoom;
  for (const place of [0, 0.5, 1]) {
    const from = place * (duration - span);
    windows.push({ zoom, from, to: from + span });
  }
}
const tileTimes = ({ from, to }) =>
  Array.from({ length: 8 }, (_, tile) => Math.max(0, Math.min(duration - 0.02, from + ((tile + 0.5) / 8) * (to - from))));

// ffmpeg: one input per tile, seeked to its time, one frame each, scaled and cropped, tiled.
function referenceArgs(window) {
  const inputs = [];
  const chains = [];
  tileTimes(window).forEach((time, index) => {
    inputs.push('-ss', time.toFixed(3), '-i', clip);
    chains.push(`[${index}:v]trim=end_frame=1,scale=144:-2,scale=96:60:force_original_aspect_ratio=increase,crop=96:60[t${index}]`);
  });
  const filter = `${chains.join(';')};${Array.from({ length: 8 }, (_, i) => `[t${i}]`).join('')}hstack=inputs=8[out]`;
  return ['-v', 'error', '-y', ...inputs, '-filter_complex', filter, '-map', '[out]', '-frames:v', '1', '-q:v', '5',
    join(work, 'strip.jpg')];
}

function timeProcess(args) {
  const started = performance.now();
  execFileSync('ffmpeg', args, { stdio: 'ignore' });
  return performance.now() - started;
}

async function timeStrip(session, id, window) {
  const started = performance.now();
  const strip = await session.call('workspace_context_strip', { id, from: window.from, to: window.to });
  const elapsed = performance.now() - started;
  if (strip.kind !== 'thumbnails') throw new Error(`expected thumbnails, got ${strip.kind}`);
  return elapsed;
}

console.log(`strip_bench: load before: ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
const server = await startProgram(zezido);
let met = false;
try {
  const session = await openSession(server);
  const source = await session.upload(clip, 'clip-10min-1080p.mp4');
  await session.call('workspace_add_host_files', { sources: [source] });
  await session.until((snapshot) => snapshot.derived.currentItem && !snapshot.state.busy);
  const id = session.latest().derived.currentItem;
  await timeStrip(session, id, windows[0]);
  timeProcess(referenceArgs(windows[0]));
  const ours = [];
  const theirs = [];
  for (let round = 0; round < rounds; round += 1) {
    for (const [index, window] of windows.entries()) {
      if ((round + index) % 2 === 0) {
        ours.push(await timeStrip(session, id, window));
        theirs.push(timeProcess(referenceArgs(window)));
      } else {
        theirs.push(timeProcess(referenceArgs(window)));
        ours.push(await timeStrip(session, id, window));
      }
    }
  }
  const a = median(ours);
  const b = median(theirs);
  const worst = Math.max(...ours);
  met = a < targetMs;
  console.log(`  strip of a 10-minute 1080p video, ${ours.length} windows at zoom 1-16: zezido median ` +
    `${a.toFixed(0)} ms (slowest ${worst.toFixed(0)} ms), ffmpeg ${b.toFixed(0)} ms; ` +
    `target < ${targetMs} ms: ${met ? 'met' : 'NOT met'}`);
} finally {
  server.child.kill();
}
console.log(`strip_bench: load after: ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
process.exit(met ? 0 : 1);
