// End-to-end: menus, shortcuts and gestures through the page, against the real program in serve
// mode, driven by headless Chromium through Playwright.
// Usage: node tests/e2e/menus.mjs <path to zezido> [screenshot folder]
// With a screenshot folder, an open row menu, a context menu and a dragged row are saved there.

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createHarness, expectEqual, zezidoPathArgument } from './harness.mjs';

const zezidoPath = zezidoPathArgument('node menus.mjs <path to zezido> [screenshot folder]');
const screenshots = process.argv[3] ?? null;
const { scratch, step, startProgram, openPage, run } = createHarness({
  zezidoPath,
  scratchPrefix: 'zezido-e2e-menus-',
  stepTimeoutMs: 60_000,
});

const revealNeedsWindow =
  'Reveal original works in the Zezido window only; this browser page cannot open folders.';

/** One second of a tone as 16-bit mono WAV at 8000 Hz (`pitch` Hz). */
function toneWav(pitch) {
  const rate = 8000;
  const data = Buffer.alloc(rate * 2);
  for (let i = 0; i < rate; i += 1) {
    data.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * pitch * i) / rate)), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

const names = ['low.wav', 'mid.wav', 'high.wav'];

async function main() {
  const address = await step('zezido --serve prints the page address', () => startProgram());
  const { page, pageErrors } = await step('headless Chromium starts', () =>
    openPage({ viewport: { width: 1100, height: 800 } }),
  );

  const menu = page.getByRole('menu', { name: 'Zezido actions' });
  const row = (name) => page.locator('.queue-row[data-item-id]').filter({ hasText: name });
  const order = () =>
    page.locator('.queue-row[data-item-id] .queue-row-name').evaluateAll((spans) => spans.map((s) => s.textContent));
  const entries = () => menu.getByRole('menuitem').evaluateAll((items) => items.map((i) => i.textContent));
  const enabledEntries = () =>
    menu.getByRole('menuitem').evaluateAll((items) => items.filter((i) => !i.disabled).map((i) => i.textContent));
  const blur = () => page.evaluate(() => document.activeElement?.blur());
  const focusedText = () => page.evaluate(() => document.activeElement?.textContent ?? '');
  const shot = async (name) => {
    if (!screenshots) return;
    mkdirSync(screenshots, { recursive: true });
    await page.screenshot({ path: join(screenshots, name) });
  };
  /** Presses a key and says whether the page consumed it (its default prevented). */
  const consumed = async (key) => {
    await page.evaluate(() => {
      window.__lastKeyConsumed = null;
      const modifiers = ['Control', 'Shift', 'Alt', 'Meta'];
      const listener = (event) => {
        if (modifiers.includes(event.key)) return; // the modifier's own key press comes first
        window.__lastKeyConsumed = event.defaultPrevented;
        window.removeEventListener('keydown', listener);
      };
      window.addEventListener('keydown', listener);
    });
    await page.keyboard.press(key);
    return page.evaluate(() => window.__lastKeyConsumed);
  };

  await step('three uploaded files make a Batch Editor queue', async () => {
    await page.goto(address);
    await page.getByRole('button', { name: 'Try a generated sample' }).waitFor();
    const paths = names.map((name, index) => {
      const path = join(scratch, name);
      writeFileSync(path, toneWav(220 * (index + 1)));
      return path;
    });
    await page.locator('input[type=file][data-testid=source-upload]').setInputFiles(paths);
    for (const name of names) await row(name).waitFor();
    expectEqual(await order(), names, 'queue order');
  });

  await step('right-clicking a row shows the row menu; empty space shows the workspace menu', async () => {
    const cases = [
      [
        'a row',
        () => row('mid.wav').locator('.queue-row-details').click({ button: 'right' }),
        ['Edit individually', 'Export this file', 'Reveal original', 'Disable file', 'Remove from queue'],
      ],
      [
        'the queue heading (no menu of its own)',
        () => page.locator('.queue-heading').click({ button: 'right', position: { x: 300, y: 20 } }),
        ['Add files…', 'Manage selection…'],
      ],
      [
        'the Export Settings panel',
        () => page.locator('[data-menu-area="settings"]').click({ button: 'right', position: { x: 40, y: 12 } }),
        ['Export selection', 'Save completed exports…'],
      ],
    ];
    for (const [where, open, expected] of cases) {
      await open();
      await menu.waitFor();
      expectEqual(await entries(), expected, `menu on ${where}`);
      if (where === 'a row') await shot('context-menu.png');
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
    }
    // Nothing is exported yet, so there is nothing to save.
    await page.locator('[data-menu-area="settings"]').click({ button: 'right', position: { x: 40, y: 12 } });
    expectEqual(await enabledEntries(), ['Export selection'], 'settings menu enabled entries');
    await page.keyboard.press('Escape');
  });

  await step('a menu opened 10 px from the right edge ends 6 px inside the window', async () => {
    const width = page.viewportSize().width;
    await page.mouse.click(width - 10, 300, { button: 'right' });
    await menu.waitFor();
    const box = await menu.boundingBox();
    expectEqual(Math.round(width - (box.x + box.width)), 6, 'gap to the right edge');
    expectEqual(Math.round(box.y), 300, 'top at the pointer');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
  });

  await step('the row actions menu by keyboard: first entry focused, arrows wrap, Home/End, Escape returns', async () => {
    const button = page.getByRole('button', { name: 'Actions for mid.wav' });
    await button.focus();
    await page.keyboard.press('Enter');
    await menu.waitFor();
    expectEqual(await button.getAttribute('aria-expanded'), 'true', 'expanded while open');
    expectEqual(
      await entries(),
      ['Edit file', 'Download original', 'Convert & export', 'Disable file', 'Delete from queue'],
      'row actions',
    );
    // Under the button, right edges aligned, 4 px below.
    const buttonBox = await button.boundingBox();
    const menuBox = await menu.boundingBox();
    expectEqual(Math.round(menuBox.x + menuBox.width), Math.round(buttonBox.x + buttonBox.width), 'right edge');
    expectEqual(Math.round(menuBox.y), Math.round(buttonBox.y + buttonBox.height + 4), 'top');
    await shot('row-menu.png');

    const keys = [
      ['(opened)', 'Edit file'],
      ['ArrowUp', 'Delete from queue'],
      ['ArrowDown', 'Edit file'],
      ['ArrowDown', 'Download original'],
      ['End', 'Delete from queue'],
      ['Home', 'Edit file'],
    ];
    for (const [key, expected] of keys) {
      if (key !== '(opened)') await page.keyboard.press(key);
      expectEqual(await focusedText(), expected, `focus after ${key}`);
    }
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    expectEqual(await button.evaluate((element) => element === document.activeElement), true, 'focus back on the button');
    expectEqual(await button.getAttribute('aria-expanded'), 'false', 'collapsed');

    // Pressing the button again closes its menu; Tab closes it too.
    await button.click();
    await menu.waitFor();
    await button.click();
    await menu.waitFor({ state: 'detached' });
    await button.click();
    await menu.waitFor();
    await page.keyboard.press('Tab');
    await menu.waitFor({ state: 'detached' });
  });

  await step('Shift+F10 and the ContextMenu key on the edit button open the row menu at its bottom-left', async () => {
    for (const key of ['Shift+F10', 'ContextMenu']) {
      const edit = row('low.wav').getByRole('button', { name: 'Edit', exact: true });
      await edit.focus();
      await page.keyboard.press(key);
      await menu.waitFor();
      expectEqual((await entries())[0], 'Edit individually', `${key} opens the row menu`);
      const editBox = await edit.boundingBox();
      const menuBox = await menu.boundingBox();
      expectEqual(
        [Math.round(menuBox.x), Math.round(menuBox.y)],
        [Math.round(editBox.x), Math.round(editBox.y + editBox.height)],
        `${key}: placed at the button's bottom-left`,
      );
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
    }
  });

  await step('"Disable file" and "Enable file" toggle the row, staying in the Batch Editor', async () => {
    await page.getByRole('button', { name: 'Actions for high.wav' }).click();
    await menu.getByRole('menuitem', { name: 'Disable file' }).click();
    await row('high.wav').and(page.locator('.excluded')).waitFor();
    await page.getByRole('button', { name: 'Actions for high.wav' }).click();
    await menu.getByRole('menuitem', { name: 'Enable file' }).click();
    await page.locator('.queue-row.excluded').waitFor({ state: 'detached' });
  });

  await step('"Download original" downloads the source under its name', async () => {
    await page.getByRole('button', { name: 'Actions for low.wav' }).click();
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      menu.getByRole('menuitem', { name: 'Download original' }).click(),
    ]);
    expectEqual(download.suggestedFilename(), 'low.wav', 'download name');
  });

  await step('dragging a row down past the middle of the next row swaps them; above the middle not', async () => {
    const drag = async (name, targetName, fraction, screenshot) => {
      const grip = row(name).getByRole('button', { name: `Reorder ${name}` });
      // The pointer reaches only what is on screen and not under the docked save bar: the grip to
      // the middle of the viewport first (the assistant panel above the queue pushes the rows
      // down), which keeps the neighbouring row in view too.
      await grip.evaluate((element) => element.scrollIntoView({ block: 'center' }));
      const gripBox = await grip.boundingBox();
      const targetBox = await row(targetName).boundingBox();
      await page.mouse.move(gripBox.x + gripBox.width / 2, gripBox.y + gripBox.height / 2);
      await page.mouse.down();
      await page.mouse.move(gripBox.x + gripBox.width / 2, targetBox.y + targetBox.height * fraction, { steps: 8 });
      await page.locator('.queue-row-floating').waitFor();
      if (screenshot) await shot(screenshot);
      await page.waitForTimeout(400); // a move would have been answered and drawn by now
      await page.mouse.up();
      await page.locator('.queue-row-floating').waitFor({ state: 'detached' });
    };
    const cases = [
      ['above the middle of the next row', 'low.wav', 'mid.wav', 0.35, ['low.wav', 'mid.wav', 'high.wav']],
      ['past the middle of the next row', 'low.wav', 'mid.wav', 0.65, ['mid.wav', 'low.wav', 'high.wav']],
      ['up past the middle of the row above', 'high.wav', 'low.wav', 0.4, ['mid.wav', 'high.wav', 'low.wav']],
    ];
    for (const [name, dragged, target, fraction, expected] of cases) {
      await drag(dragged, target, fraction, name.startsWith('past') ? 'dragging-row.png' : null);
      await page.waitForFunction(
        (want) =>
          JSON.stringify([...document.querySelectorAll('.queue-row[data-item-id] .queue-row-name')].map((s) => s.textContent)) ===
          JSON.stringify(want),
        expected,
        { timeout: 10_000 },
      ).catch(async () => expectEqual(await order(), expected, `order after dragging ${name}`));
    }
  });

  await step('the grip\'s arrow keys move the row and keep the focus on its grip', async () => {
    // Now: mid, high, low.
    const cases = [
      ['ArrowDown', 'mid.wav', ['high.wav', 'mid.wav', 'low.wav']],
      ['ArrowDown', 'mid.wav', ['high.wav', 'low.wav', 'mid.wav']],
      ['ArrowDown', 'mid.wav', ['high.wav', 'low.wav', 'mid.wav']], // the last row stays
      ['ArrowUp', 'mid.wav', ['high.wav', 'mid.wav', 'low.wav']],
      ['ArrowUp', 'low.wav', ['high.wav', 'low.wav', 'mid.wav']],
    ];
    for (const [key, name, expected] of cases) {
      const grip = page.getByRole('button', { name: `Reorder ${name}` });
      await grip.focus();
      await page.keyboard.press(key);
      await page.waitForFunction(
        (want) =>
          JSON.stringify([...document.querySelectorAll('.queue-row[data-item-id] .queue-row-name')].map((s) => s.textContent)) ===
          JSON.stringify(want),
        expected,
        { timeout: 10_000 },
      ).catch(async () => expectEqual(await order(), expected, `order after ${key} on ${name}`));
      await page.waitForFunction(
        (label) => document.activeElement?.getAttribute('aria-label') === label,
        `Reorder ${name}`,
        { timeout: 5_000 },
      );
    }
  });

  await step('"Delete from queue" shows the notice clear of Export; Undo restores the row and focuses its actions', async () => {
    // A short window: the save panel sticks to its bottom edge, Export in the notice's corner.
    await page.setViewportSize({ width: 1100, height: 300 });
    await page.getByRole('button', { name: 'Actions for low.wav' }).click();
    await menu.getByRole('menuitem', { name: 'Delete from queue' }).click();
    const notice = page.locator('.deletion-notice');
    await page.getByText('Deleted low.wav.').waitFor();
    await row('low.wav').waitFor({ state: 'detached' });
    await page.waitForTimeout(300); // slid in
    const exportBox = await page.locator('.save-panel-export').boundingBox();
    const noticeBox = await notice.boundingBox();
    const overlap =
      exportBox.x < noticeBox.x + noticeBox.width &&
      exportBox.x + exportBox.width > noticeBox.x &&
      exportBox.y < noticeBox.y + noticeBox.height &&
      exportBox.y + exportBox.height > noticeBox.y;
    if (overlap) throw new Error(`the notice ${JSON.stringify(noticeBox)} covers Export ${JSON.stringify(exportBox)}`);
    if (exportBox.y + exportBox.height < 300 - 80) throw new Error(`Export is not at the bottom: ${JSON.stringify(exportBox)}`);
    await shot('deletion-notice.png');
    await notice.getByRole('button', { name: 'Undo' }).click();
    await row('low.wav').waitFor();
    expectEqual(await order(), ['high.wav', 'low.wav', 'mid.wav'], 'order after Undo');
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Actions for low.wav');
    await page.setViewportSize({ width: 1100, height: 800 });
  });

  await step('Ctrl+Z and Ctrl+O follow their conditions', async () => {
    const deleteRow = async (name) => {
      await page.getByRole('button', { name: `Actions for ${name}` }).click();
      await menu.getByRole('menuitem', { name: 'Delete from queue' }).click();
      await row(name).waitFor({ state: 'detached' });
    };
    const filesDialog = page.getByRole('dialog', { name: 'Files' });
    const filenameDialog = page.getByRole('dialog', { name: 'Edit output filename' });
    // A text field outside any dialog, as the settings panels have.
    await page.evaluate(() => {
      const field = document.createElement('input');
      field.id = 'typing-field';
      field.setAttribute('aria-label', 'Typing field');
      document.querySelector('[data-menu-area="settings"]').append(field);
    });

    // [case, setup, key, consumed, check afterwards, cleanup]
    const cases = [
      [
        'Ctrl+Z while typing in a text field does not undo',
        async () => {
          await deleteRow('mid.wav');
          await page.locator('#typing-field').focus();
        },
        'Control+z',
        false,
        async () => {
          await page.waitForTimeout(500);
          expectEqual(await row('mid.wav').count(), 0, 'rows named mid.wav');
        },
      ],
      [
        'Ctrl+Z with the Your files dialog open does not undo',
        async () => {
          await blur();
          await page.keyboard.press('Control+o');
          await filesDialog.waitFor();
        },
        'Control+z',
        false,
        async () => {
          await page.waitForTimeout(500);
          expectEqual(await row('mid.wav').count(), 0, 'rows named mid.wav');
          await filesDialog.getByRole('button', { name: 'Close files' }).click();
          await filesDialog.waitFor({ state: 'detached' });
        },
      ],
      [
        'Ctrl+Z elsewhere undoes the deletion',
        blur,
        'Control+z',
        true,
        async () => row('mid.wav').waitFor({ timeout: 10_000 }),
      ],
      [
        'Ctrl+Z with nothing to undo is left to the platform',
        async () => {},
        'Control+z',
        false,
        async () => {},
      ],
      [
        'Ctrl+Shift+Z is not the shortcut',
        async () => deleteRow('mid.wav'),
        'Control+Shift+z',
        false,
        async () => {
          await page.waitForTimeout(500);
          expectEqual(await row('mid.wav').count(), 0, 'rows named mid.wav');
          await page.keyboard.press('Control+z');
          await row('mid.wav').waitFor({ timeout: 10_000 });
        },
      ],
      [
        'Ctrl+O while the filename dialog is open does nothing',
        async () => {
          await row('high.wav').getByRole('button', { name: 'Rename output for high.wav' }).click();
          await filenameDialog.waitFor();
        },
        'Control+o',
        false,
        async () => {
          await page.waitForTimeout(500);
          expectEqual(await filesDialog.count(), 0, 'Your files dialogs');
          expectEqual(await filenameDialog.count(), 1, 'filename dialogs');
          await page.keyboard.press('Escape');
          await filenameDialog.waitFor({ state: 'detached' });
        },
      ],
      [
        'Ctrl+O opens Your files, managing the batch',
        blur,
        'Control+o',
        true,
        async () => {
          await filesDialog.waitFor();
          // Everything behind the dialog is out of reach.
          const behind = await page
            .getByRole('button', { name: 'Actions for high.wav' })
            .evaluate((element) => element.closest('[inert]') !== null);
          expectEqual(behind, true, 'controls behind the dialog are inert');
          await page.keyboard.press('Escape');
          await filesDialog.waitFor({ state: 'detached' });
          const after = await page
            .getByRole('button', { name: 'Actions for high.wav' })
            .evaluate((element) => element.closest('[inert]') !== null);
          expectEqual(after, false, 'controls are reachable again');
        },
      ],
    ];
    for (const [name, setup, key, expectConsumed, check] of cases) {
      await setup();
      const wasConsumed = await consumed(key);
      if (wasConsumed !== expectConsumed) throw new Error(`${name}: consumed ${wasConsumed}`);
      await check();
      console.log(`     ${name}`);
    }
  });

  await step('double-click opens the File Editor; its panel has the editor menu; Reveal explains serve mode', async () => {
    await row('high.wav').locator('.queue-row-details').dblclick();
    await page.getByRole('heading', { name: 'high.wav' }).waitFor();
    await page.locator('[data-menu-area="editor"]').click({ button: 'right', position: { x: 200, y: 20 } });
    await menu.waitFor();
    expectEqual(await entries(), ['Export this file', 'Reveal original'], 'editor menu');
    await menu.getByRole('menuitem', { name: 'Reveal original' }).click();
    await page.getByText(revealNeedsWindow).waitFor();
    await page.getByRole('button', { name: 'Back to batch' }).click();
    await row('low.wav').waitFor();
  });

  await step('"Convert & export" exports that one row, with a progress bar while it runs', async () => {
    await page.evaluate(() => {
      window.__sawProgressBar = false;
      new MutationObserver(() => {
        if (document.querySelector('.queue-row [role="progressbar"]')) window.__sawProgressBar = true;
      }).observe(document.body, { childList: true, subtree: true });
    });
    await page.getByRole('button', { name: 'Actions for low.wav' }).click();
    await menu.getByRole('menuitem', { name: 'Convert & export' }).click();
    await row('low.wav').getByText(/Complete/).waitFor({ timeout: 60_000 });
    expectEqual(await page.evaluate(() => window.__sawProgressBar), true, 'a progress bar was shown');
    expectEqual(await row('mid.wav').getByText(/Complete/).count(), 0, 'other rows exported');
  });

  await step('after a dialog\'s own action the focus stays in the dialog, and Escape still closes it', async () => {
    await blur();
    await page.keyboard.press('Control+o');
    const dialog = page.getByRole('dialog', { name: 'Files' });
    await dialog.waitFor();
    // Its buttons rest while the images are made, which would drop the focus on the page.
    await dialog.getByRole('button', { name: 'Add sample images' }).click();
    await dialog.getByText('Synthetic color gradient.jpg').waitFor();
    await page.waitForFunction(() => document.querySelector('[data-files-dialog]')?.contains(document.activeElement));
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  if (pageErrors.length) throw new Error(`page errors: ${pageErrors.join('; ')}`);
}

await run(main);
