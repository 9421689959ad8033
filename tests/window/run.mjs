// Window smoke test: the real window under a virtual X server.
// Usage (under xvfb-run and dbus-run-session):
//   node tests/window/run.mjs <zezido> <screenshot.png> [<zezido_test_drag_source>]
// Opens the app with a test drop of one file and one folder, waits until the page reports ready
// and lists the dropped names, drags a file from the drag source onto the window with the pointer
// and waits until the page lists it too, picks a file in the "Add files to Zezido" dialog, takes a screenshot of the screen once the page is painted, then quits with Ctrl+Q and
// checks the process ends. Prints one line per step and, on failure, the app's output.

import { execFile, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const [zezidoPath, screenshotPath, dragSourcePath] = process.argv.slice(2);
if (!zezidoPath || !screenshotPath) {
  console.error('usage: node run.mjs <zezido> <screenshot.png>');
  process.exit(2);
}

const scratch = mkdtempSync(join(tmpdir(), 'zezido-window-'));
const droppedFile = join(scratch, 'zezido drop test.txt');
const droppedFolder = join(scratch, 'dropped folder');
const draggedFile = join(scratch, 'dragged clip.txt');
const pickedFile = join(scratch, 'picked in dialog.txt');
writeFileSync(pickedFile, 'picked in the file dialog');
writeFileSync(droppedFile, 'dropped through the window test');
writeFileSync(draggedFile, 'dragged onto the window');
mkdirSync(droppedFolder);

const output = [];
let app = null;
let dragSource = null;
let exited = null; // {code, signal} once the app has ended
const exitWaiters = [];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `test` (sync or async) until it answers something truthy; its throws end the wait.
async function waitFor(what, test, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const result = await test();
    if (result) return result;
    if (Date.now() > deadline) throw new Error(`${what}: nothing after ${timeoutMs / 1000} s`);
    await sleep(100);
  }
}

function sawLine(line) {
  return output.some((l) => l === `stderr: ${line}`);
}

function stillRunning() {
  if (exited) throw new Error(`zezido ended early (status ${exited.code}, signal ${exited.signal})`);
  return true;
}

async function step(name, action) {
  try {
    const result = await action();
    console.log(`ok   ${name}`);
    return result;
  } catch (error) {
    console.log(`FAIL ${name}`);
    throw Object.assign(new Error(`${name}: ${error.message}`), { reported: true });
  }
}

async function main() {
  await step('zezido opens its window', async () => {
    const asan = [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':');
    app = spawn(zezidoPath, [], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: {
        ...process.env,
        ASAN_OPTIONS: asan, // GTK and WebKit keep their allocations until exit
        NO_AT_BRIDGE: '1',
        ZEZIDO_TEST_DROP: `${droppedFile}:${droppedFolder}`,
      },
    });
    for (const [stream, prefix] of [
      [app.stdout, 'stdout: '],
      [app.stderr, 'stderr: '],
    ]) {
      stream.on('data', (chunk) => {
        for (const line of chunk.toString().split('\n')) if (line) output.push(prefix + line);
      });
    }
    app.on('exit', (code, signal) => {
      exited = { code, signal };
      for (const waiter of exitWaiters) waiter();
    });
    await waitFor('window "Zezido"', async () => stillRunning() && findWindow(), 60_000);
  });

  await step('the page loads and reports ready', () =>
    waitFor('"zezido: page ready"', () => stillRunning() && sawLine('zezido: page ready'), 90_000),
  );

  await step('a dropped file and folder reach the page and are listed', () =>
    waitForDropReport([basename(droppedFile), basename(droppedFolder)]),
  );

  if (dragSourcePath) {
    await step('a file dragged from another application is listed', async () => {
      dragSource = spawn(dragSourcePath, ['1190', '100', draggedFile], {
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let said = '';
      dragSource.stdout.on('data', (chunk) => (said += chunk.toString()));
      await waitFor('the drag source', () => said.includes('drag source ready'), 20_000);
      await sleep(300);
      // Press on the source, move across to the middle of the page in steps (each step is one
      // drag motion for both sides), release.
      await run('xdotool', ['mousemove', '1225', '135', 'mousedown', '1']);
      for (const x of [1215, 1200, 1150, 1000, 800, 600, 605]) {
        await run('xdotool', ['mousemove', String(x), '400']);
        await sleep(100);
      }
      await sleep(300);
      await run('xdotool', ['mouseup', '1']);
      await waitForDropReport([basename(draggedFile)]);
    });
  }

  await step('"Choose files" opens the "Add files to Zezido" dialog, which picks a file', async () => {
    // The landing view's button sits in the drop area on the right of its card (the page is
    // 1180 px wide).
    await run('xdotool', ['mousemove', '862', '284', 'click', '1']);
    const dialog = await waitFor('the dialog', () => findWindow('Add files to Zezido'), 20_000);
    await run('xdotool', ['windowfocus', '--sync', dialog]);
    await sleep(300);
    await run('xdotool', ['key', 'ctrl+l']);
    await run('xdotool', ['type', '--delay', '20', pickedFile]);
    await sleep(300);
    await run('xdotool', ['key', 'Return']);
    await waitFor(
      'the dialog to close',
      async () => stillRunning() && !(await findWindow('Add files to Zezido')),
      20_000,
    );
  });

  await step(`the page is painted; screenshot saved to ${screenshotPath}`, async () => {
    // The DOM can change before its frame reaches the screen: retake until the web view's area
    // shows more than one flat colour and two takes in a row are the same.
    const previous = `${screenshotPath}.previous.png`;
    let taken = 0;
    try {
      await waitFor(
        'a painted, settled page',
        async () => {
          if (taken++) await run('mv', ['-f', screenshotPath, previous]);
          await sleep(300);
          await run('import', ['-window', 'root', screenshotPath]);
          const { stdout } = await run('convert', [
            screenshotPath, '-crop', '1000x700+40+100', '-format', '%[fx:standard_deviation]', 'info:',
          ]);
          return Number(stdout) > 0.02 && taken > 1 && (await samePictures(previous, screenshotPath));
        },
        30_000,
      );
    } finally {
      rmSync(previous, { force: true });
    }
  });

  await step('Ctrl+Q quits and the process ends cleanly', async () => {
    // Without a window manager nothing gives the window the keyboard focus; give it directly.
    await run('xdotool', ['windowfocus', '--sync', await findWindow()]);
    await run('xdotool', ['key', 'ctrl+q']);
    await waitForExit(20_000);
    if (exited.code !== 0) {
      throw new Error(`zezido ended with status ${exited.code}, signal ${exited.signal}`);
    }
  });
}

// Waits for the app's report that the page lists every one of `names` after a drop.
function waitForDropReport(names) {
  const listed = `zezido: test drop listed: ${names.join(', ')}`;
  const notListed = `zezido: test drop not listed: ${names.join(', ')}`;
  return waitFor(
    `"${listed}"`,
    () => {
      stillRunning();
      if (sawLine(notListed)) throw new Error(`the page does not list ${names.join(' and ')}`);
      return sawLine(listed);
    },
    30_000,
  );
}

async function samePictures(a, b) {
  try {
    await run('compare', ['-metric', 'AE', a, b, 'null:']);
    return true;
  } catch {
    return false; // compare exits 1 when the pictures differ
  }
}

// The id of the visible top-level window with exactly this title, or null.
async function findWindow(title = 'Zezido') {
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]);
    return stdout.trim().split('\n')[0] || null;
  } catch {
    return null; // xdotool exits 1 while no window matches
  }
}

function waitForExit(timeoutMs) {
  if (exited) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`still running after ${timeoutMs / 1000} s`)), timeoutMs);
    exitWaiters.push(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

let failed = false;
try {
  await main();
  console.log('window: all steps passed');
} catch (error) {
  failed = true;
  console.log(`\n${error.message}`);
  console.log('\n--- zezido output ---');
  console.log(output.slice(-60).join('\n') || '(none)');
} finally {
  if (app && !exited) app.kill('SIGKILL');
  if (dragSource && dragSource.exitCode === null) dragSource.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
