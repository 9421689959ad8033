// End-to-end: a joined GIF through the page, against the real program in serve mode, driven by
// headless Chromium through Playwright. Three uploaded stills of different sizes are joined into
// one GIF; dragging the second row to the top makes it the reference picture, so the downloaded
// GIF takes its size. The GIF is read block by block: its size, its frame count and duration, and
// its loop instruction.
// Usage: node tests/e2e/joined.mjs <path to zezido> [screenshot folder]

import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { createHarness, expectEqual, watchSnapshots, zezidoPathArgument } from './harness.mjs';

const zezidoPath = zezidoPathArgument('node joined.mjs <path to zezido> [screenshot folder]');
const screenshots = process.argv[3] ?? null;
// Generous: the test build runs under the sanitizers, where encoding is slow.
const stepTimeoutMs = 120_000;
const { scratch, step, startProgram, openPage, run } = createHarness({
  zezidoPath,
  scratchPrefix: 'zezido-e2e-joined-',
  stepTimeoutMs,
});

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

/** An opaque RGB PNG of one colour. */
function png(width, height, [r, g, b]) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) rows.set([r, g, b], y * (width * 3 + 1) + 1 + x * 3);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** The GIF's screen size, frames with their delays (hundredths), and NETSCAPE loop count. */
function readGif(bytes) {
  if (bytes.toString('latin1', 0, 6) !== 'GIF89a') throw new Error('not a GIF89a file');
  const width = bytes.readUInt16LE(6);
  const height = bytes.readUInt16LE(8);
  let at = 13;
  if (bytes[10] & 0x80) at += 3 * (1 << ((bytes[10] & 7) + 1));
  const skipSubBlocks = () => {
    while (bytes[at] !== 0) at += bytes[at] + 1;
    at += 1;
  };
  let frames = 0;
  let delay = 0;
  let loop = null;
  for (;;) {
    const introducer = bytes[at];
    if (introducer === 0x3b) break;
    if (introducer === 0x21) {
      const label = bytes[at + 1];
      at += 2;
      if (label === 0xf9) delay += bytes.readUInt16LE(at + 2);
      if (label === 0xff && bytes.toString('latin1', at + 1, at + 12) === 'NETSCAPE2.0') {
        loop = bytes.readUInt16LE(at + 14);
      }
      skipSubBlocks();
    } else if (introducer === 0x2c) {
      frames += 1;
      const packed = bytes[at + 9];
      at += 10;
      if (packed & 0x80) at += 3 * (1 << ((packed & 7) + 1));
      at += 1; // LZW minimum code size
      skipSubBlocks();
    } else {
      throw new Error(`unexpected block 0x${introducer?.toString(16)} at ${at}`);
    }
  }
  return { width, height, frames, seconds: delay / 100, loop };
}

const stills = [
  ['wide.png', 64, 48, [200, 30, 30]],
  ['tall.png', 36, 60, [30, 200, 30]],
  ['square.png', 40, 40, [30, 30, 200]],
];

async function main() {
  const address = await step('zezido --serve prints the page address', () => startProgram());
  const { page, pageErrors } = await step('headless Chromium starts', () =>
    openPage({ acceptDownloads: true, viewport: { width: 1200, height: 900 } }),
  );
  const row = (name) => page.locator('.queue-row[data-item-id]').filter({ hasText: name });
  const order = () =>
    page.locator('.queue-row[data-item-id] .queue-row-name').evaluateAll((spans) => spans.map((s) => s.textContent));
  const snapshot = () => page.evaluate(() => window.__zezidoTestSnapshot ?? null);
  const settings = page.locator('[data-menu-area="settings"]');

  await step('three uploaded stills make a Batch Editor queue', async () => {
    await watchSnapshots(page);
    await page.goto(address);
    await page.getByRole('button', { name: 'Try a generated sample' }).waitFor();
    const paths = stills.map(([name, width, height, colour]) => {
      const path = join(scratch, name);
      writeFileSync(path, png(width, height, colour));
      return path;
    });
    await page.locator('input[type=file][data-testid=source-upload]').setInputFiles(paths);
    for (const [name] of stills) await row(name).waitFor();
    expectEqual(await order(), ['wide.png', 'tall.png', 'square.png'], 'queue order');
  });

  await step('"Join into one file" and the "Animated GIF" output type make a joined GIF', async () => {
    await settings.getByRole('radio', { name: 'Join into one file' }).check();
    const type = settings.getByRole('combobox', { name: 'Output type' });
    await type.waitFor();
    await type.selectOption('gif');
    await page.getByRole('button', { name: 'Export joined GIF file' }).waitFor();
    await settings.getByText('GIF has no audio. Up to 15 seconds and 300 frames.').waitFor();
    await settings.getByText('3 files in queue order · 0:03.0').waitFor();
    const joined = (await snapshot()).derived.joined;
    expectEqual(joined.record.name, 'Joined animation', 'record name');
    expectEqual([joined.frame.width, joined.frame.height], [64, 48], 'frame of the first still');
  });

  await step('dragging the tall still to the top makes it the reference picture', async () => {
    const grip = row('tall.png').getByRole('button', { name: 'Reorder tall.png' });
    const gripBox = await grip.boundingBox();
    const targetBox = await row('wide.png').boundingBox();
    await page.mouse.move(gripBox.x + gripBox.width / 2, gripBox.y + gripBox.height / 2);
    await page.mouse.down();
    await page.mouse.move(gripBox.x + gripBox.width / 2, targetBox.y + targetBox.height * 0.3, { steps: 8 });
    await page.locator('.queue-row-floating').waitFor();
    await page.waitForTimeout(400); // the move has been answered and drawn by now
    await page.mouse.up();
    await page.locator('.queue-row-floating').waitFor({ state: 'detached' });
    await page.waitForFunction(
      () => window.__zezidoTestSnapshot?.derived?.joined?.frame?.width === 36,
      null,
      { timeout: 10_000 },
    );
    expectEqual(await order(), ['tall.png', 'wide.png', 'square.png'], 'queue order after the drag');
  });

  await step('Export joined GIF file downloads one GIF of the tall still\'s size', async () => {
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: stepTimeoutMs }),
      page.getByRole('button', { name: 'Export joined GIF file' }).click(),
    ]);
    expectEqual(download.suggestedFilename(), 'Joined animation-zezido.gif', 'download name');
    const saved = join(scratch, 'joined.gif');
    await download.saveAs(saved);
    const gif = readGif(readFileSync(saved));
    expectEqual({ width: gif.width, height: gif.height }, { width: 36, height: 60 }, 'GIF size');
    // Three stills of one second each at the default 10 frames per second, looping forever.
    expectEqual(gif.frames, 30, 'frame count');
    expectEqual(gif.seconds, 3, 'duration');
    expectEqual(gif.loop, 0, 'NETSCAPE loop count (0: forever)');
    await page.locator('.workspace-message').filter({ hasText: 'Combined export complete.' }).waitFor();
    if (screenshots) {
      mkdirSync(screenshots, { recursive: true });
      await page.screenshot({ path: join(screenshots, 'joined-gif.png') });
    }
  });

  expectEqual(pageErrors, [], 'page errors');
}

run(main);
