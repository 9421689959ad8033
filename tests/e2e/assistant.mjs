// End-to-end: "Ask Zezido AI" through the page, against the real program in serve mode, driven by
// headless Chromium through Playwright. A photo gets "under 2 MB", then a 640 px width: each
// request lands in the item's settings and in the history; editing the first request re-applies
// the second; the Processing log lists where each step ran.
// Usage: node tests/e2e/assistant.mjs <path to zezido> [screenshot folder]

import { createHarness, expectEqual, watchSnapshots, zezidoPathArgument } from './harness.mjs';

const zezidoPath = zezidoPathArgument('node assistant.mjs <path to zezido> [screenshot folder]');
const shots = process.argv[3];
const { step, startProgram, openPage, run } = createHarness({
  zezidoPath,
  scratchPrefix: 'zezido-e2e-assistant-',
  // Generous: the test build runs under the sanitizers, where test encodes are slow.
  stepTimeoutMs: 180_000,
});

async function snapshotOf(page) {
  return page.evaluate(() => window.__zezidoTestSnapshot);
}

/** Types `text` into the composer and sends it with Enter. */
async function ask(panel, label, text) {
  const composer = panel.getByRole('textbox', { name: label });
  await composer.fill(text);
  await composer.press('Enter');
}

async function main() {
  const address = await step('zezido --serve prints the page address', () => startProgram());
  const { page, pageErrors } = await step('headless Chromium starts', () => openPage());
  await watchSnapshots(page);

  let panel;
  let itemId;
  await step('a photo opens with the assistant panel and its drafted request', async () => {
    await page.goto(address);
    await page.getByRole('button', { name: 'Give one outdoor photo a sunset sky', exact: true }).click();
    await page.getByRole('status').filter({ hasText: 'Loaded 1/1 files' }).first().waitFor();
    panel = page.getByRole('region', { name: 'Ask Zezido AI' });
    await panel.waitFor();
    const composer = panel.getByRole('textbox', { name: 'What should the output do?' });
    expectEqual(await composer.inputValue(), 'Replace the sky with a sunset.', 'drafted request');
    expectEqual(
      await composer.getAttribute('placeholder'),
      'Try “optimize this image for under 250 KB”',
      'placeholder',
    );
    itemId = (await snapshotOf(page)).state.items[0].id;
  });

  await step('"under 2 MB" sets measured settings and adds a history entry', async () => {
    await ask(panel, 'What should the output do?', 'under 2 MB');
    const entry = panel.getByRole('button', { name: /· under 2 MB$/ });
    await entry.waitFor();
    expectEqual(await entry.getAttribute('title'), 'Edit request', 'entry tooltip');
    await panel.getByLabel('Applied settings').getByText('Applied settings to this file').waitFor();
    const item = (await snapshotOf(page)).state.items.find((i) => i.id === itemId);
    if (item.settings.format !== 'jpg') throw new Error(`format ${item.settings.format}`);
    if (!(item.settings.quality >= 1)) throw new Error(`quality ${item.settings.quality}`);
  });

  await step('"640px wide" resizes and adds a second entry', async () => {
    await ask(panel, 'Ask AI update', 'resize to 640px wide');
    await panel.getByRole('button', { name: /Resize to 640 px wide/ }).waitFor();
    const item = (await snapshotOf(page)).state.items.find((i) => i.id === itemId);
    expectEqual([item.settings.resizeMode, item.settings.width], ['width', 640], 'resize');
    if (shots) await page.screenshot({ path: `${shots}/assistant-history.png`, fullPage: true });
  });

  await step('"640 wide" without a unit is not a rule and says what to try', async () => {
    await ask(panel, 'Ask AI update', '640 wide');
    await panel
      .getByText('Try “under 250 KB”, “enhance lighting”, or “replace the sky with a sunset”.')
      .waitFor();
  });

  await step('editing the first request re-applies the second in order', async () => {
    await panel.getByRole('button', { name: /· under 2 MB$/ }).click();
    const composer = panel.getByRole('textbox', { name: 'Edit Ask Zezido request' });
    expectEqual(await composer.inputValue(), 'under 2 MB', 'request in place');
    await composer.fill('under 1 MB');
    await composer.press('Enter');
    await panel.getByText('Request updated. Reapplied 1 later request in order.').waitFor();
    await panel.getByRole('button', { name: /· under 1 MB$/ }).waitFor();
    const item = (await snapshotOf(page)).state.items.find((i) => i.id === itemId);
    expectEqual(item.settings.width, 640, 'the later resize stays');
  });

  await step('the Processing log lists the requests on the device', async () => {
    const log = page.locator('details.processing-log');
    const summary = log.locator('summary');
    const title = await summary.textContent();
    if (!/^Processing log\(\d+\)$/.test(title)) throw new Error(`title ${title}`);
    await summary.click();
    await page.waitForFunction(() => window.__zezidoTestSnapshot.state.logOpen === true);
    await log.getByText('Request “under 2 MB”.').waitFor();
    await log.getByText('Built-in rules parsed the prompt on this device.', { exact: false }).first().waitFor();
    const places = await log.locator('.processing-log-place').allTextContents();
    if (!places.length || places.some((place) => place !== 'On device')) {
      throw new Error(`places ${places.join(', ')}`);
    }
    if (shots) await page.screenshot({ path: `${shots}/assistant-log.png`, fullPage: true });
  });

  await step('a generative request waits for confirmation and reports the missing service', async () => {
    await ask(panel, 'Ask AI update', 'Replace the sky with a sunset.');
    const box = panel.getByRole('group', { name: 'Premium conversion' });
    await box.waitFor();
    await box.getByText('Generative editing is unavailable.').waitFor();
    const confirm = box.getByRole('button', { name: 'Confirm premium edit' });
    expectEqual(await confirm.isDisabled(), true, 'confirm disabled');
    await box.getByRole('button', { name: 'Cancel' }).click();
    await box.waitFor({ state: 'detached' });
  });

  await step('no page errors', async () => {
    if (pageErrors.length) throw new Error(pageErrors.join('; '));
  });
}

await run(main);
