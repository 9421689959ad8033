// End-to-end: previews and estimates through the page, against the real program in serve mode,
// driven by headless Chromium through Playwright. A video shows the comparison slider with both
// pictures loaded, its measured size estimate and an output clip that plays; an audio file plays
// its encoded section; a WebP quality change shows the new measured size.
// Usage: node tests/e2e/preview.mjs <path to zezido> <path to zezido_e2e_media> [screenshot folder]
// Prints one line per step; on failure, the step, the reason, the program's output and the page's
// console, then exits with status 1.

import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { createHarness, expectEqual, pageShooter, watchSnapshots, zezidoPathArgument } from './harness.mjs';

const usage = 'node preview.mjs <path to zezido> <path to zezido_e2e_media> [screenshot folder]';
const zezidoPath = zezidoPathArgument(usage);
const mediaTool = process.argv[3];
if (!mediaTool) {
  console.error(`usage: ${usage}`);
  process.exit(2);
}
const screenshots = process.argv[4] ?? null;
// Generous: the test build runs under the sanitizers, where encoding is slow.
const stepTimeoutMs = 180_000;
const { scratch, step, startProgram, openPage, run } = createHarness({
  zezidoPath,
  scratchPrefix: 'zezido-e2e-preview-',
  stepTimeoutMs,
});
const media = join(scratch, 'media');

async function main() {
  await step('zezido_e2e_media writes the media', async () => {
    execFileSync(mediaTool, [media]);
  });
  const address = await step('zezido --serve prints the page address', () => startProgram());
  const { page } = await step('headless Chromium starts', () =>
    openPage({ viewport: { width: 1280, height: 1100 } }),
  );
  // Encoding previews under the sanitizers on a busy machine takes longer than Playwright's default.
  page.setDefaultTimeout(stepTimeoutMs);
  await watchSnapshots(page);
  const settings = page.locator('[data-menu-area="settings"]');
  const editor = page.locator('[data-menu-area="editor"]');
  const sizeBox = editor.getByRole('region', { name: 'Size comparison' });

  const shoot = pageShooter(page, screenshots);

  /** A fresh workspace holding one file of the media folder, open in the File Editor. */
  async function start(name) {
    await page.goto(address);
    await page.getByRole('button', { name: 'Try a generated sample' }).waitFor();
    await page.locator('input[type=file][data-testid=source-upload]').setInputFiles(join(media, name));
    await page.waitForFunction(() => {
      const snapshot = window.__zezidoTestSnapshot;
      return snapshot && !snapshot.state.busy && snapshot.derived.currentItem;
    });
  }

  /** Waits for a measured preview made for the item as it stands; answers the panel's data. */
  async function currentPreview() {
    await page.waitForFunction(() => {
      const panel = window.__zezidoTestSnapshot?.derived.previewPanel;
      return panel && panel.current && !panel.loading;
    });
    return page.evaluate(() => window.__zezidoTestSnapshot.derived.previewPanel);
  }

  /** The current item's estimate. */
  function estimate() {
    return page.evaluate(() => {
      const snapshot = window.__zezidoTestSnapshot;
      return snapshot.state.items.find((item) => item.id === snapshot.derived.currentItem).estimate;
    });
  }

  /** Whether an image in the stage has been decoded (its natural size is known). */
  async function pictureLoaded(locator) {
    await locator.waitFor();
    return locator.evaluate(
      (image) =>
        new Promise((resolve) => {
          if (image.complete) resolve(image.naturalWidth);
          else image.addEventListener('load', () => resolve(image.naturalWidth), { once: true });
        }),
    );
  }

  await step('a video shows the comparison slider with the original and the encoded frame', async () => {
    await start('clip.mp4');
    const panel = await currentPreview();
    if (!panel.shown?.original || !panel.shown?.output || !panel.shown?.clip) {
      throw new Error(`the preview lacks a picture or the clip: ${JSON.stringify(panel.shown)}`);
    }
    const stage = editor.getByRole('region', { name: 'Video preview' });
    const compare = editor.getByRole('button', { name: 'View original and output with comparison slider' });
    expectEqual(await compare.getAttribute('aria-pressed'), 'true', 'the slider is the first mode');
    const original = stage.locator('img[data-picture=original]');
    const output = stage.locator('img[data-picture=output]');
    expectEqual(await pictureLoaded(original), 960, 'original picture width');
    expectEqual(await pictureLoaded(output), 960, 'encoded frame width');
    await stage.getByRole('slider', { name: 'Comparison divider' }).fill('30');
    const clip = await stage.locator('.preview-layer-top').evaluate((layer) => layer.style.clipPath);
    expectEqual(clip, 'inset(0px 0px 0px 30%)', 'the output is clipped right of the split');
    await editor.getByText('Encoded MP4 frame · 960 × 540 px', { exact: true }).waitFor();
    await shoot('preview-video-slider');
  });

  await step('the video shows its measured size estimate', async () => {
    const measured = await estimate();
    if (!measured || !/^Measured (full short-clip preview|\d encoded sections)/.test(measured.method)) {
      throw new Error(`expected a measured estimate, got ${JSON.stringify(measured)}`);
    }
    const shown = await sizeBox.locator('[data-size=output]').textContent();
    if (!/^≈ \d+(\.\d) KB$|^≈ \d+\.\d\d MB$/.test(shown)) throw new Error(`output size reads "${shown}"`);
    const box = await page.evaluate(() => window.__zezidoTestSnapshot.derived.previewPanel.sizeComparison);
    expectEqual(shown, box.outputValue, 'the size box shows the host\'s text');
  });

  await step('the output clip plays in the Output view', async () => {
    await editor.getByRole('button', { name: 'View output', exact: true }).click();
    await editor.getByRole('button', { name: 'Play preview' }).click();
    await editor.getByRole('button', { name: 'Pause preview' }).waitFor();
    const player = editor.locator('video[data-player=output]');
    await page.waitForFunction(
      (video) => video.currentTime > 0.3 && !video.paused,
      await player.elementHandle(),
    );
    await shoot('preview-video-playing');
    // The section is two seconds long: playback stops by itself at its end.
    await editor.getByRole('button', { name: 'Play preview' }).waitFor();
  });

  await step('an audio file opens in the File Editor', () => start('tone.wav'));
  await step('an audio file plays its encoded section', async () => {
    await editor.getByRole('heading', { name: 'Listen before exporting' }).waitFor({ timeout: 60_000 });
    try {
      await page.waitForFunction(() => window.__zezidoTestSnapshot?.derived.audioPreview?.clip, null, {
        timeout: 120_000,
      });
    } catch (error) {
      const shown = await page.evaluate(() => window.__zezidoTestSnapshot?.derived.audioPreview);
      throw new Error(`${error.message}; the audio preview: ${JSON.stringify(shown)}`);
    }
    const preview = await page.evaluate(() => window.__zezidoTestSnapshot.derived.audioPreview);
    expectEqual([preview.start, preview.end], [0, 3], 'a three-second file previews all of it');
    const measured = await estimate();
    expectEqual(measured?.method, 'Encoded audio · exact', 'audio estimate method');
    const player = editor.getByLabel('Output audio');
    const played = await player.evaluate(
      (audio) =>
        new Promise((resolve, reject) => {
          const timer = setTimeout(
            () =>
              reject(new Error(`no playback: readyState ${audio.readyState}, time ${audio.currentTime}, ` +
                `error ${audio.error?.message ?? audio.error?.code ?? 'none'}`)),
            60_000,
          );
          audio.muted = true;
          audio.play().catch((error) => {
            clearTimeout(timer);
            reject(error);
          });
          const check = () => {
            if (audio.currentTime > 0.2) {
              clearTimeout(timer);
              audio.pause();
              resolve(audio.duration);
            } else {
              setTimeout(check, 20);
            }
          };
          check();
        }),
    );
    if (!(Math.abs(played - 3) < 0.1)) throw new Error(`the section lasts ${played} s, not 3 s`);
  });

  await step('a WebP quality change shows the new measured size', async () => {
    await start('photo.png');
    await settings.getByRole('combobox', { name: 'Output type', exact: true }).selectOption('webp');
    let panel = await currentPreview();
    const before = await estimate();
    expectEqual(before?.method, 'Encoded image · exact', 'WebP estimate method');
    const shownBefore = await sizeBox.locator('[data-size=output]').textContent();
    await settings.getByRole('slider', { name: 'Quality / compression' }).fill('20');
    await page.waitForFunction(() => window.__zezidoTestSnapshot?.derived.panelSettings?.quality === 20);
    panel = await currentPreview();
    const after = await estimate();
    if (!(after.low < before.low)) throw new Error(`quality 20 measured ${after.low} bytes, 75 measured ${before.low}`);
    await page.waitForFunction(
      (text) => document.querySelector('[data-size=output]')?.textContent === text,
      panel.sizeComparison.outputValue,
    );
    if (panel.sizeComparison.outputValue === shownBefore) throw new Error('the shown size did not change');
    await shoot('preview-webp');
  });
}

run(main);
