// The native mobile panel, built against fake platform answers: hidden on the desktop's
// {available: false}, and on a phone's answer its texts, its choose/export/cancel/share flow and
// its failure log. Rendered by Preact into a small DOM (support/miniDom.ts). Run with
// `npm run test:unit`.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { NativePanel } from '../src/native/NativePanel';
import { createNativeMediaClient } from '../src/native/nativeMedia';
import { installMiniDom, MiniElement, MiniEvent } from './support/miniDom';

const phone = { available: true, platform: 'ios', engine: 'AVFoundation', audioFormats: ['m4a'] };
const testClip = { sourceId: 'fixture-1', name: 'test.mp4', duration: 3, width: 640, height: 360, audioTracks: 1 };

type Answer = unknown | (() => Promise<unknown>);

/** A client whose engine answers from `answers` (by command) and records every call. */
function fakeClient(answers: Record<string, Answer>) {
  const calls: { command: string; payload: Record<string, unknown> }[] = [];
  const client = createNativeMediaClient({
    transport: async (command, payload) => {
      calls.push({ command, payload });
      if (!(command in answers)) throw new Error(`no answer for ${command}`);
      const answer = answers[command];
      return typeof answer === 'function' ? (answer as () => Promise<unknown>)() : answer;
    },
    insideHost: () => true,
    readBase64: async () => '',
  });
  return { client, calls };
}

/** Lets the fake engine's answers and the renders they cause run to their end. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function mount(client: ReturnType<typeof createNativeMediaClient>) {
  const { container } = installMiniDom();
  await act(async () => {
    render(<NativePanel client={client} />, container as unknown as Element);
  });
  await act(settle);
  return container;
}

async function press(container: MiniElement, text: string) {
  await act(async () => {
    container.button(text).click();
    await settle();
  });
  await act(settle);
}

const statusOf = (container: MiniElement) =>
  container.findAll((element) => element.getAttribute('role') === 'status')[0]?.textContent;
const disabled = (element: MiniElement) => element.hasAttribute('disabled') || element.disabled === true;
const logOf = (container: MiniElement) =>
  JSON.parse(container.findAll((element) => element.localName === 'pre')[0].textContent) as Record<string, unknown>[];

test('on the desktop answer the panel shows nothing', async () => {
  const { client, calls } = fakeClient({ get_platform: { available: false } });
  const container = await mount(client);
  assert.equal(container.childNodes.length, 0);
  assert.deepEqual(calls, [{ command: 'get_platform', payload: {} }]);
});

test('a failing platform query shows no panel either', async () => {
  const { client } = fakeClient({});
  const container = await mount(client);
  assert.equal(container.childNodes.length, 0);
});

test('on a phone: the texts, then test clip, export and share', async () => {
  const { client, calls } = fakeClient({
    get_platform: phone,
    load_fixture: testClip,
    export_clip: { exportId: 'export-1', bytes: '48213' },
    share_export: { shareSheetOpened: true },
  });
  const container = await mount(client);
  const section = container.findAll((element) => element.localName === 'section')[0];
  assert.equal(section.getAttribute('aria-label'), 'Native mobile workflow');
  const text = section.textContent;
  for (const expected of [
    'NATIVE IOS · AVFoundation',
    'Trim, resize, and export on this device',
    'Uses the native media engine. MP4/H.264 with AAC audio, 30 fps, SDR only. Keep the app in the foreground. ' +
      'Exports stay in temporary app storage until you save or share them.',
    'Native start (seconds)',
    'Native end (blank = full)',
    'Native output width',
  ]) {
    assert.ok(text.includes(expected), expected);
  }
  assert.equal(statusOf(container), 'Choose a clip from Files or use the bundled test clip.');
  assert.ok(disabled(container.button('Export native MP4')), 'export needs a source');
  assert.ok(disabled(container.button('Cancel native export')), 'cancel only while exporting');
  assert.equal(container.findAll((e) => e.textContent === 'Save or share native MP4').length, 0);
  const width = container.findAll((element) => element.localName === 'input')[2];
  assert.equal(width.value ?? width.getAttribute('value'), '320');

  await press(container, 'Use native test clip');
  assert.equal(statusOf(container), 'Native source ready');
  assert.ok(section.textContent.includes('640 × 360 · 3.000 seconds · 1 audio track(s)'));

  await press(container, 'Export native MP4');
  assert.equal(statusOf(container), 'Native export verified. Save or share the MP4.');
  const exportCall = calls.find((call) => call.command === 'export_clip');
  assert.deepEqual(exportCall?.payload, { sourceId: 'fixture-1', start: 0, width: 320 });
  const [entry] = logOf(container);
  assert.equal(entry.exportId, 'export-1');
  assert.equal(entry.bytes, 48213);
  assert.deepEqual(entry.job, { sourceId: 'fixture-1', start: 0, width: 320 });
  assert.equal(typeof entry.at, 'string');

  await press(container, 'Save or share native MP4');
  assert.equal(statusOf(container), 'Share sheet opened; choose where to save.');
  assert.deepEqual(calls.at(-1), { command: 'share_export', payload: { exportId: 'export-1' } });
});

test('on a phone: a refused export is logged as failed and sends nothing', async () => {
  const { client, calls } = fakeClient({ get_platform: phone, pick_media: { sources: [testClip], errors: [] } });
  const container = await mount(client);
  await press(container, 'Choose native video');
  const width = container.findAll((element) => element.localName === 'input')[2];
  await act(async () => {
    width.value = '321';
    width.dispatchEvent(new MiniEvent('input'));
    await settle();
  });
  await press(container, 'Export native MP4');
  assert.equal(statusOf(container), 'Use an even width from 16 to 1920.');
  const [entry] = logOf(container);
  assert.equal(entry.status, 'failed');
  assert.equal(entry.error, 'Use an even width from 16 to 1920.');
  assert.equal(calls.filter((call) => call.command === 'export_clip').length, 0);
  assert.ok(!disabled(container.button('Export native MP4')), 'the working flag is cleared');
});

test('on a phone: an empty pick fails; cancel while exporting reports when it is not available', async () => {
  let finishExport: (value: unknown) => void = () => {};
  const { client } = fakeClient({
    get_platform: phone,
    pick_media: { sources: [], errors: [] },
    load_fixture: testClip,
    export_clip: () => new Promise((resolve) => (finishExport = resolve)),
    cancel_export: { cancelRequested: false },
  });
  const container = await mount(client);
  await press(container, 'Choose native video');
  assert.equal(statusOf(container), 'No supported clip was imported.');

  await press(container, 'Use native test clip');
  await press(container, 'Export native MP4');
  assert.equal(statusOf(container), 'Exporting with AVFoundation…');
  assert.ok(!disabled(container.button('Cancel native export')));
  assert.ok(disabled(container.button('Use native test clip')));
  await press(container, 'Cancel native export');
  assert.equal(
    statusOf(container),
    'The engine is preparing or verifying; cancellation is not available at this stage.',
  );
  await act(async () => {
    finishExport({ exportId: 'export-2', bytes: 10 });
    await settle();
  });
  await act(settle);
  assert.equal(statusOf(container), 'Native export verified. Save or share the MP4.');
  assert.ok(disabled(container.button('Cancel native export')));
});
