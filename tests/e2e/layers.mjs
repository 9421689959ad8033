// End-to-end: the Layers section through the page, against the real program in serve mode,
// driven by headless Chromium through Playwright. A text layer is added to a video in the File
// Editor, moved to the top-left anchor and exported; a frame of the downloaded file (taken with
// the program's own command line) shows the text's pixels in that corner and not at the bottom.
// Then the editor's refusals: a 20 MB audio file and a file of the wrong type leave the list as it
// was and show their message below the editor.
// Usage: node tests/e2e/layers.mjs <path to zezido> <path to zezido_e2e_media> [screenshot folder]
// Prints one line per step; on failure, the step, the reason, the program's output and the page's
// console, then exits with status 1.

import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createHarness, expectEqual, pageShooter, watchSnapshots, zezidoPathArgument } from './harness.mjs';

const usage = 'node layers.mjs <path to zezido> <path to zezido_e2e_media> [screenshot folder]';
const zezidoPath = zezidoPathArgument(usage);
const mediaTool = process.argv[3];
if (!mediaTool) {
  console.error(`usage: ${usage}`);
  process.exit(2);
}
const screenshots = process.argv[4] ?? null;
// Generous: the test build runs under the sanitizers, where layered exports are slow.
const stepTimeoutMs = 240_000;
const { scratch, step, startProgram, openPage, run } = createHarness({
  zezidoPath,
  scratchPrefix: 'zezido-e2e-layers-',
  stepTimeoutMs,
});

const media = join(scratch, 'media');

/** The frame at `seconds` of a video file as a PNG, taken with the program's command line. */
function frameOf(input, seconds, name) {
  const output = join(scratch, name);
  execFileSync(zezidoPath, [
    'convert',
    input,
    '-o',
    output,
    '--quiet',
    '--settings',
    JSON.stringify({ framePosition: 'time', frameTime: seconds }),
  ]);
  return readFileSync(output);
}

async function main() {
  await step('zezido_e2e_media writes the media', async () => {
    execFileSync(mediaTool, [media]);
    writeFileSync(join(media, 'long.wav'), Buffer.alloc(20_000_000, 1));
    writeFileSync(join(media, 'notes.txt'), 'not a picture');
  });
  const address = await step('zezido --serve prints the page address', () => startProgram());
  const { page, pageErrors } = await step('headless Chromium starts', () =>
    openPage({ acceptDownloads: true, viewport: { width: 1280, height: 1100 } }),
  );
  await watchSnapshots(page);
  const layers = page.getByRole('region', { name: 'Layers' });
  const savePanel = page.getByRole('region', { name: 'Save file panel' });
  const firstLayers = () => page.evaluate(() => {
    const snapshot = window.__zezidoTestSnapshot;
    return snapshot?.state.items[0]?.settings.layers ?? [];
  });

  const shoot = pageShooter(page, screenshots);

  /** Counts the pixels near white in `box` of `after` that are not near white in `before`. */
  async function newWhitePixels(after, before, box) {
    return page.evaluate(
      async ({ a, b, area }) => {
        const pixelsOf = async (bytes) => {
          const bitmap = await createImageBitmap(new Blob([new Uint8Array(bytes)], { type: 'image/png' }));
          const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
          const context = canvas.getContext('2d');
          context.drawImage(bitmap, 0, 0);
          return context.getImageData(0, 0, bitmap.width, bitmap.height);
        };
        const [now, was] = [await pixelsOf(a), await pixelsOf(b)];
        const white = (data, i) => data[i] > 225 && data[i + 1] > 225 && data[i + 2] > 225;
        let count = 0;
        for (let y = area.top; y < area.bottom; y += 1) {
          for (let x = area.left; x < area.right; x += 1) {
            const i = (y * now.width + x) * 4;
            if (white(now.data, i) && !white(was.data, i)) count += 1;
          }
        }
        return { count, width: now.width, height: now.height };
      },
      { a: [...after], b: [...before], area: box },
    );
  }

  await step('a video opens in the File Editor with an empty Layers section', async () => {
    await page.goto(address);
    await page.getByRole('button', { name: 'Try a generated sample' }).waitFor();
    await page.locator('input[type=file][data-testid=source-upload]').setInputFiles(join(media, 'clip.mp4'));
    await page.waitForFunction(() => {
      const snapshot = window.__zezidoTestSnapshot;
      return snapshot && !snapshot.state.busy && snapshot.derived.layersEditor?.scope === 'file';
    });
    await layers.getByRole('heading', { name: 'Layers' }).waitFor();
    await layers.getByText('Applied to this file', { exact: true }).waitFor();
    const adds = layers.getByRole('group', { name: 'Add layers' }).getByRole('button');
    expectEqual(
      await adds.allTextContents(),
      ['Add text layer', 'Add image layer', 'Add audio layer', 'Add subtitle layer'],
      'add buttons',
    );
  });

  await step('"Add text layer" adds the default text layer, opens the list and expands it', async () => {
    await layers.getByRole('button', { name: 'Add text layer' }).click();
    await layers.getByRole('group', { name: 'Settings for Your text' }).waitFor();
    await layers.getByRole('button', { name: 'Layers', exact: true }).waitFor();
    await layers.getByText('Later layers appear on top. Times follow the original source.').waitFor();
    const [layer] = await firstLayers();
    expectEqual(
      [layer.kind, layer.name, layer.text, layer.anchor, layer.padding, layer.size, layer.color, layer.shadow],
      ['text', 'Text overlay', 'Your text', 'bottom-center', 5, 6, '#ffffff', true],
      'new text layer',
    );
    expectEqual(
      await layers.getByRole('button', { name: 'Position bottom center' }).getAttribute('aria-pressed'),
      'true',
      'bottom center pressed',
    );
  });

  await step('"Position top left" anchors the layer in the top-left corner', async () => {
    await layers.getByRole('button', { name: 'Position top left' }).click();
    await page.waitForFunction(
      () => window.__zezidoTestSnapshot?.state.items[0]?.settings.layers?.[0]?.anchor === 'top-left',
    );
    await layers.getByText('top-left, 5% padding').waitFor();
    await shoot('layers-file-editor');
  });

  const exported = await step('the export downloads an MP4', async () => {
    await page.waitForFunction(() => window.__zezidoTestSnapshot?.derived.savePanel.exportEnabled);
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: stepTimeoutMs }),
      savePanel.getByRole('button', { name: /^Export / }).click(),
    ]);
    const path = join(scratch, `export-${download.suggestedFilename()}`);
    await download.saveAs(path);
    await page.waitForFunction(() => !window.__zezidoTestSnapshot?.state.exporting);
    return path;
  });

  await step("the text's pixels are in the top-left corner of a frame, not at the bottom", async () => {
    const after = frameOf(exported, 1, 'exported-frame.png');
    const before = frameOf(join(media, 'clip.mp4'), 1, 'source-frame.png');
    // 960 × 540: text 6 % of the height (about 32 px) inside the 5 % padding (48 px, 27 px).
    const corner = await newWhitePixels(after, before, { left: 0, top: 0, right: 400, bottom: 120 });
    expectEqual([corner.width, corner.height], [960, 540], 'frame size');
    if (corner.count < 300) throw new Error(`only ${corner.count} new white pixels in the top-left corner`);
    const bottom = await newWhitePixels(after, before, { left: 240, top: 420, right: 720, bottom: 540 });
    if (bottom.count > 50) throw new Error(`${bottom.count} new white pixels at the bottom centre`);
  });

  await step('a 20 MB audio file is refused and the list is unchanged', async () => {
    const [chooser] = await Promise.all([
      page.waitForEvent('filechooser'),
      layers.getByRole('button', { name: 'Add audio layer' }).click(),
    ]);
    await chooser.setFiles(join(media, 'long.wav'));
    await layers.getByRole('alert').filter({ hasText: 'Layer files must be smaller than 16 MB.' }).waitFor();
    expectEqual((await firstLayers()).length, 1, 'layers after the refusal');
  });

  await step('a file that is not an image is refused for an image layer', async () => {
    const [chooser] = await Promise.all([
      page.waitForEvent('filechooser'),
      layers.getByRole('button', { name: 'Add image layer' }).click(),
    ]);
    await chooser.setFiles(join(media, 'notes.txt'));
    await layers
      .getByRole('alert')
      .filter({ hasText: 'Choose a PNG, JPEG or WebP image for an image layer.' })
      .waitFor();
    expectEqual((await firstLayers()).length, 1, 'layers after the refusal');
  });

  await step('an image layer is added from a PNG; removing every layer leaves the plain heading', async () => {
    const [chooser] = await Promise.all([
      page.waitForEvent('filechooser'),
      layers.getByRole('button', { name: 'Add image layer' }).click(),
    ]);
    await chooser.setFiles(join(media, 'photo.png'));
    await layers.getByRole('group', { name: 'Settings for photo.png' }).waitFor();
    expectEqual(await layers.getByRole('alert').count(), 0, 'errors after a success');
    const image = (await firstLayers())[1];
    expectEqual([image.kind, image.width, image.anchor, typeof image.fileId, image.file], ['image', 25, 'top-right', 'string', undefined], 'image layer');
    await layers.getByRole('button', { name: 'Remove Your text' }).click();
    await page.waitForFunction(() => window.__zezidoTestSnapshot?.state.items[0]?.settings.layers?.length === 1);
    await layers.getByRole('button', { name: 'Remove photo.png' }).click();
    await layers.getByRole('heading', { name: 'Layers' }).waitFor();
  });

  expectEqual(pageErrors, [], 'page errors');
}

run(main);
