// End-to-end: the codec lab in headless Chromium against the real program in serve mode. The
// footer link opens the lab in a new tab; the lab checks the codecs, generates the test clip,
// converts it to MP4, WebM and WAV with verification (each output downloaded and probed with
// `zezido probe`), cancels a conversion under way, logs a failing check, refuses a file over
// 100 MB, and saves its report (capabilities an empty object before the check). The native media
// plugin answers the platform query with {available: false} and refuses the rest to the page.
// Usage: node tests/e2e/lab.mjs <path to zezido> [screenshot folder]

import { execFileSync } from 'node:child_process';
import { closeSync, mkdirSync, openSync, readFileSync, ftruncateSync } from 'node:fs';
import { join } from 'node:path';
import { createHarness, zezidoPathArgument } from './harness.mjs';

const zezidoPath = zezidoPathArgument('node lab.mjs <path to zezido> [screenshot folder]');
const screenshots = process.argv[3] ?? null; // kept only when asked for
const stepTimeoutMs = 120_000; // the test build runs under the sanitizers: encoding is slow
const { scratch, step, startProgram, openPage, run } = createHarness({
  zezidoPath,
  scratchPrefix: 'zezido-e2e-lab-',
  stepTimeoutMs,
});

const passedStatus = 'Export passed metadata, duration and initial-frame decode checks';

function expectEqual(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    throw new Error(`${what}: ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`);
  }
}

async function shoot(page, name) {
  if (!screenshots) return;
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: join(screenshots, `${name}.png`), fullPage: true });
}

/** Probes a file with the program's own probe. */
function probe(path) {
  return JSON.parse(execFileSync(zezidoPath, ['probe', path], { encoding: 'utf8' }));
}

async function main() {
  const address = await step('zezido --serve prints its address', () => startProgram());
  const { page, pageErrors } = await step('headless Chromium starts', () =>
    openPage({ acceptDownloads: true, viewport: { width: 1180, height: 900 } }),
  );
  await page.goto(address);

  const lab = await step('the footer link opens the lab in a new tab', async () => {
    const [opened] = await Promise.all([
      page.context().waitForEvent('page'),
      page.getByRole('link', { name: 'Codec diagnostics' }).click(),
    ]);
    await opened.locator('.codec-lab').waitFor();
    opened.on('pageerror', (error) => pageErrors.push(error.message));
    return opened;
  });

  const status = lab.getByTestId('lab-status');
  const runsOf = async () => JSON.parse(await lab.getByTestId('runs').textContent());
  const convert = lab.getByRole('button', { name: 'Convert & verify' });
  const cancel = lab.getByRole('button', { name: 'Cancel', exact: true });
  const waitForStatus = (text) =>
    lab.waitForFunction(
      (expected) => document.querySelector('[data-testid="lab-status"]')?.textContent === expected,
      text,
      { timeout: stepTimeoutMs },
    );
  async function saveReport() {
    const [download] = await Promise.all([
      lab.waitForEvent('download'),
      lab.getByRole('button', { name: 'Save report' }).click(),
    ]);
    expectEqual(download.suggestedFilename(), 'zezido-codec-report.json', 'report name');
    const path = join(scratch, `report-${Date.now()}.json`);
    await download.saveAs(path);
    const text = readFileSync(path, 'utf8');
    return { text, report: JSON.parse(text) };
  }

  await step('the lab starts empty, without the native panel', async () => {
    expectEqual(await status.textContent(), 'Ready', 'status');
    expectEqual(
      await lab.getByTestId('capabilities').textContent(),
      'Run the codec check to inspect this browser.',
      'capability text',
    );
    expectEqual(await lab.getByTestId('chosen-file').textContent(), 'No file selected', 'file line');
    expectEqual(await lab.getByTestId('runs').textContent(), '[]', 'log');
    if (!(await convert.isDisabled())) throw new Error('Convert & verify is enabled without a file');
    if (!(await cancel.isDisabled())) throw new Error('Cancel is enabled with nothing running');
    if (await lab.getByRole('region', { name: 'Native mobile workflow' }).count()) {
      throw new Error('the native panel shows on the desktop');
    }
    for (const text of ['FEASIBILITY PROTOTYPE · 01', 'Find out what this browser can do.', 'LOCAL PROCESSING']) {
      await lab.getByText(text, { exact: true }).waitFor();
    }
    const description = await lab.locator('meta[name="description"]').getAttribute('content');
    expectEqual(description, 'Local media codec feasibility lab for Zezido', 'description');
  });

  await step('the report saved before the check has capabilities as an empty object', async () => {
    const { text, report } = await saveReport();
    expectEqual(Object.keys(report), ['schemaVersion', 'at', 'userAgent', 'capabilities', 'runs'], 'fields');
    expectEqual(report.schemaVersion, 1, 'schemaVersion');
    expectEqual(report.capabilities, {}, 'capabilities');
    expectEqual(report.runs, [], 'runs');
    expectEqual(report.userAgent, await lab.evaluate(() => navigator.userAgent), 'userAgent');
    if (Number.isNaN(Date.parse(report.at))) throw new Error(`at ${report.at}`);
    if (!text.startsWith('{\n  "schemaVersion": 1,')) throw new Error('not indented by two spaces');
  });

  await step('Check codecs shows the engine\'s capability report', async () => {
    await lab.getByRole('button', { name: 'Check codecs' }).click();
    await waitForStatus('Codec check complete');
    const report = JSON.parse(await lab.getByTestId('capabilities').textContent());
    expectEqual(report.video.map((entry) => entry.codec), ['avc', 'hevc', 'vp8', 'vp9', 'av1'], 'video codecs');
    expectEqual(report.audio.map((entry) => entry.codec), ['aac', 'opus', 'mp3', 'flac'], 'audio codecs');
    const vp9 = report.video.find((entry) => entry.codec === 'vp9');
    if (!vp9.encode || !vp9.decode) throw new Error(`vp9 ${JSON.stringify(vp9)}`);
  });

  await step('Generate 3-second test clip inspects the clip', async () => {
    await lab.getByRole('button', { name: 'Generate 3-second test clip' }).click();
    await waitForStatus('File inspected');
    const line = await lab.getByTestId('chosen-file').textContent();
    if (!/^synthetic-av\.webm · \d+\.\d\d MB$/.test(line)) throw new Error(`file line ${line}`);
    const probed = JSON.parse(await lab.getByTestId('probe').textContent());
    expectEqual(probed.inputFormat, 'WebM', 'probe format');
    expectEqual(probed.tracks.map((track) => track.type), ['video', 'audio'], 'probe tracks');
    if (await convert.isDisabled()) throw new Error('Convert & verify stays disabled');
    await shoot(lab, 'lab-before-conversion');
  });

  const output = lab.getByLabel('Output');
  for (const [format, player, width, expectedWidth] of [
    ['mp4', 'video', '320', 320],
    ['webm', 'video', '', 640],
    ['wav', 'audio', null, null],
  ]) {
    await step(`Convert & verify to ${format}: passed, played, saved and probed`, async () => {
      await output.selectOption(format);
      const widthField = lab.getByLabel('Width (blank = source)');
      const rotateField = lab.getByLabel('Rotate');
      const audioOnly = format === 'wav';
      expectEqual(await widthField.isDisabled(), audioOnly, 'Width disabled');
      expectEqual(await rotateField.isDisabled(), audioOnly, 'Rotate disabled');
      if (width !== null) await widthField.fill(width);
      const before = (await runsOf()).length;
      await convert.click();
      await waitForStatus(passedStatus);
      const runs = await runsOf();
      expectEqual(runs.length, before + 1, 'log entries');
      const entry = runs.at(-1);
      expectEqual(Object.keys(entry), ['at', 'status', 'job', 'sourceDuration', 'expectedDuration', 'output', 'decoded', 'bytes', 'elapsedMs'], 'entry fields');
      expectEqual(entry.status, 'passed', 'entry status');
      expectEqual(entry.job.format, format, 'job format');
      expectEqual(entry.decoded, { videoDecoded: !audioOnly, audioDecoded: true }, 'decode check');
      if (Math.abs(entry.output.duration - 3) > 0.15) throw new Error(`output duration ${entry.output.duration}`);
      if (expectedWidth) {
        const video = entry.output.tracks.find((track) => track.type === 'video');
        expectEqual(video.width, expectedWidth, 'output width');
      }
      expectEqual(await lab.locator('progress').evaluate((bar) => bar.value), 1, 'progress');

      // The player of the output's kind, on the in-memory output.
      const element = lab.getByTestId('output-player');
      expectEqual(await element.evaluate((node) => node.localName), player, 'player');
      const source = await element.getAttribute('src');
      if (!/^\/media\/[0-9a-f]+$/.test(source)) throw new Error(`player source ${source}`);
      if (format !== 'mp4') {
        // Chromium plays WebM and WAV whatever its build; the player reads the output's length.
        await lab.waitForFunction(
          () => (document.querySelector('[data-testid="output-player"]')?.duration ?? 0) > 2.5,
        );
      }

      const [download] = await Promise.all([
        lab.waitForEvent('download'),
        lab.getByRole('link', { name: 'Save output' }).click(),
      ]);
      expectEqual(download.suggestedFilename(), `zezido-output.${format}`, 'output name');
      const saved = join(scratch, `output.${format}`);
      await download.saveAs(saved);
      const probed = probe(saved);
      if (Math.abs(probed.duration - 3) > 0.15) throw new Error(`the saved output probes as ${JSON.stringify(probed)}`);
      expectEqual(readFileSync(saved).length, entry.bytes, 'saved bytes');
      if (format === 'webm') await shoot(lab, 'lab-after-verified-conversion');
    });
  }

  await step('Cancel during a conversion: status "Cancelled" and a "cancelled" entry', async () => {
    await output.selectOption('webm');
    await lab.getByLabel('Width (blank = source)').fill('1920');
    const before = (await runsOf()).length;
    await convert.click();
    // The previous output goes as the conversion starts.
    await lab.getByRole('link', { name: 'Save output' }).waitFor({ state: 'detached' });
    await lab.waitForFunction(() => document.querySelector('progress')?.value > 0, null, { timeout: stepTimeoutMs });
    await cancel.click();
    await waitForStatus('Cancelled');
    await lab.waitForFunction(
      (count) => JSON.parse(document.querySelector('[data-testid="runs"]').textContent).length > count,
      before,
    );
    const entry = (await runsOf()).at(-1);
    expectEqual(entry.status, 'cancelled', 'entry status');
    expectEqual(entry.error, 'AbortError: Conversion has been canceled.', 'entry error');
    expectEqual(await status.textContent(), 'Cancelled', 'status after the log entry');
    if (!(await cancel.isDisabled())) throw new Error('Cancel stays enabled');
    if (await lab.getByTestId('output-player').count()) throw new Error('a cancelled conversion left a player');
  });

  await step('a failing check is logged as "failed" with its message', async () => {
    await lab.getByLabel('Width (blank = source)').fill('320');
    await lab.getByLabel('Start (seconds)').fill('2');
    await lab.getByLabel('End (blank = full)').fill('1');
    await convert.click();
    await waitForStatus('Error: End must be greater than start.');
    const entry = (await runsOf()).at(-1);
    expectEqual(Object.keys(entry), ['at', 'status', 'error'], 'entry fields');
    expectEqual(entry.status, 'failed', 'entry status');
    expectEqual(entry.error, 'Error: End must be greater than start.', 'entry error');
    await lab.getByLabel('Start (seconds)').fill('0');
    await lab.getByLabel('End (blank = full)').fill('');
  });

  await step('a file over 100 MB only sets the status message at Convert', async () => {
    const path = join(scratch, 'big.mkv');
    const file = openSync(path, 'w');
    ftruncateSync(file, 104_857_601);
    closeSync(file);
    await lab.getByLabel('Open a local video or audio file').setInputFiles(path);
    await lab.waitForFunction(
      () => document.querySelector('[data-testid="chosen-file"]')?.textContent === 'big.mkv · 100.00 MB',
    );
    await lab.locator('.codec-lab-primary:not(:disabled)').first().waitFor();
    await lab.waitForFunction(() => !document.querySelector('input[type="file"]').disabled);
    const before = (await runsOf()).length;
    await convert.click();
    await waitForStatus('Please use a file smaller than 100 MB for this memory-buffered prototype.');
    expectEqual((await runsOf()).length, before, 'log entries');
  });

  await step('the saved report carries the capabilities and every run, no file names', async () => {
    const { text, report } = await saveReport();
    expectEqual(Object.keys(report.capabilities), ['video', 'audio'], 'capabilities');
    const statuses = report.runs.map((entry) => entry.status);
    expectEqual(statuses.slice(0, 5), ['passed', 'passed', 'passed', 'cancelled', 'failed'], 'runs');
    expectEqual(report.runs, await runsOf(), 'runs as logged');
    for (const name of ['synthetic-av', 'big.mkv']) {
      if (text.includes(name)) throw new Error(`the report names ${name}`);
    }
    await shoot(lab, 'lab-final');
  });

  await step('the native media plugin: get_platform answers not available, pick_media is refused', async () => {
    const answers = await lab.evaluate(async () => {
      const post = async (command) => {
        const response = await fetch(`/ipc/${encodeURIComponent(`plugin:native-media|${command}`)}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ payload: {} }),
        });
        return { status: response.status, body: await response.json() };
      };
      return { platform: await post('get_platform'), pick: await post('pick_media') };
    });
    expectEqual(answers.platform, { status: 200, body: { available: false } }, 'get_platform');
    expectEqual(answers.pick.status, 403, 'pick_media status');
    expectEqual(
      answers.pick.body.error.message,
      'Command `plugin:native-media|pick_media` is not allowed',
      'pick_media refusal',
    );
  });

  await step('the page raised no script errors', async () => {
    if (pageErrors.length) throw new Error(pageErrors.join('\n'));
  });
  console.log('e2e lab: all steps passed');
}

await run(main);
