// End-to-end: the real program in serve mode, driven by headless Chromium through Playwright.
// Usage: node tests/e2e/run.mjs <path to zezido>
// Prints one line per step; on failure, the step, the reason, the program's output and the page's
// console, then exits with status 1.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// playwright-core comes from the page's own packages (ui/node_modules).
const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const zezidoPath = process.argv[2];
if (!zezidoPath) {
  console.error('usage: node run.mjs <path to zezido>');
  process.exit(2);
}

const chromiumPath = process.env.ZEZIDO_CHROMIUM ?? '/usr/bin/chromium';
const stepTimeoutMs = 20_000;
const uuidV4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const scratch = mkdtempSync(join(tmpdir(), 'zezido-e2e-'));
const programOutput = [];
const pageConsole = [];
let program = null;
let context = null;

function remember(lines, prefix, chunk) {
  for (const line of chunk.toString().split('\n')) if (line) lines.push(prefix + line);
}

async function step(name, action) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no result after ${stepTimeoutMs} ms`)), stepTimeoutMs);
  });
  try {
    const result = await Promise.race([action(), timeout]);
    console.log(`ok   ${name}`);
    return result;
  } catch (error) {
    console.log(`FAIL ${name}`);
    throw Object.assign(new Error(`${name}: ${error.message}`), { reported: true });
  } finally {
    clearTimeout(timer);
  }
}

function startProgram() {
  return new Promise((resolve, reject) => {
    program = spawn(zezidoPath, ['--serve'], { stdio: ['ignore', 'pipe', 'pipe'] });
    program.on('error', reject);
    program.on('exit', (code, signal) =>
      reject(new Error(`zezido exited early (status ${code}, signal ${signal})`)),
    );
    program.stderr.on('data', (chunk) => remember(programOutput, 'stderr: ', chunk));
    let pending = '';
    program.stdout.on('data', (chunk) => {
      remember(programOutput, 'stdout: ', chunk);
      pending += chunk.toString();
      const address = pending.match(/http:\/\/127\.0\.0\.1:\d+\/\S*/);
      if (address) resolve(address[0]);
    });
  });
}

function stopProgram() {
  return new Promise((resolve, reject) => {
    if (!program || program.exitCode !== null || program.signalCode !== null) {
      resolve();
      return;
    }
    program.removeAllListeners('exit');
    const timer = setTimeout(() => {
      program.kill('SIGKILL');
      reject(new Error('zezido did not exit within 10 s of SIGTERM'));
    }, 10_000);
    program.on('exit', (code, signal) => {
      clearTimeout(timer);
      if (code === 0 || signal === 'SIGTERM') resolve();
      else reject(new Error(`zezido exited with status ${code}, signal ${signal}`));
    });
    program.kill('SIGTERM');
  });
}

async function main() {
  const address = await step('zezido --serve prints the page address', startProgram);

  context = await step('headless Chromium starts', () =>
    chromium.launchPersistentContext(join(scratch, 'profile'), {
      executablePath: chromiumPath,
      headless: true,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--no-first-run',
      ],
    }),
  );
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('console', (message) => pageConsole.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => pageErrors.push(error.message));

  await step('the page loads with the one-time key and shows the workspace', async () => {
    await page.goto(address);
    await page.getByRole('button', { name: 'Choose files' }).waitFor();
    if (new URL(page.url()).search.includes('key=')) {
      throw new Error(`the key stays in the address: ${page.url()}`);
    }
  });

  await step('outside the host there is no host marker and no zoom suppression', async () => {
    const state = await page.evaluate(() => ({
      marker: window.__ZEZIDO_HOST__ ?? null,
      windowClass: document.documentElement.classList.contains('zezido-window'),
    }));
    if (state.marker !== null || state.windowClass) {
      throw new Error(`unexpected host state ${JSON.stringify(state)}`);
    }
  });

  const fileName = 'café clip #1.wav';
  const filePath = join(scratch, fileName);
  const fileBytes = Buffer.from('RIFF....WAVEfmt zezido end-to-end');
  writeFileSync(filePath, fileBytes);

  await step('the landing view shows its texts and ways in', async () => {
    for (const text of [
      'YOUR MEDIA, MADE READY',
      'or drop video and audio here',
      'Convert, trim and resize on this device.',
    ]) {
      await page.getByText(text, { exact: false }).first().waitFor();
    }
    await page.getByRole('heading', { name: /A quick change\.\s*A whole batch\./ }).waitFor();
    await page.getByRole('button', { name: 'Try a generated sample' }).waitFor();
  });

  await step('a file chosen in the browser is uploaded and handed to the workspace', async () => {
    // The workspace answers with a line for the file: this one is not real audio, so it is
    // refused (or, where the workspace cannot take files, the call's failure names the file).
    await page.locator('input[type=file]').setInputFiles(filePath);
    await page.getByRole('status').filter({ hasText: `${fileName}: ` }).waitFor();
  });

  const token = await step('an upload registers a source under a fresh token', async () => {
    const answer = await page.evaluate(async (name) => {
      const response = await fetch(`/ipc/upload_source_file?name=${encodeURIComponent(name)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/octet-stream' },
        body: 'RIFF....WAVEfmt zezido end-to-end',
      });
      return { status: response.status, body: await response.json() };
    }, fileName);
    if (answer.status !== 200 || answer.body?.name !== fileName || !uuidV4.test(answer.body?.token)) {
      throw new Error(`upload answered ${answer.status} ${JSON.stringify(answer.body)}`);
    }
    return answer.body.token;
  });

  await step('the host reads the uploaded bytes back through the token', async () => {
    const read = await page.evaluate(async (t) => {
      const response = await fetch('/ipc/read_source_file', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ token: t }),
      });
      return { status: response.status, text: await response.text() };
    }, token);
    if (read.status !== 200 || read.text !== fileBytes.toString()) {
      throw new Error(`read answered ${read.status} ${JSON.stringify(read.text)}`);
    }
  });

  await step('a released token no longer reads', async () => {
    const read = await page.evaluate(async (t) => {
      const post = (command, body) =>
        fetch(`/ipc/${command}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(body),
        });
      await post('release_source_file', { token: t });
      const response = await post('read_source_file', { token: t });
      return { status: response.status, body: await response.json() };
    }, token);
    const message = read.body?.error?.message;
    if (read.status !== 422 || message !== 'Original location is unavailable') {
      throw new Error(`read after release answered ${read.status} ${JSON.stringify(read.body)}`);
    }
  });

  await step('the codec lab is shown for the query "lab"', async () => {
    await page.getByRole('link', { name: 'Codec diagnostics' }).click();
    await page.locator('.codec-lab').waitFor();
  });

  await step('the page raised no script errors', async () => {
    if (pageErrors.length) throw new Error(pageErrors.join('\n'));
  });

  await step('zezido stops on SIGTERM', stopProgram);
}

let failed = false;
try {
  await main();
  console.log('e2e: all steps passed');
} catch (error) {
  failed = true;
  if (!error.reported) console.log(`FAIL ${error.message}`);
  else console.log(`\n${error.message}`);
  console.log('\n--- zezido output ---');
  console.log(programOutput.slice(-40).join('\n') || '(none)');
  console.log('--- page console ---');
  console.log(pageConsole.slice(-40).join('\n') || '(none)');
} finally {
  await context?.close().catch(() => {});
  if (program && program.exitCode === null && program.signalCode === null) program.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
