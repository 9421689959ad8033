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

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import { loadavg } from 'node:os';
import { join } from 'node:path';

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
    const req = http.request({ host: '127.0.0.1', port: server.port, method, path, headers }, (res) => {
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
  return { call, upload, until };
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

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function job(name, file, patch, reference, factor) {
  const server = await startProgram();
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
