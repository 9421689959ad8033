// The menu component's pure parts: placement and the keys that move among entries.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { entryForKey, menuPosition, nextEnabled } from '../src/workspace/menu/placement';
import { moveDecision } from '../src/workspace/queueDrag';

const window = { width: 1000, height: 700 };
const menu = { width: 200, height: 180 };

test('menu placement: at the point, moved inside the window with 6 px to spare', () => {
  const cases: [string, { x: number; y: number }, boolean, { left: number; top: number }][] = [
    ['room everywhere', { x: 100, y: 120 }, false, { left: 100, top: 120 }],
    ['10 px from the right edge', { x: 990, y: 120 }, false, { left: 794, top: 120 }],
    ['at the bottom edge', { x: 100, y: 690 }, false, { left: 100, top: 514 }],
    ['beyond the top-left corner', { x: -20, y: -5 }, false, { left: 6, top: 6 }],
    ['with a trigger: right edge at the point', { x: 600, y: 40 }, true, { left: 400, top: 40 }],
    ['with a trigger near the left edge', { x: 120, y: 40 }, true, { left: 6, top: 40 }],
  ];
  for (const [name, point, trigger, expected] of cases) {
    assert.deepEqual(menuPosition(point, menu, window, trigger), expected, name);
  }
  // The edge case in words: a menu opened 10 px from the right edge ends 6 px inside.
  const { left } = menuPosition({ x: window.width - 10, y: 0 }, menu, window, false);
  assert.equal(window.width - (left + menu.width), 6);
});

test('menu placement: a menu larger than the window keeps its top-left corner 6 px in', () => {
  assert.deepEqual(menuPosition({ x: 50, y: 50 }, { width: 300, height: 400 }, { width: 200, height: 300 }, false), {
    left: 6,
    top: 6,
  });
});

const d = { disabled: true };
const e = {};

test('menu keys: arrows wrap over enabled entries, Home and End take the first and last enabled', () => {
  const entries = [d, e, e, d, e, d];
  const cases: [string, number, number | null][] = [
    // key, focused index, expected index
    ['ArrowDown', 1, 2],
    ['ArrowDown', 2, 4], // skips the disabled one
    ['ArrowDown', 4, 1], // wraps past the disabled ends
    ['ArrowUp', 1, 4], // ArrowUp on the first enabled entry goes to the last enabled one
    ['ArrowUp', 4, 2],
    ['ArrowDown', -1, 1], // nothing focused yet
    ['ArrowUp', -1, 4],
    ['Home', 4, 1],
    ['End', 1, 4],
    ['Enter', 1, null],
    ['a', 1, null],
  ];
  for (const [key, focused, expected] of cases) {
    assert.equal(entryForKey(key, entries, focused), expected, `${key} from ${focused}`);
  }
});

test('menu keys: with one enabled entry the arrows stay on it; with none there is nowhere to go', () => {
  assert.equal(nextEnabled([d, e, d], 1, 1), 1);
  assert.equal(nextEnabled([d, e, d], 1, -1), 1);
  assert.equal(nextEnabled([d, d], -1, 1), -1);
  assert.equal(nextEnabled([], -1, 1), -1);
});

test('dragging: the row moves past the middle of the row it is over, in its direction only', () => {
  const band = { top: 100, bottom: 160 }; // middle 130
  const cases: [string, number, number, number, boolean][] = [
    // name, dragged index, row index, pointer y, moves
    ['down, above the middle', 0, 1, 129, false],
    ['down, at the middle', 0, 1, 130, true],
    ['down, past the middle', 0, 1, 150, true],
    ['up, below the middle', 2, 1, 131, false],
    ['up, at the middle', 2, 1, 130, true],
    ['up, past the middle', 2, 1, 105, true],
    ['over itself', 1, 1, 130, false],
  ];
  for (const [name, dragged, row, y, moves] of cases) {
    assert.equal(moveDecision(dragged, row, band, y), moves, name);
  }
});
