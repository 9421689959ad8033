// End-to-end: the settings panels through the page, against the real program in serve mode,
// driven by headless Chromium through Playwright. The panels' edge cases (an MP4 and a MOV in one
// batch, a video with an image, "Optimize for website" on a smaller photo, the last icon size, a
// custom video bitrate, WAV's audio controls), then for each output family a setting chosen in
// the panel reaching the downloaded file: WebP at quality 40, an ICO with three sizes, a WebM
// trimmed to 2–4 s at 640 px, an MP3 at 128 kb/s and a GIF at 8 fps.
// Usage: node tests/e2e/panel.mjs <path to zezido> <path to zezido_e2e_media> [screenshot folder]
// Prints one line per step; on failure, the step, the reason, the program's output and the page's
// console, then exits with status 1.

import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createHarness, expectEqual, openWorkspaceWith, pageShooter, watchSnapshots, zezidoPathArgument } from './harness.mjs';

const usage = 'node panel.mjs <path to zezido> <path to zezido_e2e_media> [screenshot folder]';
const zezidoPath = zezidoPathArgument(usage);
const mediaTool = process.argv[3];
if (!mediaTool) {
  console.error(`usage: ${usage}`);
  process.exit(2);
}
const screenshots = process.argv[4] ?? null; // kept only when asked for
// Generous: the test build runs under the sanitizers, where converting media is slow.
const stepTimeoutMs = 180_000;
const { scratch, step, startProgram, openPage, run } = createHarness({
  zezidoPath,
  scratchPrefix: 'zezido-e2e-panel-',
  stepTimeoutMs,
});

const media = join(scratch, 'media');

function expectNear(actual, expected, tolerance, what) {
  if (!(Math.abs(actual - expected) <= tolerance)) {
    throw new Error(`${what}: expected ${expected} ± ${tolerance}, got ${actual}`);
  }
}

/** Probes a file with the program's own probe. */
function probe(path) {
  return JSON.parse(execFileSync(zezidoPath, ['probe', path], { encoding: 'utf8' }));
}

/** The images of an ICO file: [{width, height}] from its directory (0 means 256). */
function icoImages(bytes) {
  expectEqual([bytes.readUInt16LE(0), bytes.readUInt16LE(2)], [0, 1], 'ICO header');
  const images = [];
  for (let i = 0; i < bytes.readUInt16LE(4); i += 1) {
    const entry = 6 + i * 16;
    images.push({ width: bytes[entry] || 256, height: bytes[entry + 1] || 256 });
  }
  return images;
}

/** The frame delays of a GIF file, in hundredths of a second (from its graphic control blocks). */
function gifDelays(bytes) {
  expectEqual(bytes.subarray(0, 6).toString('latin1'), 'GIF89a', 'GIF signature');
  const delays = [];
  let position = 13;
  if (bytes[10] & 0x80) position += 3 * (1 << ((bytes[10] & 7) + 1));
  const skipBlocks = () => {
    while (bytes[position] !== 0) position += bytes[position] + 1;
    position += 1;
  };
  while (position < bytes.length) {
    const marker = bytes[position];
    if (marker === 0x3b) break;
    if (marker === 0x21) {
      if (bytes[position + 1] === 0xf9) delays.push(bytes.readUInt16LE(position + 4));
      position += 2;
      skipBlocks();
    } else if (marker === 0x2c) {
      const packed = bytes[position + 9];
      position += 10;
      if (packed & 0x80) position += 3 * (1 << ((packed & 7) + 1));
      position += 1; // LZW minimum code size
      skipBlocks();
    } else {
      throw new Error(`unexpected GIF block 0x${marker.toString(16)} at ${position}`);
    }
  }
  return delays;
}

/** Waits until the panel settings satisfy `fields` (a subset of the settings record). */
async function waitForSettings(page, fields) {
  await page.waitForFunction((expected) => {
    const settings = window.__zezidoTestSnapshot?.derived.panelSettings;
    return settings && Object.entries(expected).every(([key, value]) => JSON.stringify(settings[key]) === JSON.stringify(value));
  }, fields);
}

async function main() {
  await step('zezido_e2e_media writes the media', async () => {
    execFileSync(mediaTool, [media]);
  });
  const address = await step('zezido --serve prints the page address', () => startProgram());
  const { page, pageErrors } = await step('headless Chromium starts', () =>
    openPage({ acceptDownloads: true, viewport: { width: 1280, height: 1000 } }),
  );
  await watchSnapshots(page);

  const settings = page.locator('[data-menu-area="settings"]');
  const editor = page.locator('[data-menu-area="editor"]');
  const combobox = (where, name) => where.getByRole('combobox', { name, exact: true });
  const savePanel = page.getByRole('region', { name: 'Save file panel' });
  let exports = 0;
  let webpAt75 = 0; // bytes of the photo's WebP at quality 75

  const shoot = pageShooter(page, screenshots);

  /** A fresh workspace holding `files` (names in the media folder). */
  async function start(files) {
    await openWorkspaceWith(page, address, files.map((name) => join(media, name)));
    await combobox(settings, 'Output type').waitFor();
  }

  /** Exports with the save panel's button; the downloaded file's bytes and path. */
  async function exportDownload() {
    await page.waitForFunction(() => window.__zezidoTestSnapshot?.derived.savePanel.exportEnabled);
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: stepTimeoutMs }),
      savePanel.getByRole('button', { name: /^Export / }).click(),
    ]);
    exports += 1;
    const path = join(scratch, `export-${exports}-${download.suggestedFilename()}`);
    await download.saveAs(path);
    await page.waitForFunction(() => !window.__zezidoTestSnapshot?.state.exporting);
    return { path, bytes: readFileSync(path), name: download.suggestedFilename() };
  }

  /** The decoded size of an image file, decoded by the browser. */
  async function decodedSize(bytes, type) {
    return page.evaluate(
      async ({ data, mime }) => {
        const bitmap = await createImageBitmap(new Blob([new Uint8Array(data)], { type: mime }));
        return { width: bitmap.width, height: bitmap.height };
      },
      { data: [...bytes], mime: type },
    );
  }

  // ---- Edge cases ------------------------------------------------------------------------------

  await step('an MP4 and a MOV: no "(Original)" on MP4, and the hint on original containers', async () => {
    await start(['clip.mp4', 'clip.mov']);
    const output = combobox(settings, 'Output type');
    const mp4 = output.locator('option[value=mp4]');
    expectEqual(await mp4.textContent(), 'MP4 video · H.264', 'MP4 entry');
    await settings
      .getByText(
        '“Original” identifies the input container format; video is still re-encoded using the displayed output codec. Some original containers cannot be exported here. A supported output format is selected instead.',
        { exact: true },
      )
      .waitFor();
  });

  await step('a video and an image: "Per-file formats" only while formats differ; Video without GIF', async () => {
    await start(['clip.mp4', 'photo.png']);
    const output = combobox(settings, 'Output type');
    expectEqual(await output.inputValue(), '', 'the value while formats differ');
    expectEqual(await output.locator('option[value=""]').textContent(), 'Per-file formats', 'first entry');
    expectEqual(await output.locator('optgroup').first().getAttribute('label'), 'Video', 'first group');
    expectEqual(await output.locator('option[value=gif]').count(), 0, 'GIF entries');
    await output.selectOption('png');
    await waitForSettings(page, { format: 'png' });
    await page.waitForFunction(() => window.__zezidoTestSnapshot?.derived.commonFormat === 'png');
    expectEqual(await output.locator('option[value=""]').count(), 0, '"Per-file formats" once the formats agree');
    expectEqual(await output.locator('option[value=gif]').count(), 0, 'GIF entries with one format');
  });

  await step('WAV: no audio bitrate select, and the audio quality select is disabled', async () => {
    await start(['tone.wav']);
    await waitForSettings(page, { format: 'wav' });
    await combobox(settings, 'Audio quality').waitFor();
    if (!(await combobox(settings, 'Audio quality').isDisabled())) throw new Error('"Audio quality" is enabled for WAV');
    await settings.locator('summary', { hasText: 'Advanced audio' }).click();
    await combobox(settings, 'Audio channels').waitFor();
    expectEqual(await settings.locator('select[aria-label="Audio bitrate"]').count(), 0, 'Audio bitrate selects');
    await shoot('panel-audio-wav');
  });

  await step('audio: MP3 at "Balanced · 128 kb/s" exports at 128 kb/s', async () => {
    await combobox(settings, 'Output type').selectOption('mp3');
    await waitForSettings(page, { format: 'mp3' });
    await settings.locator('select[aria-label="Audio bitrate"]').waitFor({ state: 'attached' });
    await combobox(settings, 'Audio quality').selectOption({ label: 'Balanced · 128 kb/s' });
    await waitForSettings(page, { audioPreset: 'balanced', audioBitrate: 128000 });
    await shoot('panel-audio-mp3');
    const { path } = await exportDownload();
    const probed = probe(path);
    expectEqual(probed.inputFormat, 'MP3', 'container');
    const track = probed.tracks.find((entry) => entry.type === 'audio');
    expectNear(track?.bitrate ?? 0, 128000, 3000, 'audio bitrate');
  });

  await step('"Optimize for website" keeps a 1200 px photo at 1200 px as WebP at quality 75', async () => {
    await start(['photo.png']);
    await shoot('panel-image-png');
    await settings.getByRole('button', { name: 'Optimize for website' }).click();
    await waitForSettings(page, { format: 'webp', quality: 75, width: 1600, preventUpscale: true });
    const { bytes } = await exportDownload();
    expectEqual(bytes.subarray(8, 12).toString('latin1'), 'WEBP', 'file type');
    expectEqual(await decodedSize(bytes, 'image/webp'), { width: 1200, height: 900 }, 'decoded size');
    webpAt75 = bytes.length;
  });

  await step('photo: the quality slider at 40 gives a smaller WebP', async () => {
    const slider = settings.getByRole('slider', { name: 'Quality / compression' });
    await slider.fill('40');
    await waitForSettings(page, { quality: 40 });
    await settings.getByText('Quality / compression · 40', { exact: true }).waitFor();
    const { bytes } = await exportDownload();
    expectEqual(bytes.subarray(8, 12).toString('latin1'), 'WEBP', 'file type');
    expectEqual(await decodedSize(bytes, 'image/webp'), { width: 1200, height: 900 }, 'decoded size');
    if (!(bytes.length < webpAt75)) {
      throw new Error(`quality 40 gave ${bytes.length} bytes, quality 75 gave ${webpAt75}`);
    }
  });

  await step('photo: an ICO with three embedded sizes', async () => {
    await combobox(settings, 'Output type').selectOption('ico');
    await waitForSettings(page, { format: 'ico' });
    const sizes = settings.getByRole('group', { name: 'Embedded sizes' });
    await sizes.getByRole('checkbox', { name: '256px' }).uncheck();
    await waitForSettings(page, { iconSizes: [16, 32, 48] });
    await shoot('panel-image-ico');
    const { bytes } = await exportDownload();
    expectEqual(icoImages(bytes), [16, 32, 48].map((size) => ({ width: size, height: size })), 'ICO images');
  });

  await step('photo: the last icon size cannot be unchecked', async () => {
    const sizes = settings.getByRole('group', { name: 'Embedded sizes' });
    await sizes.getByRole('checkbox', { name: '16px' }).uncheck();
    await waitForSettings(page, { iconSizes: [32, 48] });
    await sizes.getByRole('checkbox', { name: '32px' }).uncheck();
    await waitForSettings(page, { iconSizes: [48] });
    const last = sizes.getByRole('checkbox', { name: '48px' });
    await page.waitForFunction(() => document.querySelector('input[aria-label="48px"]')?.disabled);
    if (!(await last.isChecked())) throw new Error('48px is not checked');
  });

  await step('video: "Custom output bitrate" shows 1000 kb/s', async () => {
    await start(['clip.mp4']);
    await shoot('panel-video-mp4');
    await settings.locator('summary', { hasText: 'Advanced video' }).click();
    await combobox(settings, 'Video bitrate mode').selectOption('custom');
    const field = settings.getByRole('spinbutton', { name: 'Output video bitrate' });
    await field.waitFor();
    expectEqual(await field.inputValue(), '1000', 'output video bitrate');
    await combobox(settings, 'Video bitrate mode').selectOption('original');
    await waitForSettings(page, { videoBitrateMode: 'original' });
  });

  await step('video: WebM trimmed to 2–4 s at 640 px wide', async () => {
    await combobox(settings, 'Output type').selectOption('webm');
    await waitForSettings(page, { format: 'webm' });
    await editor.getByRole('button', { name: 'Trim', exact: true }).click();
    await editor.getByRole('spinbutton', { name: 'Trim start' }).fill('2');
    await editor.getByRole('spinbutton', { name: 'Trim start' }).press('Enter');
    await waitForSettings(page, { start: 2 });
    await editor.getByRole('spinbutton', { name: 'Trim end' }).fill('4');
    await editor.getByRole('spinbutton', { name: 'Trim end' }).press('Enter');
    await waitForSettings(page, { end: 4 });
    await editor.getByRole('button', { name: 'Resize', exact: true }).click();
    await combobox(editor, 'Resize by').selectOption('width');
    await waitForSettings(page, { resizeMode: 'width' });
    await editor.getByRole('spinbutton', { name: 'Output width' }).fill('640');
    await editor.getByRole('spinbutton', { name: 'Output width' }).press('Enter');
    await waitForSettings(page, { width: 640 });
    await shoot('panel-video-webm');
    const { path } = await exportDownload();
    const probed = probe(path);
    expectEqual(probed.inputFormat, 'WebM', 'container');
    expectNear(probed.duration, 2, 0.15, 'duration');
    const video = probed.tracks.find((entry) => entry.type === 'video');
    expectEqual([video?.width, video?.height], [640, 360], 'frame size');
  });

  await step('video: an animated GIF at 8 fps', async () => {
    await combobox(settings, 'Output type').selectOption('gif');
    await waitForSettings(page, { format: 'gif' });
    const fps = settings.getByRole('spinbutton', { name: 'GIF frames per second' });
    await fps.fill('8');
    await fps.press('Enter');
    await waitForSettings(page, { gifFps: 8 });
    await settings
      .getByText(
        'GIF has no audio. Up to 15 seconds, 640px wide, 960px high, 8 fps and 256 colors per frame. Up to 300 frames total.',
        { exact: true },
      )
      .waitFor();
    await shoot('panel-video-gif');
    const { bytes } = await exportDownload();
    const delays = gifDelays(bytes);
    expectNear(delays.length, 16, 1, 'frames in 2 s');
    const average = delays.reduce((sum, delay) => sum + delay, 0) / delays.length;
    expectNear(average, 12.5, 0.6, 'average frame delay (centiseconds)');
  });

  await step('the page raised no script errors', async () => {
    if (pageErrors.length) throw new Error(pageErrors.join('\n'));
  });
}

run(main);
