// End-to-end: the trim timeline on the File Editor's Trim tab, against the real program in serve
// mode, driven by headless Chromium through Playwright. A 5-second MP4: the zoom buttons'
// enablement at 1×, between and at 16×; the handles by keyboard (Home, End, arrows, Shift) and by
// dragging, holding a handle still to zoom, a typed end rounded to hundredths, and the strip of
// real frames behind the timeline. A 90-second WAV: its waveform is sampled at 1× and decoded in
// full once the window is 60 s or shorter.
// Usage: node tests/e2e/timeline.mjs <path to zezido> <path to zezido_e2e_media> [screenshot folder]
// Prints one line per step; on failure, the step, the reason, the program's output and the page's
// console, then exits with status 1.

import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { createHarness, expectEqual, pageShooter, watchSnapshots, zezidoPathArgument } from './harness.mjs';

const usage = 'node timeline.mjs <path to zezido> <path to zezido_e2e_media> [screenshot folder]';
const zezidoPath = zezidoPathArgument(usage);
const mediaTool = process.argv[3];
if (!mediaTool) {
  console.error(`usage: ${usage}`);
  process.exit(2);
}
const screenshots = process.argv[4] ?? null;
const stepTimeoutMs = 120_000;
const { scratch, step, startProgram, openPage, run } = createHarness({
  zezidoPath,
  scratchPrefix: 'zezido-e2e-timeline-',
  stepTimeoutMs,
});
const media = join(scratch, 'media');

function expectNear(actual, expected, tolerance, what) {
  if (!(Math.abs(actual - expected) <= tolerance)) {
    throw new Error(`${what}: expected ${expected} ± ${tolerance}, got ${actual}`);
  }
}

async function main() {
  await step('zezido_e2e_media writes the media', async () => {
    execFileSync(mediaTool, [media]);
  });
  const address = await step('zezido --serve prints the page address', () => startProgram());
  const { page, pageErrors } = await step('headless Chromium starts', () =>
    openPage({ viewport: { width: 1280, height: 1000 } }),
  );
  await watchSnapshots(page);
  const editor = page.locator('[data-menu-area="editor"]');
  const timeline = editor.locator('.trim-timeline');
  const startHandle = timeline.getByRole('slider', { name: 'Trim start' });
  const endHandle = timeline.getByRole('slider', { name: 'Trim end' });
  const zoomIn = timeline.getByRole('button', { name: 'Zoom in trim timeline' });
  const zoomOut = timeline.getByRole('button', { name: 'Zoom out trim timeline' });
  const fit = timeline.getByRole('button', { name: 'Fit entire clip' });
  const note = timeline.locator('.tt-note');

  const shoot = pageShooter(page, screenshots);

  /** A fresh workspace holding one file, its Trim tab open. */
  async function open(file) {
    await page.goto(address);
    await page.getByRole('button', { name: 'Try a generated sample' }).waitFor();
    await page.locator('input[type=file][data-testid=source-upload]').setInputFiles(join(media, file));
    await page.waitForFunction(() => {
      const snapshot = window.__zezidoTestSnapshot;
      return snapshot && !snapshot.state.busy && snapshot.state.items.length === 1;
    });
    await editor.getByRole('button', { name: 'Trim', exact: true }).click();
    await startHandle.waitFor();
  }

  /** Waits until the item's trim `field` ("start" or "end") is `value` ± `tolerance`. */
  async function waitForTrim(field, value, tolerance, what) {
    try {
      await page.waitForFunction(
        ({ field, value, tolerance }) => {
          const item = window.__zezidoTestSnapshot?.state.items[0];
          if (!item) return false;
          const trim = { start: item.settings.start ?? 0, end: item.settings.end ?? item.duration };
          return Math.abs(trim[field] - value) <= tolerance;
        },
        { field, value, tolerance },
        { timeout: 10_000 },
      );
    } catch {
      const item = await page.evaluate(() => window.__zezidoTestSnapshot?.state.items[0]);
      throw new Error(
        `${what}: expected ${field} ${value} ± ${tolerance}; start ${item?.settings.start}, end ${item?.settings.end}`,
      );
    }
  }

  const itemDuration = () => page.evaluate(() => window.__zezidoTestSnapshot.state.items[0].duration);

  /** [zoom out, zoom in, fit] enabled, and the zoom text. */
  async function zoomState() {
    return {
      out: await zoomOut.isEnabled(),
      in: await zoomIn.isEnabled(),
      fit: await fit.isEnabled(),
      level: (await timeline.locator('.tt-zoom-level').textContent()).trim(),
    };
  }

  await step('video: the zoom buttons follow the zoom', async () => {
    await open('clip.mp4');
    expectEqual(await zoomState(), { out: false, in: true, fit: false, level: '1×' }, 'at 1×');
    await zoomIn.click();
    expectEqual(await zoomState(), { out: true, in: true, fit: true, level: '2×' }, 'at 2×');
    for (let i = 0; i < 3; i += 1) await zoomIn.click();
    expectEqual(await zoomState(), { out: true, in: false, fit: true, level: '16×' }, 'at 16×');
    await zoomOut.click();
    expectEqual(await zoomState(), { out: true, in: true, fit: true, level: '8×' }, 'back at 8×');
    await fit.click();
    expectEqual(await zoomState(), { out: false, in: true, fit: false, level: '1×' }, 'fitted');
    const scroll = await timeline.locator('.tt-viewport').evaluate((element) => element.scrollLeft);
    expectEqual(scroll, 0, 'scroll after fitting');
  });

  await step('video: the strip behind the timeline holds real frames', async () => {
    await note.filter({ hasText: 'Actual source frames · thumbnails refresh as you zoom and scroll' }).waitFor();
    const strip = timeline.locator('img.tt-strip');
    await page.waitForFunction(() => document.querySelector('img.tt-strip')?.naturalWidth > 0);
    expectEqual(
      await strip.evaluate((image) => [image.naturalWidth, image.naturalHeight]),
      [768, 60],
      'strip size',
    );
    await shoot('timeline-video');
  });

  await step('video: the handles move by keyboard', async () => {
    const duration = await itemDuration();
    await startHandle.focus();
    await page.keyboard.press('End');
    await waitForTrim('start', duration - 0.01, 0.006, 'End on the start handle');
    await page.keyboard.press('Home');
    await waitForTrim('start', 0, 0, 'Home on the start handle');
    await page.keyboard.press('ArrowRight');
    await waitForTrim('start', 0.01, 1e-9, 'ArrowRight on the start handle');
    await page.keyboard.press('Shift+ArrowRight');
    await waitForTrim('start', 0.11, 1e-9, 'Shift+ArrowRight on the start handle');
    expectEqual(await startHandle.getAttribute('aria-valuetext'), '0.11 seconds', 'start value text');
    await endHandle.focus();
    await page.keyboard.press('Home');
    await waitForTrim('end', 0.12, 1e-9, 'Home on the end handle');
    await page.keyboard.press('ArrowDown');
    await waitForTrim('end', 0.12, 1e-9, 'ArrowDown at the start');
    await page.keyboard.press('End');
    await waitForTrim('end', duration, 1e-6, 'End on the end handle');
    await startHandle.focus();
    await page.keyboard.press('Home');
    await waitForTrim('start', 0, 0, 'start back at 0');
  });

  await step('video: dragging the end handle trims the end', async () => {
    const duration = await itemDuration();
    const track = await timeline.locator('.tt-track').boundingBox();
    const handle = await endHandle.boundingBox();
    const targetX = track.x + (3 / duration) * track.width;
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(targetX + 40, handle.y + handle.height / 2, { steps: 4 });
    await page.mouse.move(targetX, handle.y + handle.height / 2, { steps: 4 });
    await page.mouse.up();
    const perPixel = duration / track.width;
    await waitForTrim('end', 3, perPixel + 0.011, 'the dragged end');
    const moved = await endHandle.boundingBox();
    expectNear(moved.x + moved.width / 2, targetX, 2, 'handle under the pointer');
  });

  await step('video: holding a handle still doubles the zoom and keeps it under the pointer', async () => {
    const handle = await endHandle.boundingBox();
    const x = handle.x + handle.width / 2;
    await page.mouse.move(x, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.waitForFunction(
      () => document.querySelector('.trim-timeline .tt-zoom-level')?.textContent.trim() === '2×',
      null,
      { timeout: 3_000 },
    );
    await page.mouse.up();
    await page.waitForTimeout(100);
    const after = await endHandle.boundingBox();
    expectNear(after.x + after.width / 2, x, 2, 'handle position after zooming');
    await fit.click();
  });

  await step('video: a typed end lands on hundredths', async () => {
    const field = editor.getByRole('spinbutton', { name: 'Trim end' });
    await field.fill('3.456');
    await field.press('Enter');
    await waitForTrim('end', 3.46, 1e-9, 'typed end 3.456');
    await page.waitForFunction(
      () => document.querySelector('input[aria-label="Trim end"]')?.value === '3.46',
    );
    await field.fill('-5');
    await field.press('Enter');
    await waitForTrim('end', 0.01, 1e-9, 'typed end below the start');
  });

  await step('audio: a 90-second sound is sampled at 1× and decoded once zoomed in', async () => {
    await open('long-tone.wav');
    await note.filter({ hasText: 'Sampled source waveform · zoom in for detailed PCM peaks' }).waitFor();
    expectEqual(await timeline.locator('.tt-waveform line').count(), 128, 'waveform lines');
    await zoomIn.click(); // 45 s window
    await note.filter({ hasText: 'Source waveform · decoded audio peaks' }).waitFor();
    await shoot('timeline-audio');
  });

  if (pageErrors.length > 0) throw new Error(`page errors: ${pageErrors.join('; ')}`);
}

run(main);
