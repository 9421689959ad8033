// The bridge as the page sees it, for the benchmarks that time work through `zezido --serve`:
// start the program, hold the session cookie, listen on /events and POST commands.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';

export function startProgram(zezido) {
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

export function request(server, method, path, { body = null, cookie = '', type = 'application/json' } = {}) {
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

export async function openSession(server) {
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

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
