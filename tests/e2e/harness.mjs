// What every end-to-end script shares: the program in serve mode, headless Chromium through
// Playwright, timed steps that print one line each, and the report on failure (the step, the
// reason, the program's output and the page's console, then exit status 1).

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// playwright-core comes from the page's own packages (ui/node_modules).
const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const chromiumPath = process.env.ZEZIDO_CHROMIUM ?? '/usr/bin/chromium';
const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

/** The program's path from the command line; exits with the usage line when it is missing. */
export function zezidoPathArgument(usage) {
  const zezidoPath = process.argv[2];
  if (!zezidoPath) {
    console.error(`usage: ${usage}`);
    process.exit(2);
  }
  return zezidoPath;
}

/**
 * One run's scratch folder, program and browser. `run(main)` awaits main, reports a failure,
 * closes the browser, stops the program, removes the scratch folder and exits.
 */
export function createHarness({ zezidoPath, scratchPrefix, stepTimeoutMs }) {
  const scratch = mkdtempSync(join(tmpdir(), scratchPrefix));
  const programOutput = [];
  const pageConsole = [];
  let program = null;
  let context = null;

  function remember(lines, prefix, chunk) {
    for (const line of chunk.toString().split('\n')) if (line) lines.push(prefix + line);
  }

  async function step(name, action) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no result after ${stepTimeoutMs} ms`)), stepTimeoutMs);
    });
    try {
      const result = await Promise.race([action(), timeout]);
      console.log(`ok   ${name}`);
      return result;
    } catch (error) {
      console.log(`FAIL ${name}`);
      throw Object.assign(new Error(`${name}: ${error.message}`), { reported: true });
    } finally {
      clearTimeout(timer);
    }
  }

  /** Starts `zezido --serve` with the extra arguments; resolves with the page address it prints. */
  function startProgram(extraArgs = []) {
    return new Promise((resolve, reject) => {
      program = spawn(zezidoPath, ['--serve', ...extraArgs], { stdio: ['ignore', 'pipe', 'pipe'] });
      program.on('error', reject);
      program.on('exit', (code, signal) =>
        reject(new Error(`zezido exited early (status ${code}, signal ${signal})`)),
      );
      program.stderr.on('data', (chunk) => remember(programOutput, 'stderr: ', chunk));
      let pending = '';
      program.stdout.on('data', (chunk) => {
        remember(programOutput, 'stdout: ', chunk);
        pending += chunk.toString();
        const address = pending.match(/http:\/\/[a-z0-9.]+:\d+\/\S*/);
        if (address) resolve(address[0]);
      });
    });
  }

  function stopProgram() {
    return new Promise((resolve, reject) => {
      if (!program || program.exitCode !== null || program.signalCode !== null) {
        resolve();
        return;
      }
      program.removeAllListeners('exit');
      const timer = setTimeout(() => {
        program.kill('SIGKILL');
        reject(new Error('zezido did not exit within 10 s of SIGTERM'));
      }, 10_000);
      program.on('exit', (code, signal) => {
        clearTimeout(timer);
        if (code === 0 || signal === 'SIGTERM') resolve();
        else reject(new Error(`zezido exited with status ${code}, signal ${signal}`));
      });
      program.kill('SIGTERM');
    });
  }

  /** Launches headless Chromium (extra context options merged in); its page and script errors. */
  async function openPage(contextOptions = {}) {
    context = await chromium.launchPersistentContext(join(scratch, 'profile'), {
      executablePath: chromiumPath,
      headless: true,
      ...contextOptions,
      args: chromiumArgs,
    });
    const page = context.pages()[0] ?? (await context.newPage());
    const pageErrors = [];
    page.on('console', (message) => pageConsole.push(`${message.type()}: ${message.text()}`));
    page.on('pageerror', (error) => pageErrors.push(error.message));
    return { page, pageErrors };
  }

  async function run(main) {
    let status = 0;
    try {
      await main();
    } catch (error) {
      status = 1;
      if (!error.reported) console.log(`FAIL ${error.message}`);
      console.log(`reason: ${error.message}`);
      console.log('--- program output ---');
      for (const line of programOutput.slice(-60)) console.log(line);
      console.log('--- page console ---');
      for (const line of pageConsole.slice(-60)) console.log(line);
    } finally {
      if (context) await context.close().catch(() => {});
      try {
        await stopProgram();
      } catch (error) {
        console.log(`FAIL zezido stops on SIGTERM: ${error.message}`);
        for (const line of programOutput.slice(-60)) console.log(line);
        status = 1;
      }
      rmSync(scratch, { recursive: true, force: true });
    }
    process.exit(status);
  }

  return { scratch, step, startProgram, stopProgram, openPage, run };
}

/**
 * Keeps the newest workspace snapshot the page receives in window.__zezidoTestSnapshot, listening
 * on the page's own event stream. Call before the page loads.
 */
export async function watchSnapshots(page) {
  await page.addInitScript(() => {
    const PageEventSource = window.EventSource;
    window.EventSource = class extends PageEventSource {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', (message) => {
          const delivery = JSON.parse(message.data);
          if (delivery.event !== 'zezido-workspace') return;
          const last = window.__zezidoTestSnapshot;
          if (!last || delivery.payload.version > last.version) {
            window.__zezidoTestSnapshot = delivery.payload;
          }
        });
      }
    };
  });
}

/** A full-page screenshot as <folder>/<name>.png; does nothing without a folder. */
export function pageShooter(page, folder) {
  return async (name) => {
    if (!folder) return;
    mkdirSync(folder, { recursive: true });
    await page.screenshot({ path: join(folder, `${name}.png`), fullPage: true });
  };
}

/**
 * Loads the page at `address` (a fresh workspace) and uploads `paths` through its file chooser;
 * resolves once all of them are in the queue and nothing is being added any more. Needs
 * watchSnapshots.
 */
export async function openWorkspaceWith(page, address, paths) {
  await page.goto(address);
  await page.getByRole('button', { name: 'Try a generated sample' }).waitFor();
  await page.locator('input[type=file][data-testid=source-upload]').setInputFiles(paths);
  await page.waitForFunction(
    (count) => {
      const snapshot = window.__zezidoTestSnapshot;
      return snapshot && !snapshot.state.busy && snapshot.state.items.length === count;
    },
    paths.length,
  );
}

/** Compares by JSON text, so records and lists compare by value. */
export function expectEqual(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}
