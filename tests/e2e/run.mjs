// End-to-end: the real program in serve mode, driven by headless Chromium through Playwright.
// Usage: node tests/e2e/run.mjs <path to zezido>
// Prints one line per step; on failure, the step, the reason, the program's output and the page's
// console, then exits with status 1.

import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createHarness, zezidoPathArgument } from './harness.mjs';

const zezidoPath = zezidoPathArgument('node run.mjs <path to zezido>');
const uuidV4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const { scratch, step, startProgram, stopProgram, openPage, run } = createHarness({
  zezidoPath,
  scratchPrefix: 'zezido-e2e-',
  stepTimeoutMs: 20_000,
});

async function main() {
  const address = await step('zezido --serve prints the page address', () => startProgram());

  const { page, pageErrors } = await step('headless Chromium starts', () => openPage());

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

  await step('the codec lab is shown for the query "lab", in a tab of its own', async () => {
    const [lab] = await Promise.all([
      page.context().waitForEvent('page'),
      page.getByRole('link', { name: 'Codec diagnostics' }).click(),
    ]);
    await lab.locator('.codec-lab').waitFor();
    if (!new URL(lab.url()).searchParams.has('lab')) throw new Error(`the lab tab shows ${lab.url()}`);
  });

  await step('the page raised no script errors', async () => {
    if (pageErrors.length) throw new Error(pageErrors.join('\n'));
  });

  await step('zezido stops on SIGTERM', stopProgram);
  console.log('e2e: all steps passed');
}

await run(main);
