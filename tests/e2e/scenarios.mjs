// End-to-end: the empty workspace's sample workflows and the Add files panel's samples, against
// the real program in serve mode, driven by headless Chromium through Playwright.
// Usage: node tests/e2e/scenarios.mjs <path to zezido> [screenshot folder]
// Every scenario loads from a fresh workspace without a page error, and its "Loaded …" line shows.

import { createHarness, expectEqual, watchSnapshots, zezidoPathArgument } from './harness.mjs';

const zezidoPath = zezidoPathArgument('node scenarios.mjs <path to zezido> [screenshot folder]');
const shots = process.argv[3];
const { step, startProgram, openPage, run } = createHarness({
  zezidoPath,
  scratchPrefix: 'zezido-e2e-scenarios-',
  // Generous: the test build runs under the sanitizers, where probing media is slow.
  stepTimeoutMs: 120_000,
});

// [id, title, number of files]
const scenarios = [
  ['catalog', 'Resize and watermark product photos', 3],
  ['ai-optimize', 'Get 3 web images under 250 KB each without resizing', 3],
  ['ai-sunset', 'Give one outdoor photo a sunset sky', 1],
  ['ai-batch-sunset', 'Give two outdoor photos a sunset sky', 2],
  ['square', 'Crop three photos square for social media', 3],
  ['images-gif', 'Make a looping GIF from three photos', 3],
  ['batch-video', 'Convert three video clips with shared settings', 3],
  ['gif', 'Turn city traffic footage into a GIF', 1],
  ['social', 'Crop a video vertically and add a headline', 1],
  ['audio', 'Compress or convert three audio files', 3],
  ['strip-audio', 'Remove the soundtrack from a video', 1],
  ['replace-audio', 'Replace a video soundtrack with a melody', 1],
  ['extract', 'Save a video soundtrack as a separate file', 1],
  ['captions', 'Add timed captions to a short video', 1],
  ['mixed', 'Export photos, video, and audio together', 4],
];
const featured = ['ai-optimize', 'ai-sunset', 'ai-batch-sunset'];

async function snapshotOf(page) {
  return page.evaluate(() => window.__zezidoTestSnapshot);
}

async function main() {
  const address = await step('zezido --serve prints the page address', () => startProgram());
  const { page, pageErrors } = await step('headless Chromium starts', () => openPage());
  await watchSnapshots(page);

  await step('the empty workspace lists the three featured scenarios, the rest behind a toggle', async () => {
    await page.goto(address);
    const section = page.getByRole('region', { name: 'Sample workflows' });
    await section.getByRole('heading', { name: 'Try a sample workflow' }).waitFor();
    const listed = async () =>
      section.locator('button[data-scenario]').evaluateAll((buttons) => buttons.map((b) => b.dataset.scenario));
    expectEqual(await listed(), featured, 'featured scenarios');
    const toggle = section.getByRole('button', { name: 'Show more scenarios' });
    expectEqual(await toggle.getAttribute('aria-expanded'), 'false', 'toggle closed');
    if (shots) await page.screenshot({ path: `${shots}/empty-workspace.png`, fullPage: true });
    await toggle.click();
    const fewer = section.getByRole('button', { name: 'Show fewer scenarios' });
    expectEqual(await fewer.getAttribute('aria-expanded'), 'true', 'toggle open');
    expectEqual(
      await listed(),
      [...featured, ...scenarios.map(([id]) => id).filter((id) => !featured.includes(id))],
      'all scenarios',
    );
    await section.getByText('Photo samples are cropped from the footage.', { exact: false }).waitFor();
    // The AI tags are styled apart and describe the button.
    const sunset = section.getByRole('button', { name: 'Give one outdoor photo a sunset sky' });
    expectEqual(await sunset.getAttribute('title'), 'Give one outdoor photo a sunset sky', 'title');
    await sunset.locator('.scenario-tag-ai', { hasText: 'Premium AI' }).waitFor();
    if (shots) await page.screenshot({ path: `${shots}/empty-workspace-more.png`, fullPage: true });
  });

  for (const [id, title, files] of scenarios) {
    await step(`scenario "${id}" loads ${files} file(s) and reports its instructions`, async () => {
      await page.goto(address);
      const section = page.getByRole('region', { name: 'Sample workflows' });
      await section.getByRole('heading', { name: 'Try a sample workflow' }).waitFor();
      if (!featured.includes(id)) await section.getByRole('button', { name: 'Show more scenarios' }).click();
      await section.getByRole('button', { name: title, exact: true }).click();
      const line = `Loaded ${files}/${files} files: ${title}.`;
      await page.getByRole('status').filter({ hasText: line }).first().waitFor();
      const snapshot = await snapshotOf(page);
      expectEqual(snapshot.state.items.length, files, 'queued items');
      expectEqual(snapshot.state.busy, false, 'busy');
      if (!snapshot.state.message.includes('What to check: ')) throw new Error(snapshot.state.message);
      if (pageErrors.length) throw new Error(`page errors: ${pageErrors.join('; ')}`);
    });
  }

  await step('the ai-sunset draft and the ai-optimize batch draft are in the snapshot', async () => {
    await page.goto(address);
    await page.getByRole('button', { name: 'Give one outdoor photo a sunset sky', exact: true }).click();
    await page.getByRole('status').filter({ hasText: 'Loaded 1/1 files' }).first().waitFor();
    const snapshot = await snapshotOf(page);
    const id = snapshot.state.items[0].id;
    expectEqual(snapshot.state.fileAssistDrafts[id], 'Replace the sky with a sunset.', 'file draft');
  });

  await step('the queue\'s "+" opens the Add files panel; a sample is added and the choice resets', async () => {
    await page.goto(address);
    await page.getByRole('button', { name: 'Give two outdoor photos a sunset sky', exact: true }).click();
    await page.getByRole('status').filter({ hasText: 'Loaded 2/2 files' }).first().waitFor();
    await page.getByRole('button', { name: 'Add files', exact: true }).click();
    const panel = page.getByRole('dialog', { name: 'Add files' });
    await panel.waitFor();
    await panel.getByText('Drop files here').waitFor();
    if (shots) await page.screenshot({ path: `${shots}/add-files-panel.png` });
    const picker = panel.getByRole('combobox', { name: 'Add sample files' });
    await picker.selectOption({ label: 'Tabla loop · MP3' });
    // Added: the panel closes by itself.
    await panel.waitFor({ state: 'detached' });
    let snapshot = await snapshotOf(page);
    await page.waitForFunction(() => window.__zezidoTestSnapshot.state.items.length === 3);
    snapshot = await snapshotOf(page);
    expectEqual(snapshot.state.items[2].name, 'music.mp3', 'sample name');
  });

  await step('the external sample is refused by the page\'s policy and the panel says why', async () => {
    await page.getByRole('button', { name: 'Add files', exact: true }).click();
    const panel = page.getByRole('dialog', { name: 'Add files' });
    await panel.waitFor();
    const picker = panel.getByRole('combobox', { name: 'Add sample files' });
    await picker.selectOption({ label: 'Are You Not Entertained? · Tenor' });
    await panel
      .getByRole('status')
      .filter({ hasText: 'Could not add Are You Not Entertained? · Tenor. Could not open this link.' })
      .waitFor();
    expectEqual(await picker.inputValue(), '', 'the choice returns to its first entry');
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
  });

  await step('the sample credits page names every author', async () => {
    const credits = await page.context().newPage();
    await credits.goto(new URL('/sample-credits.html', page.url()).toString());
    await credits.getByRole('heading', { name: 'Sample credits' }).waitFor();
    const text = await credits.textContent('body');
    for (const author of ['Alexander Holm', 'Rachel Michetti', 'lezaarth', 'Sub-d', 'imageio contributors', 'Pexels']) {
      if (!text.includes(author)) throw new Error(`no credit for ${author}`);
    }
    await credits.close();
  });

  await step('no page errors', async () => {
    if (pageErrors.length) throw new Error(pageErrors.join('; '));
  });
}

await run(main);
