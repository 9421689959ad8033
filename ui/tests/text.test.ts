// The texts the workspace views compose, over tables of cases. Run with `npm run test:unit`.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { WorkspaceItem } from '../src/state/snapshot';
import {
  clockTime,
  fileDetail,
  fileStatus,
  percent,
  noticeAfterMessage,
  queueHeading,
  rowStatus,
  shownNotice,
  summaryDetails,
} from '../src/workspace/text';

function item(change: Partial<WorkspaceItem>): WorkspaceItem {
  return {
    id: 'a',
    name: 'clip.mp4',
    file: { name: 'clip.mp4', mimeType: 'video/mp4', size: 1 },
    kind: 'video',
    cursor: 0,
    duration: 5,
    width: 320,
    height: 240,
    audio: true,
    preview: null,
    thumbnail: null,
    settings: { format: 'mp4' },
    status: 'Ready',
    progress: 0,
    result: null,
    ...change,
  };
}

test('clock format: minutes, colon, seconds with one decimal padded to four', () => {
  const cases: [number, string][] = [
    [0, '0:00.0'],
    [5, '0:05.0'],
    [65, '1:05.0'],
    [59.94, '0:59.9'],
    [59.95, '1:00.0'], // half up carries into the minutes
    [59.96, '1:00.0'],
    [600.04, '10:00.0'],
    [3725.25, '62:05.3'],
    [-1, '0:00.0'],
  ];
  for (const [seconds, text] of cases) assert.equal(clockTime(seconds), text, `${seconds} s`);
});

test('queue heading names the shared kind and the plural', () => {
  const cases: [WorkspaceItem['kind'][], string][] = [
    [[], '0 Files'],
    [['video'], '1 Video File'],
    [['video', 'video', 'video'], '3 Video Files'],
    [['audio', 'audio'], '2 Audio Files'],
    [['image'], '1 Image File'],
    [['video', 'audio'], '2 Files'],
  ];
  for (const [kinds, text] of cases) {
    assert.equal(queueHeading(kinds.map((kind) => ({ kind }))), text, kinds.join(','));
  }
});

test('percent rounds half up and stays within 0 to 100', () => {
  const cases: [number, number][] = [[0, 0], [0.424, 42], [0.425, 43], [0.999, 100], [1.5, 100], [-0.2, 0]];
  for (const [progress, value] of cases) assert.equal(percent(progress), value, `${progress}`);
});

test('status lines of queue rows and of the file panel', () => {
  const error = 'Error: This browser cannot decode every track in this file.';
  const cases: {
    name: string;
    item: WorkspaceItem;
    selected: boolean;
    row: ReturnType<typeof rowStatus>;
    file: ReturnType<typeof fileStatus>;
  }[] = [
    { name: 'ready', item: item({}), selected: true, row: null, file: null },
    {
      name: 'not selected wins over everything',
      item: item({ error, status: 'Failed' }),
      selected: false,
      row: { text: 'Not selected', isError: false },
      file: { text: error, isError: true },
    },
    {
      name: 'exporting shows the percentage',
      item: item({ status: 'Exporting', progress: 0.5 }),
      selected: true,
      row: { text: 'Exporting 50%', isError: false },
      file: { text: 'Exporting 50%', isError: false },
    },
    {
      name: 'an error replaces the status word',
      item: item({ status: 'Failed', error }),
      selected: true,
      row: { text: error, isError: true },
      file: { text: error, isError: true },
    },
    {
      name: 'an error on a ready item still shows',
      item: item({ error }),
      selected: true,
      row: { text: error, isError: true },
      file: { text: error, isError: true },
    },
    {
      name: 'complete',
      item: item({ status: 'Complete', progress: 1 }),
      selected: true,
      row: { text: 'Complete', isError: false },
      file: { text: 'Complete', isError: false },
    },
  ];
  for (const entry of cases) {
    assert.deepEqual(rowStatus(entry.item, entry.selected), entry.row, `row: ${entry.name}`);
    assert.deepEqual(fileStatus(entry.item), entry.file, `file: ${entry.name}`);
  }
});

test('summary and file-dialog details', () => {
  assert.equal(summaryDetails(item({ inputFormat: 'MP4', duration: 65 }), true), 'MP4 · 1:05.0');
  assert.equal(summaryDetails(item({ duration: 0, kind: 'image' }), false), 'image · Disabled');
  assert.equal(summaryDetails(item({ inputFormat: 'WAV', duration: 2 }), false), 'WAV · 0:02.0 · Disabled');
  assert.equal(fileDetail(item({ kind: 'image', duration: 0 })), 'Image');
  assert.equal(fileDetail(item({ kind: 'audio', duration: 65 })), '1:05.0');
});

test('a refusal shows once, and goes when the workspace message moves on', () => {
  const refused = 'An export is already in progress.';
  const shown: [string, string, string][] = [
    ['', '', ''],
    ['1 of 2 exports complete.', '', '1 of 2 exports complete.'],
    ['', 'The workspace is not open.', 'The workspace is not open.'],
    ['a.png: Error: broken', 'The workspace is not open.', 'a.png: Error: broken\nThe workspace is not open.'],
    [refused, refused, refused], // the command's error and the workspace's message are one reason
    [`a.png: Error: broken\n${refused}`, refused, `a.png: Error: broken\n${refused}`],
  ];
  for (const [message, notice, text] of shown) {
    assert.equal(shownNotice(message, notice), text, `${message} + ${notice}`);
  }
  const after: [string, string, string, string][] = [
    [refused, refused, '2 of 2 exports complete.', ''], // the run's summary replaces the reason
    [refused, '', refused, refused], // the error came before the snapshot: kept, shown once
    [refused, refused, refused, refused],
    ['The workspace is not open.', '', 'Loaded', 'The workspace is not open.'], // the page's own
    ['', 'x', 'y', ''],
  ];
  for (const [notice, before, next, expected] of after) {
    assert.equal(noticeAfterMessage(notice, before, next), expected, `${notice}: ${before} → ${next}`);
  }
});
