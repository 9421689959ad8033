// End-to-end: export and saving through the page, against the real program in serve mode with a
// scripted folder panel, driven by headless Chromium through Playwright. The generated sample is
// downloaded once under its planned name, renamed in the filename dialog, and exported into a
// folder chosen through the destination dialog; the saved file is probed with `zezido probe`.
// Usage: node tests/e2e/export.mjs <path to zezido> [screenshot folder]
// Prints one line per step; on failure, the step, the reason, the program's output and the page's
// console, then exits with status 1.

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createHarness, watchSnapshots, zezidoPathArgument } from './harness.mjs';

const zezidoPath = zezidoPathArgument('node export.mjs <path to zezido> [screenshot folder]');
const screenshots = process.argv[3] ?? null; // kept only when asked for
// Generous: the test build runs under the sanitizers, where converting media is slow.
const stepTimeoutMs = 120_000;
const { scratch, step, startProgram, openPage, run } = createHarness({
  zezidoPath,
  scratchPrefix: 'zezido-e2e-export-',
  stepTimeoutMs,
});

const folder = join(scratch, 'exports');
mkdirSync(folder);
const picks = join(scratch, 'picks.json');
writeFileSync(picks, JSON.stringify({ folders: [folder] }));

async function shoot(page, name, locator = null) {
  if (!screenshots) return;
  mkdirSync(screenshots, { recursive: true });
  const path = join(screenshots, `${name}.png`);
  if (locator) await locator.screenshot({ path });
  else await page.screenshot({ path });
}

/** The workspace's newest pushed state, as the page's own event stream carries it. */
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
  const address = await step('zezido --serve with a scripted folder panel prints the address', () =>
    startProgram(['--scripted-dialogs', picks]),
  );
  const { page, pageErrors } = await step('headless Chromium starts', () =>
    openPage({ acceptDownloads: true, viewport: { width: 1200, height: 900 } }),
  );

  const panel = page.getByRole('region', { name: 'Save file panel' });
  const message = page.locator('.workspace-message');
  const sampleName = 'synthetic-av.webm';
  const renameButton = page.getByRole('button', { name: `Rename output for ${sampleName}` });

  await step('the generated sample opens in the File Editor with the save panel', async () => {
    await watchSnapshots(page);
    await page.goto(address);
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

await run(main);
