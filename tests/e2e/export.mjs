// End-to-end: export and saving through the page, against the real program in serve mode with a
// scripted folder panel, driven by headless Chromium through Playwright. The generated sample is
// downloaded once under its planned name, renamed in the filename dialog, and exported into a
// folder chosen through the destination dialog; the saved file is probed with `zezido probe`.
// Usage: node tests/e2e/export.mjs <path to zezido> [screenshot folder]
// Prints one line per step; on failure, the step, the reason, the program's output and the page's
// console, then exits with status 1.

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const zezidoPath = process.argv[2];
const screenshots = process.argv[3] ?? null; // kept only when asked for
if (!zezidoPath) {
  console.error('usage: node export.mjs <path to zezido> [screenshot folder]');
  process.exit(2);
}

const chromiumPath = process.env.ZEZIDO_CHROMIUM ?? '/usr/bin/chromium';
// Generous: the test build runs under the sanitizers, where converting media is slow.
const stepTimeoutMs = 120_000;

const scratch = mkdtempSync(join(tmpdir(), 'zezido-e2e-export-'));
const folder = join(scratch, 'exports');
mkdirSync(folder);
const picks = join(scratch, 'picks.json');
writeFileSync(picks, JSON.stringify({ folders: [folder] }));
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
    program = spawn(zezidoPath, ['--serve', '--scripted-dialogs', picks], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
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

async function shoot(page, name, locator = null) {
  if (!screenshots) return;
  mkdirSync(screenshots, { recursive: true });
  const path = join(screenshots, `${name}.png`);
  if (locator) await locator.screenshot({ path });
  else await page.screenshot({ path });
}

/** The workspace's newest pushed state, as the page's own event stream carries it. */
async function watchSnapshots(page) {
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        const events = new EventSource('/events');
        events.onopen = () => resolve();
        events.onmessage = (message) => {
          const delivery = JSON.parse(message.data);
          if (delivery.event !== 'zezido-workspace') return;
          const last = window.__zezidoTestSnapshot;
          if (!last || delivery.payload.version > last.version) {
            window.__zezidoTestSnapshot = delivery.payload;
          }
        };
      }),
  );
}

function latestSnapshot(page) {
  return page.evaluate(() => window.__zezidoTestSnapshot ?? null);
}

/** Probes a file with the program's own probe; its JSON, or a failure with the output. */
function probe(path) {
  return JSON.parse(execFileSync(zezidoPath, ['probe', path], { encoding: 'utf8' }));
}

function expectEqual(actual, expected, what) {
  if (actual !== expected) throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

async function main() {
  const address = await step('zezido --serve with a scripted folder panel prints the address', startProgram);
  context = await step('headless Chromium starts', () =>
    chromium.launchPersistentContext(join(scratch, 'profile'), {
      executablePath: chromiumPath,
      headless: true,
      acceptDownloads: true,
      viewport: { width: 1200, height: 900 },
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'],
    }),
  );
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('console', (message) => pageConsole.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => pageErrors.push(error.message));

  const panel = page.getByRole('region', { name: 'Save file panel' });
  const message = page.locator('.workspace-message');
  const sampleName = 'synthetic-av.webm';
  const renameButton = page.getByRole('button', { name: `Rename output for ${sampleName}` });

  await step('the generated sample opens in the File Editor with the save panel', async () => {
    await page.goto(address);
    await watchSnapshots(page);
    await page.getByRole('button', { name: 'Try a generated sample' }).click();
    await page.getByRole('heading', { name: sampleName }).waitFor();
    await panel.getByRole('heading', { name: 'Save file' }).waitFor();
    await panel.locator('button.save-panel-export.unnoticed:not(:disabled)').waitFor();
    await panel.getByRole('button', { name: 'Destination: Download file' }).waitFor();
    await shoot(page, 'save-panel-unnoticed', panel);
  });

  const planned = await renameButton.textContent();
  await step('Export file downloads one file under its planned name', async () => {
    if (!/^synthetic-av-zezido\.\w+$/.test(planned)) throw new Error(`planned name ${planned}`);
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: stepTimeoutMs }),
      panel.getByRole('button', { name: 'Export file' }).click(),
    ]);
    expectEqual(download.suggestedFilename(), planned, 'download name');
    const saved = join(scratch, 'download');
    await download.saveAs(saved);
    const probed = probe(saved);
    if (!(probed.duration > 0)) throw new Error(`the download probes as ${JSON.stringify(probed)}`);
    await page.waitForFunction(() => !window.__zezidoTestSnapshot?.state.exporting);
    await message.filter({ hasText: '1 of 1 exports complete.' }).waitFor();
    expectEqual(await message.textContent(), '1 of 1 exports complete.', 'message');
    const snapshot = await latestSnapshot(page);
    const last = snapshot.state.activity.at(-1);
    expectEqual(last?.detail, `Download started: ${planned}`, 'processing log entry');
    expectEqual(last?.place, 'On device', 'processing log place');
    // The button was pressed: no longer highlighted; the item's output can be downloaded again.
    if (await panel.locator('button.save-panel-export.unnoticed').count()) throw new Error('still highlighted');
    await panel.getByRole('button', { name: 'Download export' }).waitFor();
    await shoot(page, 'save-panel-after-download', panel);
  });

  await step('the filename dialog renames the output with a live preview', async () => {
    await renameButton.click();
    const dialog = page.getByRole('dialog', { name: 'Edit output filename' });
    await dialog.waitFor();
    const field = dialog.getByRole('textbox', { name: `Name for ${sampleName}` });
    expectEqual(await field.inputValue(), planned.replace(/\.\w+$/, ''), 'initial text');
    const extension = planned.slice(planned.lastIndexOf('.'));
    await field.fill('holiday: clip');
    await dialog.getByText(`holiday- clip${extension}`, { exact: true }).waitFor();
    await shoot(page, 'rename-dialog-item', dialog);
    await dialog.getByRole('radio', { name: 'Batch filename pattern' }).check();
    const pattern = dialog.getByRole('textbox', { name: 'File name pattern' });
    await pattern.fill('{index}-{format}');
    await dialog.getByText(`01-${extension.slice(1)}${extension}`, { exact: true }).waitFor();
    await shoot(page, 'rename-dialog-pattern', dialog);
    await dialog.getByRole('radio', { name: 'This file only' }).check();
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: `Rename output for ${sampleName}` })
      .filter({ hasText: `holiday- clip${extension}` })
      .waitFor();
  });

  const saveName = (await renameButton.textContent()).trim();
  await step('the destination dialog chooses a folder through the host panel', async () => {
    await panel.getByRole('button', { name: 'Destination: Download file' }).click();
    const dialog = page.getByRole('dialog', { name: 'Export destination' });
    await dialog.waitFor();
    await dialog.getByText('Choose where Zezido saves exports.').waitFor();
    await shoot(page, 'destination-dialog-download', dialog);
    await dialog.getByRole('button', { name: 'Choose folder…' }).click();
    await dialog.getByText(folder, { exact: true }).waitFor();
    await dialog.getByLabel('If a name exists').selectOption('skip');
    await dialog.getByRole('button', { name: 'Choose folder…', pressed: true }).waitFor();
    await page.waitForFunction(
      () => window.__zezidoTestSnapshot?.derived.savePanel.destination.dialog?.conflict === 'skip',
    );
    await shoot(page, 'destination-dialog-folder', dialog);
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    await panel.getByRole('button', { name: `Destination: ${folder}` }).waitFor();
  });

  await step('Export file saves the verified output into the chosen folder', async () => {
    await panel.getByRole('button', { name: 'Export file' }).click();
    const expected = `1 of 1 exports complete. Saved 1 file to ${folder}. ${saveName}`;
    await message.filter({ hasText: expected }).waitFor({ timeout: stepTimeoutMs });
    expectEqual(await message.textContent(), expected, 'message');
    expectEqual(readdirSync(folder).join('|'), saveName, 'folder contents');
    const probed = probe(join(folder, saveName));
    if (!(probed.duration > 0)) throw new Error(`the saved file probes as ${JSON.stringify(probed)}`);
    await panel.getByRole('button', { name: 'Save completed exports to folder' }).waitFor();
    await shoot(page, 'save-panel-folder', panel);
    await shoot(page, 'workspace-after-folder-save');
  });

  await step('saving again under "skip" leaves the file and says so', async () => {
    await panel.getByRole('button', { name: 'Save completed exports to folder' }).click();
    await message.filter({ hasText: `Saved 0 files to ${folder} · 1 skipped.` }).waitFor();
    expectEqual(readdirSync(folder).length, 1, 'files in the folder');
  });

  if (!existsSync(join(folder, saveName))) throw new Error('the saved file went away');
  if (pageErrors.length) throw new Error(`page errors: ${pageErrors.join('; ')}`);
}

let status = 0;
try {
  await main();
} catch (error) {
  status = 1;
  if (!error.reported) console.log(`FAIL ${error.message}`);
  console.log(`reason: ${error.message}`);
  console.log('--- program output ---');
  for (const line of programOutput.slice(-60)) console.log(line);
  console.log('--- page console ---');
  for (const line of pageConsole.slice(-60)) console.log(line);
} finally {
  if (context) await context.close().catch(() => {});
  try {
    await stopProgram();
  } catch (error) {
    console.log(`FAIL zezido stops on SIGTERM: ${error.message}`);
    for (const line of programOutput.slice(-60)) console.log(line);
    status = 1;
  }
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(status);
