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

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import { loadavg } from 'node:os';
import { join } from 'node:path';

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

// ---- The program and its bridge

function startProgram() {
  return new Promise((resolve, reject) => {
    const child = spawn(zezido, ['--serve'], { stdio: ['ignore', 'pipe', 'inherit'] });
    child.on('error', reject);
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk.toString();
      const match = text.match(/http:\/\/([a-z0-9.]+):(\d+)(\/\S*)/);
      if (match) resolve({ child, name: match[1], port: Number(match[2]), path: match[3] });
    });
  });
}

function request(server, method, path, { body = null, cookie = '', type = 'application/json' } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { Host: `${server.name}:${server.port}`, Origin: `http://${server.name}:${server.port}` };
    if (cookie) headers.Cookie = cookie;
    if (body !== null) headers['Content-Type'] = type;
    const req = http.request({ host: '127.0.0.1', port: server.port, method, path, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    if (body !== null) req.write(body);
    req.end();
  });
}

async function openSession(server) {
  const page = await request(server, 'GET', server.path);
  const cookie = (page.headers['set-cookie'] ?? []).map((line) => line.split(';')[0]).join('; ');
  const snapshots = { latest: null, waiters: [] };
  const events = http.request({
    host: '127.0.0.1', port: server.port, path: '/events',
    headers: { Host: `${server.name}:${server.port}`, Cookie: cookie, Accept: 'text/event-stream' },
  }, (res) => {
    let pending = '';
    res.on('data', (chunk) => {
      pending += chunk.toString();
      let end;
      while ((end = pending.indexOf('\n\n')) >= 0) {
        const block = pending.slice(0, end);
        pending = pending.slice(end + 2);
        const data = block.split('\n').filter((line) => line.startsWith('data: ')).map((line) => line.slice(6)).join('');
        if (!data) continue;
        const delivery = JSON.parse(data);
        if (delivery.event !== 'zezido-workspace') continue;
        snapshots.latest = delivery.payload;
        const now = performance.now();
        for (const waiter of [...snapshots.waiters]) waiter(delivery.payload, now);
      }
    });
  });
  events.end();
  const call = async (command, args) => {
    const answer = await request(server, 'POST', `/ipc/${command}`, { body: JSON.stringify(args), cookie });
    if (answer.status !== 200) throw new Error(`${command}: ${answer.status} ${answer.body}`);
    return JSON.parse(answer.body.toString() || 'null');
  };
  const upload = async (path, name) => {
    const answer = await request(server, 'POST', `/ipc/upload_source_file?name=${encodeURIComponent(name)}`,
      { body: readFileSync(path), cookie, type: 'application/octet-stream' });
    if (answer.status !== 200) throw new Error(`upload: ${answer.status} ${answer.body}`);
    return JSON.parse(answer.body.toString());
  };
  // Resolves with the time the first snapshot satisfying `test` arrived.
  const until = (test) =>
    new Promise((resolve) => {
      const waiter = (snapshot, at) => {
        if (!test(snapshot)) return;
        snapshots.waiters.splice(snapshots.waiters.indexOf(waiter), 1);
        resolve(at);
      };
      snapshots.waiters.push(waiter);
      if (snapshots.latest && test(snapshots.latest)) waiter(snapshots.latest, performance.now());
    });
  await new Promise((resolve) => setTimeout(resolve, 200));
  await call('workspace_open', { defaultFilenamePattern: '' });
  return { call, upload, until, latest: () => snapshots.latest };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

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
const server = await startProgram();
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
