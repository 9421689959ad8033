// End-to-end: the workspace through the page, against the real program in serve mode, driven by
// headless Chromium through Playwright.
// Usage: node tests/e2e/workspace.mjs <path to zezido>
// Prints one line per step; on failure, the step, the reason, the program's output and the page's
// console, then exits with status 1.

import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createHarness, zezidoPathArgument } from './harness.mjs';

const zezidoPath = zezidoPathArgument('node workspace.mjs <path to zezido>');
const { scratch, step, startProgram, openPage, run } = createHarness({
  zezidoPath,
  scratchPrefix: 'zezido-e2e-workspace-',
  // Generous: the test build runs under the sanitizers, where making and probing media is slow.
  stepTimeoutMs: 60_000,
});

/** One second of a 440 Hz tone as 16-bit mono WAV at 8000 Hz. */
function toneWav() {
  const rate = 8000;
  const samples = rate;
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i += 1) {
    data.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

/** Waits until the image with this alternative text has been decoded. */
async function waitForLoadedImage(page, alt) {
  const image = page.getByRole('img', { name: alt }).first();
  await image.waitFor();
  await page.waitForFunction(
    (text) =>
      [...document.querySelectorAll('img')].some(
        (img) => img.alt === text && img.complete && img.naturalWidth > 0,
      ),
    alt,
  );
}

function queueRow(page, name) {
  return page.locator('.queue-row').filter({ hasText: name });
}

async function main() {
  const address = await step('zezido --serve prints the page address', () => startProgram());
  const { page, pageErrors } = await step('headless Chromium starts', () => openPage());

  await step('the page opens a workspace and shows the landing view', async () => {
    await page.goto(address);
    await page.getByRole('button', { name: 'Try a generated sample' }).waitFor();
  });

  await step('"Try a generated sample" adds an item with a thumbnail', async () => {
    await page.getByRole('button', { name: 'Try a generated sample' }).click();
    await waitForLoadedImage(page, 'Preview of synthetic-av.webm');
    await page.getByRole('heading', { name: 'synthetic-av.webm' }).waitFor();
  });

  await step('a file chosen in the browser is uploaded and added', async () => {
    const wavPath = join(scratch, 'tone.wav');
    writeFileSync(wavPath, toneWav());
    await page.locator('input[type=file][data-testid=source-upload]').setInputFiles(wavPath);
    // Two items selected: the Batch Editor lists both.
    await queueRow(page, 'tone.wav').waitFor();
    await queueRow(page, 'synthetic-av.webm').waitFor();
  });

  await step('a reload opens a fresh, empty workspace', async () => {
    await page.reload();
    await page.getByRole('button', { name: 'Try a generated sample' }).waitFor();
    if ((await page.locator('.queue-row').count()) !== 0) throw new Error('rows survived the reload');
  });

  await step('adding sample images gives two stills and the Batch Editor', async () => {
    await page.keyboard.press('Control+o');
    const dialog = page.getByRole('dialog', { name: 'Files' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Add sample images' }).click();
    await dialog.getByText('Synthetic color gradient.jpg').waitFor();
    await dialog.getByRole('button', { name: /^Done/ }).click();
    await dialog.waitFor({ state: 'detached' });
    for (const name of ['Synthetic transparent graphic.png', 'Synthetic color gradient.jpg']) {
      await queueRow(page, name).waitFor();
      await waitForLoadedImage(page, `Preview of ${name}`);
    }
    if ((await page.locator('.queue-row').count()) !== 2) throw new Error('expected two rows');
  });

  await step('a delete in the batch shows "Deleted <name>." and Undo brings the row back', async () => {
    const name = 'Synthetic color gradient.jpg';
    const id = await queueRow(page, name).getAttribute('data-item-id');
    // The rows' own remove entry comes with the row actions menu; the command is the same.
    const status = await page.evaluate(async (itemId) => {
      const response = await fetch('/ipc/workspace_remove_item', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ id: itemId }),
      });
      return response.status;
    }, id);
    if (status !== 200) throw new Error(`workspace_remove_item answered ${status}`);
    await page.getByText(`Deleted ${name}.`).waitFor();
    await queueRow(page, name).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Undo' }).click();
    await queueRow(page, name).waitFor();
    await page.getByText(`Deleted ${name}.`).waitFor({ state: 'detached' });
  });

  await step('the codec diagnostics link opens the lab', async () => {
    await page.getByRole('link', { name: 'Codec diagnostics' }).click();
    await page.locator('.codec-lab').waitFor();
    await page.getByText('Codec Lab').first().waitFor();
  });

  if (pageErrors.length) throw new Error(`page errors: ${pageErrors.join('; ')}`);
}

await run(main);
