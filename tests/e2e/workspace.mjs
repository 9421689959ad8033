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

/**
 * Drops files on the page the way a browser does: dragenter, dragover and drop carrying a
 * DataTransfer with File objects, dispatched on `selector`. `files` are {name, type, bytes}.
 */
async function dropFiles(page, selector, files) {
  await page.evaluate(
    ({ selector: where, files: list }) => {
      const transfer = new DataTransfer();
      for (const file of list) {
        transfer.items.add(new File([new Uint8Array(file.bytes)], file.name, { type: file.type }));
      }
      const target = document.querySelector(where);
      for (const type of ['dragenter', 'dragover', 'drop']) {
        target.dispatchEvent(
          new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }),
        );
      }
    },
    { selector, files: files.map((file) => ({ ...file, bytes: [...file.bytes] })) },
  );
}

/** The workspace message as shown (role status), once no intake is running. */
async function settledMessage(page) {
  await page.getByRole('button', { name: 'Opening…' }).waitFor({ state: 'detached' });
  return (await page.locator('.workspace-message').innerText()).trim();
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

  await step('files dropped on the page are uploaded and added; each drop replaces the error lines', async () => {
    // Not media: each is refused with its own line; the next drop's lines replace the earlier ones.
    const junk = (name) => ({ name, type: 'text/plain', bytes: Buffer.from(`not media: ${name}`) });
    await dropFiles(page, '.landing', [junk('first.txt'), junk('second.txt')]);
    await page.getByText(/^second\.txt: /m).waitFor();
    const first = (await settledMessage(page)).split('\n');
    if (first.length !== 2 || !first[0].startsWith('first.txt: ')) {
      throw new Error(`first drop's message: ${JSON.stringify(first)}`);
    }
    await dropFiles(page, '.landing', [junk('third.txt')]);
    await page.getByText(/^third\.txt: /m).waitFor();
    const second = (await settledMessage(page)).split('\n');
    if (second.length !== 1) throw new Error(`second drop's message: ${JSON.stringify(second)}`);

    await dropFiles(page, '.landing', [{ name: 'dropped tone.wav', type: 'audio/wav', bytes: toneWav() }]);
    await page.getByRole('heading', { name: 'dropped tone.wav' }).waitFor();
    if ((await settledMessage(page)) !== '') throw new Error('an accepted drop left the old lines');
  });

  await step('a reload opens a fresh, empty workspace again', async () => {
    await page.reload();
    await page.getByRole('button', { name: 'Try a generated sample' }).waitFor();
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

  await step('the queue\'s "+" opens the Add files panel, whose "Add files" opens the file chooser; Ctrl+O and Ctrl+Z still work after it', async () => {
    const wavPath = join(scratch, 'plus tone.wav');
    writeFileSync(wavPath, toneWav());
    await page.getByRole('button', { name: 'Add files' }).click();
    const panel = page.getByRole('dialog', { name: 'Add files' });
    await panel.waitFor({ timeout: 10_000 });
    const [chooser] = await Promise.all([
      page.waitForEvent('filechooser', { timeout: 10_000 }),
      panel.getByRole('button', { name: 'Add files', exact: true }).click(),
    ]);
    await chooser.setFiles(wavPath);
    await queueRow(page, 'plus tone.wav').waitFor();
    // The panel closes by itself once a file was added.
    await panel.waitFor({ state: 'detached' });

    await page.keyboard.press('Control+o');
    const dialog = page.getByRole('dialog', { name: 'Files' });
    await dialog.waitFor({ timeout: 10_000 });
    await dialog.getByRole('button', { name: 'Close files' }).click();
    await dialog.waitFor({ state: 'detached' });

    const id = await queueRow(page, 'plus tone.wav').getAttribute('data-item-id');
    await page.evaluate(async (itemId) => {
      await fetch('/ipc/workspace_remove_item', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ id: itemId }),
      });
    }, id);
    await queueRow(page, 'plus tone.wav').waitFor({ state: 'detached' });
    await page.locator('body').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('Control+z');
    await queueRow(page, 'plus tone.wav').waitFor({ timeout: 10_000 });
  });

  await step('"Codec diagnostics" opens the lab in a new tab; the workspace stays', async () => {
    const rowsBefore = await page.locator('.queue-row').count();
    const workspaceCalls = [];
    const context = page.context();
    const onRequest = (request) => {
      if (request.url().includes('/ipc/workspace_')) workspaceCalls.push(new URL(request.url()).pathname);
      // The host keeps one event stream per session: a subscription from the lab would take the
      // workspace tab's stream away.
      if (new URL(request.url()).pathname === '/events') workspaceCalls.push('/events');
    };
    context.on('request', onRequest);
    const link = page.getByRole('link', { name: 'Codec diagnostics' });
    if ((await link.getAttribute('target')) !== '_blank' || !/noopener/.test(await link.getAttribute('rel'))) {
      throw new Error('the link does not open a new tab without an opener');
    }
    const [lab] = await Promise.all([context.waitForEvent('page'), link.click()]);
    await lab.locator('.codec-lab').waitFor();
    await lab.getByText('Codec Lab').first().waitFor();
    await lab.waitForLoadState('networkidle');
    context.off('request', onRequest);
    if (workspaceCalls.length) throw new Error(`the lab called ${workspaceCalls.join(', ')}`);
    if (new URL(page.url()).searchParams.has('lab')) throw new Error('the workspace tab navigated');
    if ((await page.locator('.queue-row').count()) !== rowsBefore) throw new Error('the workspace lost rows');

    // The click closes the page it is made in, so the click's own wait may end with the page gone;
    // the close event is what tells that it worked.
    await Promise.all([
      lab.waitForEvent('close'),
      lab.getByRole('button', { name: 'Close' }).click({ noWaitAfter: true }).catch(() => {}),
    ]);
    // The workspace is still the same, live one.
    await page.keyboard.press('Control+o');
    const dialog = page.getByRole('dialog', { name: 'Files' });
    await dialog.waitFor({ timeout: 10_000 });
    if ((await dialog.getByRole('checkbox').count()) !== rowsBefore) throw new Error('Your files lost entries');
    await dialog.getByRole('button', { name: 'Close files' }).click();
  });

  if (pageErrors.length) throw new Error(`page errors: ${pageErrors.join('; ')}`);
}

await run(main);
