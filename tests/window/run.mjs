// Window test: the real window under a virtual X server.
// Usage (under xvfb-run and dbus-run-session):
//   node tests/window/run.mjs <zezido> <screenshot folder> [<zezido_test_drag_source>]
//
// The app runs with ZEZIDO_TEST_DROP set, which makes it drop that list through its real drop
// handler once the page is ready and print "zezido: test workspace <summary>" whenever the pushed
// workspace changes (item names, selection, view, message); the steps wait on those summaries.
//
// First run (empty test drop): the landing view (screenshot), then "Choose files" picks a picture
// in the "Add files to Zezido" dialog, which becomes an item shown with the assistant panel
// (screenshot); Ctrl+Q quits.
// Second run: a real clip and a folder are dropped; the clip becomes an item in the File Editor
// (screenshot) and the folder is refused in the message; once its measured preview is shown
// (screenshot), "Add text layer" in the Layers section below it adds a text layer (screenshot),
// Play is pressed and the stage changes while the clip plays (screenshot); a second clip dragged
// with the pointer from another application joins it in the Batch Editor (screenshot); Ctrl+O opens Your files
// (screenshot); the footer's "Codec diagnostics" opens the codec lab in a second window
// (screenshot) whose Close button closes it, and Help > Codec Lab opens it again, closed the same
// way; opened a third time it checks the codecs through the bridge (screenshot) and Ctrl+W
// closes it; the workspace keeps its items throughout; Ctrl+Q quits.
// In both runs no "Gtk-CRITICAL" line may appear in the app's output (native dialogs included).
// Screenshots land in the screenshot folder for a person to look at. Media are made with the
// ffmpeg command line; the clip dropped first is the shared sample realshort.mp4 when
// ZEZIDO_SHARED_MEDIA names a folder that has it. Prints one line per step and, on failure, the
// app's output.

import { execFile, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const [zezidoPath, screenshotFolder, dragSourcePath] = process.argv.slice(2);
if (!zezidoPath || !screenshotFolder) {
  console.error('usage: node run.mjs <zezido> <screenshot folder> [<drag source>]');
  process.exit(2);
}

const scratch = mkdtempSync(join(tmpdir(), 'zezido-window-'));
const droppedFolder = join(scratch, 'dropped folder');
const draggedClip = join(scratch, 'dragged clip.webm');
const pickedPicture = join(scratch, 'picked picture.png');
// The app's own GTK settings: animations off, so the page prefers reduced motion and its
// attention effects stand still for the screenshots; nothing from the user's settings.
const configHome = join(scratch, 'config');
let droppedClip = join(scratch, 'dropped clip.mp4');

// Generous: the test build runs under the sanitizers, where intake of a clip is slow.
const intakeTimeoutMs = 90_000;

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

async function makeMedia() {
  mkdirSync(join(configHome, 'gtk-3.0'), { recursive: true });
  writeFileSync(join(configHome, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-enable-animations=false\n');
  mkdirSync(droppedFolder);
  mkdirSync(screenshotFolder, { recursive: true });
  const shared = process.env.ZEZIDO_SHARED_MEDIA;
  if (shared && existsSync(join(shared, 'realshort.mp4'))) {
    droppedClip = join(scratch, 'realshort.mp4');
    copyFileSync(join(shared, 'realshort.mp4'), droppedClip);
  } else {
    await ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=2',
      '-f', 'lavfi', '-i', 'sine=frequency=440:duration=2',
      '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', droppedClip]);
  }
  await ffmpeg(['-f', 'lavfi', '-i', 'smptebars=size=480x270:rate=25:duration=2',
    '-f', 'lavfi', '-i', 'sine=frequency=660:duration=2',
    '-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-c:a', 'libopus', '-shortest', draggedClip]);
  await ffmpeg(['-f', 'lavfi', '-i', 'mandelbrot=size=400x300', '-frames:v', '1', pickedPicture]);
}

function ffmpeg(args) {
  return run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
}

// One run of the app with ZEZIDO_TEST_DROP set to `dropList`.
class App {
  constructor(dropList) {
    this.output = [];
    this.exited = null; // {code, signal} once ended
    this.exitWaiters = [];
    const asan = [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':');
    this.process = spawn(zezidoPath, [], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: {
        ...process.env,
        ASAN_OPTIONS: asan, // GTK and WebKit keep their allocations until exit
        NO_AT_BRIDGE: '1',
        XDG_CONFIG_HOME: configHome,
        ZEZIDO_TEST_DROP: dropList,
      },
    });
    for (const [stream, prefix] of [
      [this.process.stdout, 'stdout: '],
      [this.process.stderr, 'stderr: '],
    ]) {
      stream.on('data', (chunk) => {
        for (const line of chunk.toString().split('\n')) if (line) this.output.push(prefix + line);
      });
    }
    this.process.on('exit', (code, signal) => {
      this.exited = { code, signal };
      for (const waiter of this.exitWaiters) waiter();
    });
  }

  stillRunning() {
    const { exited } = this;
    if (exited) throw new Error(`zezido ended early (status ${exited.code}, signal ${exited.signal})`);
    return true;
  }

  saw(line) {
    return this.output.includes(`stderr: ${line}`);
  }

  // GTK's critical warnings are bugs of ours (a widget used after it went away, and the like).
  checkNoCriticals() {
    const critical = this.output.filter((line) => line.includes('Gtk-CRITICAL'));
    if (critical.length) throw new Error(`GTK reported:\n${critical.join('\n')}`);
  }

  // The workspace summaries printed after the first `from` output lines.
  summariesSince(from) {
    const prefix = 'stderr: zezido: test workspace ';
    return this.output
      .slice(from)
      .filter((line) => line.startsWith(prefix))
      .map((line) => JSON.parse(line.slice(prefix.length)));
  }

  // The newest workspace summary the app printed, or null.
  workspace() {
    const prefix = 'stderr: zezido: test workspace ';
    for (let i = this.output.length - 1; i >= 0; --i) {
      if (this.output[i].startsWith(prefix)) return JSON.parse(this.output[i].slice(prefix.length));
    }
    return null;
  }

  // Waits until the workspace is idle and `test` accepts its summary.
  async waitForWorkspace(what, test, timeoutMs = intakeTimeoutMs) {
    try {
      return await waitFor(
        what,
        () => {
          this.stillRunning();
          const summary = this.workspace();
          return summary && !summary.busy && test(summary) ? summary : null;
        },
        timeoutMs,
      );
    } catch (error) {
      throw new Error(`${error.message}; last workspace: ${JSON.stringify(this.workspace())}`);
    }
  }

  async start() {
    await waitFor('window "Zezido"', async () => this.stillRunning() && findWindow(), 60_000);
    await waitFor('"zezido: page ready"', () => this.stillRunning() && this.saw('zezido: page ready'), 90_000);
  }

  async quit() {
    // Without a window manager nothing gives the window the keyboard focus; give it directly.
    await focusWindow();
    await run('xdotool', ['key', 'ctrl+q']);
    await this.waitForExit(20_000);
    if (this.exited.code !== 0) {
      throw new Error(`zezido ended with status ${this.exited.code}, signal ${this.exited.signal}`);
    }
    this.checkNoCriticals();
  }

  waitForExit(timeoutMs) {
    if (this.exited) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`still running after ${timeoutMs / 1000} s`)), timeoutMs);
      this.exitWaiters.push(() => {
        clearTimeout(timer);
        resolve();
      });
    });
  }

  kill() {
    if (!this.exited) this.process.kill('SIGKILL');
  }
}

const sameNames = (summary, names) => JSON.stringify(summary.items) === JSON.stringify(names);

let app = null;
let dragSource = null;

async function main() {
  await step('test media and settings are made', makeMedia);

  // ---- First run: the landing view and the file dialog.
  app = new App('');
  await step('zezido opens its window and the page reports ready', () => app.start());
  await step('an empty drop leaves the landing view as it is', () =>
    app.waitForWorkspace('an empty workspace', (ws) => ws.items.length === 0 && ws.message === ''),
  );
  await step('screenshot of the landing view', () => screenshot('landing'));

  await step('"Choose files" opens "Add files to Zezido"; the picked picture becomes an item', async () => {
    // The landing view's button sits in the drop area on the right of its card, below the sample
    // workflows (the page is 1180 px wide).
    await run('xdotool', ['mousemove', '862', '473', 'click', '1']);
    const dialog = await waitFor('the dialog', () => findWindow('Add files to Zezido'), 20_000);
    await run('xdotool', ['windowfocus', '--sync', dialog]);
    await sleep(300);
    await run('xdotool', ['key', 'ctrl+l']);
    await run('xdotool', ['type', '--delay', '20', pickedPicture]);
    await sleep(300);
    await run('xdotool', ['key', 'Return']);
    await app.waitForWorkspace(
      'the picked picture in the File Editor',
      (ws) => sameNames(ws, [basename(pickedPicture)]) && ws.current === basename(pickedPicture),
    );
    // Let GTK finish with the closed dialog; anything it complains about has been printed by now.
    await sleep(1000);
    app.checkNoCriticals();
  });

  // The picture's File Editor starts with the "Ask Zezido AI" panel above the media.
  await step('screenshot of the assistant panel', () => screenshot('assistant-panel'));

  await step('Ctrl+Q quits and the process ends cleanly', () => app.quit());

  // ---- Second run: drops, the File Editor, the Batch Editor and Your files.
  app = new App(`${droppedClip}:${droppedFolder}`);
  await step('zezido opens its window again and the page reports ready', () => app.start());

  await step('the dropped clip becomes an item in the File Editor; the dropped folder is refused', () =>
    app.waitForWorkspace(
      'the dropped clip as the only item',
      (ws) =>
        sameNames(ws, [basename(droppedClip)]) &&
        ws.current === basename(droppedClip) &&
        ws.message.includes(basename(droppedFolder)),
    ),
  );
  await step('screenshot of the File Editor', () => screenshot('file-editor'));
  const labTitle = 'Zezido Codec Lab';
  const clipOnly = [basename(droppedClip)];
  let outputBeforeLab = app.output.length;
  await step('"Codec diagnostics" opens the codec lab in a second window', async () => {
    // Nothing in the page has the focus yet: Shift+Tab reaches the last link, the footer's.
    await focusWindow();
    await run('xdotool', ['key', 'shift+Tab']);
    await sleep(200);
    await run('xdotool', ['key', 'Return']);
    await waitFor('the lab window', () => app.stillRunning() && findWindow(labTitle), 30_000);
    if (!(await findWindow())) throw new Error('the main window went away');
  });
  await step('screenshot of the codec lab', () => screenshot('codec-lab', labTitle, '1000x120+0+0'));
  await step('the lab\'s Close button closes its window; the workspace keeps its clip', async () => {
    await focusLab(labTitle);
    await run('xdotool', ['key', 'Tab']); // the lab's first control: Close
    await run('xdotool', ['key', 'Return']);
    await waitFor('the lab window to close', async () => app.stillRunning() && !(await findWindow(labTitle)), 20_000);
    if (!(await findWindow())) throw new Error('closing the lab closed the main window');
    await expectWorkspaceKept(outputBeforeLab, clipOnly);
  });

  outputBeforeLab = app.output.length;
  await step('Help > Codec Lab opens the lab again; its Close button closes it', async () => {
    await focusWindow();
    // F10 opens the first menu of the menu bar; Left wraps round to Help, whose first entry is the
    // lab.
    await run('xdotool', ['key', 'F10']);
    await sleep(300);
    await run('xdotool', ['key', 'Left']);
    await sleep(300);
    await run('xdotool', ['key', 'Down', 'Return']);
    await waitFor('the lab window', () => app.stillRunning() && findWindow(labTitle), 30_000);
    await sleep(1000); // the menu lets go of the keyboard
    await focusLab(labTitle);
    await run('xdotool', ['key', 'Tab']); // the lab's first control: Close
    await run('xdotool', ['key', 'Return']);
    await waitFor('the lab window to close', async () => app.stillRunning() && !(await findWindow(labTitle)), 20_000);
    if (!(await findWindow())) throw new Error('closing the lab closed the main window');
    await expectWorkspaceKept(outputBeforeLab, clipOnly);
  });

  outputBeforeLab = app.output.length;
  await step('the lab in its window checks the codecs through the bridge; Ctrl+W closes it', async () => {
    await focusWindow();
    await run('xdotool', ['key', 'F10']);
    await sleep(300);
    await run('xdotool', ['key', 'Left']);
    await sleep(300);
    await run('xdotool', ['key', 'Down', 'Return']);
    await waitFor('the lab window', () => app.stillRunning() && findWindow(labTitle), 30_000);
    await sleep(1000); // the menu lets go of the keyboard
    await focusLab(labTitle);
    await run('xdotool', ['key', 'Tab', 'Tab']); // Close, then "Check codecs"
    await run('xdotool', ['key', 'Return']);
    await sleep(3000); // the capability queries run in the host
    await screenshot('codec-lab-checked', labTitle, '1000x640+0+0');
    await run('xdotool', ['key', 'ctrl+w']);
    await waitFor('the lab window to close', async () => app.stillRunning() && !(await findWindow(labTitle)), 20_000);
    if (!(await findWindow())) throw new Error('closing the lab closed the main window');
    await expectWorkspaceKept(outputBeforeLab, clipOnly);
  });

  await step('the File Editor shows the measured preview of the clip', () =>
    app.waitForWorkspace('a current measured preview', (ws) => ws.preview === 'ready', 240_000),
  );
  await step('screenshot of the preview panel', () => screenshot('preview-panel'));
  await step('"Add text layer" in the Layers section adds a text layer to the clip', async () => {
    // The page is wheeled down until the section (below the file panel) is in view; its add
    // buttons are the only light green (#e6efe9) boxes on the page, "Add text layer" first.
    const window = await findWindow();
    await focusWindow();
    await run('xdotool', ['mousemove', '--window', window, '300', '500']);
    await run('xdotool', ['click', '--repeat', '25', '--delay', '30', '5']);
    await sleep(500);
    const shot = join(scratch, 'layers.png');
    await run('import', ['-window', window, shot]);
    // The light green boxes of button size; the four add buttons share one row.
    const { stdout } = await run('convert', [
      shot, '-fuzz', '1%', '-fill', 'red', '-opaque', '#e6efe9', '-fill', 'black', '+opaque', 'red',
      '-define', 'connected-components:verbose=true', '-connected-components', '8', 'null:',
    ]);
    const boxes = [...stdout.matchAll(/(\d+)x(\d+)\+(\d+)\+(\d+)\s+\S+\s+\d+\s+srgb\(255,0,0\)/g)]
      .map((match) => match.slice(1, 5).map(Number))
      .filter(([width, height]) => width >= 80 && width <= 240 && height >= 24 && height <= 56);
    const rows = new Map();
    for (const box of boxes) rows.set(box[3], [...(rows.get(box[3]) ?? []), box]);
    const row = [...rows.values()].find((entries) => entries.length >= 4);
    if (!row) throw new Error(`no row of add buttons in the window (${boxes.length} boxes)`);
    const [width, height, x, y] = row.sort((a, b) => a[2] - b[2])[0];
    await run('xdotool', ['mousemove', '--window', window, String(x + Math.round(width / 2)), String(y + Math.round(height / 2))]);
    await run('xdotool', ['click', '1']);
    await app.waitForWorkspace('the text layer in the list', (ws) =>
      JSON.stringify(ws.layers) === JSON.stringify(['Your text']),
    20_000);
    await run('xdotool', ['mousemove', '--window', window, '300', '500']);
    await run('xdotool', ['click', '--repeat', '10', '--delay', '30', '5']);
    await run('xdotool', ['mousemove', '1250', '1000']);
  });
  await step('screenshot of the Layers section', () => screenshot('layers-section'));
  await step('the page is wheeled back up to the preview', async () => {
    // To the top, then down a little: the whole stage in view and its Play button above the
    // save panel that floats at the bottom of the window.
    await run('xdotool', ['mousemove', '--window', await findWindow(), '300', '500']);
    await run('xdotool', ['click', '--repeat', '60', '--delay', '30', '4']);
    await run('xdotool', ['click', '--repeat', '3', '--delay', '60', '5']);
    await run('xdotool', ['mousemove', '1250', '1000']);
    // The new layer changed the output: Play waits for the measured preview made with it.
    await app.waitForWorkspace('a current measured preview with the layer', (ws) => ws.preview === 'ready', 240_000);
    await sleep(500);
  });
  await step('Play plays the clip in the preview stage', async () => {
    // A playing video changes the stage from one moment to the next. The clip is short: on a busy
    // machine it can end before two pictures are taken, so Play is pressed again after it ends.
    const stage = await stageBox();
    const first = join(screenshotFolder, 'preview-playing.png');
    const second = join(screenshotFolder, 'preview-playing-later.png');
    const changing = async () => {
      for (const deadline = Date.now() + 3_000; Date.now() < deadline; ) {
        await run('import', ['-window', await findWindow(), first]);
        await sleep(250);
        await run('import', ['-window', await findWindow(), second]);
        const [a, b] = [first, second].map((file) => `${file}[${stage.width}x${stage.height}+${stage.x}+${stage.y}]`);
        if (!(await samePictures(a, b))) return true;
      }
      return false;
    };
    let played = false;
    for (let attempt = 0; attempt < 5 && !played; attempt++) {
      if (attempt > 0) await sleep(2_500); // the clip has ended, or a slow start has caught up
      await playPreview();
      played = await changing();
    }
    if (!played) throw new Error('the stage did not change while the clip played (five presses of Play)');
    rmSync(second, { force: true });
    console.log(`     ${first}`);
  });

  if (dragSourcePath) {
    await step('a clip dragged from another application joins it in the Batch Editor', async () => {
      dragSource = spawn(dragSourcePath, ['1190', '100', draggedClip], {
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
      await app.waitForWorkspace(
        'both clips in the Batch Editor',
        (ws) =>
          sameNames(ws, [basename(droppedClip), basename(draggedClip)]) &&
          ws.batchEditor &&
          ws.selected === 2,
      );
      // Park the pointer where it hovers nothing.
      await run('xdotool', ['mousemove', '1250', '1000']);
    });
    await step('screenshot of the Batch Editor', () => screenshot('batch-editor'));
  }

  await step('Ctrl+O opens Your files', async () => {
    await focusWindow();
    await run('xdotool', ['key', 'ctrl+o']);
    await app.waitForWorkspace('the Your files dialog', (ws) => ws.filesDialog, 20_000);
  });
  await step('screenshot of Your files', () => screenshot('files-dialog'));

  await step('Ctrl+Q quits and the process ends cleanly', () => app.quit());
}

// The lab page opens no workspace: no fresh (empty) workspace appeared after the first `from`
// output lines, and the last one still holds `names`.
async function expectWorkspaceKept(from, names) {
  await sleep(500);
  const fresh = app.summariesSince(from).find((ws) => ws.items.length === 0);
  if (fresh) throw new Error(`the workspace was replaced: ${JSON.stringify(fresh)}`);
  const now = app.workspace();
  if (!now || !sameNames(now, names)) throw new Error(`the workspace changed: ${JSON.stringify(now)}`);
}

// Saves <folder>/<name>.png of the window titled `title` once the page is painted: the DOM can
// change before its frame reaches the screen, so it retakes until the picture (its `crop` region)
// shows more than one flat colour and two takes in a row are the same.
async function screenshot(name, title = 'Zezido', crop = '1000x700+40+100') {
  const path = join(screenshotFolder, `${name}.png`);
  const previous = join(screenshotFolder, `${name}.previous.png`);
  const window = await findWindow(title);
  let taken = 0;
  try {
    await waitFor(
      `a painted, settled page for ${name}.png`,
      async () => {
        if (taken++) await run('mv', ['-f', path, previous]);
        await sleep(300);
        await run('import', ['-window', window, path]);
        const { stdout } = await run('convert', [
          path, '-crop', crop, '-format', '%[fx:standard_deviation]', 'info:',
        ]);
        return Number(stdout) > 0.02 && taken > 1 && (await samePictures(previous, path));
      },
      30_000,
    );
  } finally {
    rmSync(previous, { force: true });
  }
  console.log(`     ${path}`);
}

// The preview stage's box in the window (its dark #18251f area), from a capture of the window.
async function stageBox() {
  const shot = join(scratch, 'stage.png');
  await run('import', ['-window', await findWindow(), shot]);
  const { stdout } = await run('convert', [
    shot, '-fuzz', '2%', '-fill', 'red', '-opaque', '#18251f', '-fill', 'black', '+opaque', 'red',
    '-fill', 'white', '-opaque', 'red',
    '-format', '%@', 'info:',
  ]);
  const [, width, height, x, y] = stdout.trim().match(/(\d+)x(\d+)\+(\d+)\+(\d+)/).map(Number);
  if (width < 200 || height < 100) throw new Error(`no preview stage in the window (${stdout.trim()})`);
  return { width, height, x, y, shot };
}

// Presses the preview's Play button: the green (#28664d) button in the strip below the stage.
async function playPreview() {
  // The assistant panel above the media pushes the strip below the stage under the docked save
  // bar: the page is scrolled a little first, with the wheel over the settings column (over the
  // stage the wheel zooms).
  const main = await findWindow();
  await focusWindow();
  await run('xdotool', ['mousemove', '--window', main, '1100', '300']);
  await run('xdotool', ['click', '5', 'click', '5', 'click', '5']);
  await sleep(500);
  const stage = await stageBox();
  const strip = { x: stage.x, y: stage.y + stage.height, width: stage.width, height: 120 };
  const { stdout } = await run('convert', [
    stage.shot, '-crop', `${strip.width}x${strip.height}+${strip.x}+${strip.y}`, '+repage',
    '-fuzz', '2%', '-fill', 'red', '-opaque', '#28664d', '-fill', 'black', '+opaque', 'red',
    '-fill', 'white', '-opaque', 'red',
    '-format', '%@', 'info:',
  ]);
  const [, width, height, x, y] = stdout.trim().match(/(\d+)x(\d+)\+(\d+)\+(\d+)/).map(Number);
  if (width < 20 || height < 10) throw new Error(`no Play button below the stage (${stdout.trim()})`);
  const window = await findWindow();
  await focusWindow();
  await run('xdotool', ['mousemove', '--window', window, String(strip.x + x + Math.round(width / 2)),
    String(strip.y + y + Math.round(height / 2))]);
  await run('xdotool', ['click', '1']);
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

// Focuses the lab window and waits until the focus rests there.
async function focusLab(title) {
  const lab = await findWindow(title);
  await waitFor(
    'the focus on the lab window',
    async () => {
      await run('xdotool', ['windowfocus', '--sync', lab]);
      await sleep(300);
      const { stdout } = await run('xdotool', ['getwindowfocus']);
      return stdout.trim() === lab;
    },
    10_000,
  );
}

async function focusWindow() {
  await run('xdotool', ['windowfocus', '--sync', await findWindow()]);
}

let failed = false;
try {
  await main();
  console.log('window: all steps passed');
} catch (error) {
  failed = true;
  console.log(`\n${error.message}`);
  console.log('\n--- zezido output ---');
  console.log(app?.output.slice(-60).join('\n') || '(none)');
} finally {
  app?.kill();
  if (dragSource && dragSource.exitCode === null) dragSource.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
