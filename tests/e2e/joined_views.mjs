// End-to-end: the joined output views through the page, against the real program in serve mode,
// driven by headless Chromium through Playwright. Two 5-second clips joined into one MP4: the
// "Joined output preview" header line, the sequence preview, the Resize tab's dimension control
// (the aspect lock, a typed width with the height following, a "Match" height preset) and the
// joined trim timeline over the two clips. Two sounds joined into one WAV: no Resize tab, the
// Trim tab marked and the "Joined trim" region.
// Usage: node tests/e2e/joined_views.mjs <path to zezido> <path to zezido_e2e_media> [screenshot folder]
// Prints one line per step; on failure, the step, the reason, the program's output and the page's
// console, then exits with status 1.

import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { createHarness, expectEqual, openWorkspaceWith, pageShooter, watchSnapshots, zezidoPathArgument } from './harness.mjs';

const usage = 'node joined_views.mjs <path to zezido> <path to zezido_e2e_media> [screenshot folder]';
const zezidoPath = zezidoPathArgument(usage);
const mediaTool = process.argv[3];
if (!mediaTool) {
  console.error(`usage: ${usage}`);
  process.exit(2);
}
const screenshots = process.argv[4] ?? null;
const stepTimeoutMs = 180_000;
const { scratch, step, startProgram, openPage, run } = createHarness({
  zezidoPath,
  scratchPrefix: 'zezido-e2e-joined-',
  stepTimeoutMs,
});
const media = join(scratch, 'media');

async function main() {
  await step('zezido_e2e_media writes the media', async () => {
    execFileSync(mediaTool, [media]);
  });
  const address = await step('zezido --serve prints the page address', () => startProgram());
  const { page, pageErrors } = await step('headless Chromium starts', () =>
    openPage({ viewport: { width: 1280, height: 1100 } }),
  );
  await watchSnapshots(page);
  const settings = page.locator('[data-menu-area="settings"]');
  const panel = page.getByRole('region', { name: 'Joined output preview' });
  const tools = panel.getByRole('group', { name: 'Joined editing tools' });

  const shoot = pageShooter(page, screenshots);

  /** A fresh workspace holding `files`, joined into one output. */
  async function joinFiles(files) {
    await openWorkspaceWith(page, address, files.map((name) => join(media, name)));
    await settings.getByRole('radio', { name: 'Join into one file' }).check();
    await panel.waitFor();
  }

  const joined = () => page.evaluate(() => window.__zezidoTestSnapshot.derived.joined);
  const resize = () => page.evaluate(() => window.__zezidoTestSnapshot.state.joinedVideoResize);

  await step('two clips joined into an MP4: the header line and the sequence preview', async () => {
    await joinFiles(['clip.mp4', 'clip.mov']);
    await settings.getByRole('combobox', { name: 'Output type' }).selectOption('mp4');
    await panel.getByText('MP4 · 0:10.0 · 2 clips').waitFor();
    expectEqual(
      await panel.getByRole('button', { name: 'Joined output preview' }).getAttribute('aria-expanded'),
      'true',
      'panel expanded',
    );
    await panel.getByRole('button', { name: 'Play' }).waitFor();
    await shoot('joined-mp4');
  });

  await step('the Resize tab: the aspect lock, a typed width and a height preset', async () => {
    expectEqual(await tools.getByRole('button', { name: 'Resize' }).getAttribute('aria-pressed'), 'true', 'Resize pressed');
    const region = panel.getByRole('region', { name: 'Joined preview resize' });
    const lock = region.getByRole('button', { name: 'Lock aspect ratio' });
    if ((await lock.getAttribute('aria-pressed')) !== 'true') {
      await lock.click();
      await page.waitForFunction(() => window.__zezidoTestSnapshot.state.joinedAspectLocked === true);
    }
    expectEqual(await lock.getAttribute('aria-pressed'), 'true', 'lock pressed');
    await region.getByRole('combobox', { name: 'Resize method' }).selectOption('fit');
    await page.waitForFunction(() => window.__zezidoTestSnapshot.state.joinedVideoResize?.mode === 'fit');
    const width = region.getByRole('spinbutton', { name: 'Joined output width' });
    await width.fill('480');
    await width.press('Enter');
    await page.waitForFunction(() => window.__zezidoTestSnapshot.state.joinedVideoResize?.width === 480);
    expectEqual((await resize()).height, 270, 'locked height follows the width (960 × 540 clips)');
    expectEqual(await region.getByRole('spinbutton', { name: 'Joined output height' }).inputValue(), '270', 'height field');

    const presets = region.getByRole('combobox', { name: 'Height presets' });
    const labels = await presets.locator('option').allTextContents();
    const match = labels.find((label) => label.startsWith('540 px — Match clip.mp4 height'));
    if (!match) throw new Error(`no Match entry for clip.mp4 in ${JSON.stringify(labels)}`);
    await presets.selectOption({ label: match });
    await page.waitForFunction(() => window.__zezidoTestSnapshot.state.joinedVideoResize?.height === 540);
    expectEqual((await resize()).width, 960, 'locked width follows the preset height');
    expectEqual(await presets.inputValue(), '', 'the picker returns to its title');
    await shoot('joined-resize');
  });

  await step('the Trim tab: the joined timeline over the two clips', async () => {
    await tools.getByRole('button', { name: 'Trim' }).click();
    const region = panel.getByRole('region', { name: 'Joined trim' });
    await region.getByText('Joined timeline · clip boundaries follow queue order').waitFor();
    expectEqual(await region.locator('.tt-segment').count(), 2, 'segments drawn');
    const end = region.getByRole('slider', { name: 'Trim end' });
    await end.focus();
    await page.keyboard.press('Home');
    await page.waitForFunction(() => {
      const view = window.__zezidoTestSnapshot.derived.joined;
      return view && Math.abs(view.window.end - view.window.start - 0.01) < 1e-6;
    });
    await page.keyboard.press('End');
    await page.waitForFunction(() => window.__zezidoTestSnapshot.state.joinedTrim.end === undefined);
  });

  await step('two sounds joined into a WAV: no Resize tab and Trim marked', async () => {
    await joinFiles(['tone.wav', 'long-tone.wav']);
    await panel.getByText(/^WAV · 1:33\.0 · 2 clips$/).waitFor();
    const names = await tools.getByRole('button').allTextContents();
    expectEqual(names.includes('Resize'), false, 'Resize offered for audio');
    expectEqual(await tools.getByRole('button', { name: 'Trim' }).getAttribute('aria-pressed'), 'true', 'Trim pressed');
    await panel.getByRole('region', { name: 'Joined trim' }).waitFor();
    await panel.getByText('Compare the complete original and output audio sequences.').waitFor();
    const view = await joined();
    expectEqual(view.record.kind, 'audio', 'record kind');
    await shoot('joined-wav');
  });

  if (pageErrors.length > 0) throw new Error(`page errors: ${pageErrors.join('; ')}`);
}

run(main);
