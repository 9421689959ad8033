// The native media plugin's page-side client: the clip request checks (their order and messages),
// the 30 MB sample rule, and the platform answer outside the host. Run with `npm run test:unit`.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  createNativeMediaClient,
  kSampleLimitBytes,
  validateClipRequest,
  type NativeMediaDeps,
} from '../src/native/nativeMedia';
import type { NativeClipRequest } from '../src/native/types';

/** A client over a recording transport; `inside` says whether it runs in the host. */
function recordingClient(inside = true, deps: Partial<NativeMediaDeps> = {}) {
  const calls: { command: string; payload: Record<string, unknown> }[] = [];
  const client = createNativeMediaClient({
    transport: async (command, payload) => {
      calls.push({ command, payload });
      return { exportId: 'e1', bytes: '1200', sourceId: 's1', available: true };
    },
    insideHost: () => inside,
    readBase64: async () => 'AAEC',
    ...deps,
  });
  return { client, calls };
}

const clip: NativeClipRequest = { sourceId: 'clip-1', start: 0, width: 320 };

test('clip requests: each rule in its order, with its message', () => {
  const cases: [string, NativeClipRequest, string | null][] = [
    ['m4a without a width passes', { sourceId: 'a', start: 0, format: 'm4a' }, null],
    ['mp4 with an even width passes', { ...clip, format: 'mp4', width: 1920 }, null],
    ['format absent counts as video', { sourceId: 'a', start: 0 }, 'Use an even width from 16 to 1920.'],
    ['mp4 width 1921', { ...clip, format: 'mp4', width: 1921 }, 'Use an even width from 16 to 1920.'],
    ['mp4 width 15', { ...clip, format: 'mp4', width: 15 }, 'Use an even width from 16 to 1920.'],
    ['mp4 width 321', { ...clip, format: 'mp4', width: 321 }, 'Use an even width from 16 to 1920.'],
    ['mp4 width 16 (lowest)', { ...clip, format: 'mp4', width: 16 }, null],
    ['8000 Hz is refused here', { ...clip, audioSampleRate: 8000 }, 'Unsupported audio sample rate.'],
    ['44,100 Hz', { ...clip, audioSampleRate: 44_100 }, null],
    ['format', { ...clip, format: 'webm' as 'mp4' }, 'Unsupported native output format.'],
    ['bitrate below', { ...clip, audioBitrate: 15_999 }, 'Audio bitrate must be between 16 and 320 kb/s.'],
    ['bitrate fractional', { ...clip, audioBitrate: 128_000.5 }, 'Audio bitrate must be between 16 and 320 kb/s.'],
    ['bitrate 320 kb/s', { ...clip, audioBitrate: 320_000 }, null],
    ['channels', { ...clip, audioChannels: 3 }, 'Choose mono or stereo.'],
    ['height odd', { ...clip, height: 241 }, 'Use an even height from 2 to 3840.'],
    ['height too tall', { ...clip, height: 3842 }, 'Use an even height from 2 to 3840.'],
    ['fit', { ...clip, fit: 'stretch' as 'fill' }, 'Invalid fitting mode.'],
    ['video bitrate', { ...clip, videoBitrate: 39_999 }, 'Invalid video bitrate.'],
    ['no source', { ...clip, sourceId: '' }, 'Choose a native source clip first.'],
    ['negative start', { ...clip, start: -0.1 }, 'Start must be zero or greater.'],
    ['start not finite', { ...clip, start: Number.NaN }, 'Start must be zero or greater.'],
    ['end at start', { ...clip, start: 2, end: 2 }, 'End must be greater than start.'],
    ['end after start', { ...clip, start: 2, end: 2.5 }, null],
    // The first broken rule wins.
    ['format before everything', { start: -1, format: 'gif' as 'mp4', audioChannels: 5 }, 'Unsupported native output format.'],
    ['sample rate before height', { ...clip, audioSampleRate: 8000, height: 3 }, 'Unsupported audio sample rate.'],
    ['source before start', { sourceId: '', start: -1, width: 3 }, 'Choose a native source clip first.'],
    ['end before width', { ...clip, end: 0, width: 3 }, 'End must be greater than start.'],
  ];
  for (const [name, request, message] of cases) {
    if (message === null) assert.doesNotThrow(() => validateClipRequest(request), name);
    else assert.throws(() => validateClipRequest(request), { message }, name);
  }
});

test('a refused clip request sends nothing; a valid one is sent without its absent fields', async () => {
  const { client, calls } = recordingClient();
  await assert.rejects(client.exportClip({ ...clip, format: 'mp4', width: 1921 }), {
    message: 'Use an even width from 16 to 1920.',
  });
  await assert.rejects(client.exportClip({ ...clip, audioSampleRate: 8000 }), { message: 'Unsupported audio sample rate.' });
  assert.equal(calls.length, 0);

  await client.exportClip({ sourceId: 'a', start: 0, end: undefined, format: 'm4a', width: undefined });
  assert.deepEqual(calls, [{ command: 'export_clip', payload: { sourceId: 'a', start: 0, format: 'm4a' } }]);
});

test('a sample of exactly 30,000,000 bytes is sent; one byte more fails before reading', async () => {
  assert.equal(kSampleLimitBytes, 30_000_000);
  let reads = 0;
  const { client, calls } = recordingClient(true, {
    readBase64: async () => {
      reads += 1;
      return 'AAEC';
    },
  });
  const atLimit = new File([new Uint8Array(30_000_000)], 'sample.mp4', { type: 'video/mp4' });
  await client.importSample(atLimit);
  assert.deepEqual(calls, [{ command: 'load_fixture', payload: { base64: 'AAEC', name: 'sample.mp4' } }]);

  const over = new File([new Uint8Array(30_000_001)], 'big.mp4', { type: 'video/mp4' });
  await assert.rejects(client.importSample(over), { message: 'Sample exceeds 30 MB.' });
  assert.equal(calls.length, 1);
  assert.equal(reads, 1);
});

test('a sample that cannot be read fails with "Cannot read sample"', async () => {
  const { client, calls } = recordingClient(true, {
    readBase64: async () => {
      throw new DOMException('The file could not be read', 'NotReadableError');
    },
  });
  await assert.rejects(client.importSample(new File(['x'], 'a.mp4')), { message: 'Cannot read sample' });
  assert.equal(calls.length, 0);
});

test('the platform: asked of the host inside it, answered by the page outside it without a call', async () => {
  const outside = recordingClient(false);
  assert.deepEqual(await outside.client.platform(), { available: false });
  assert.equal(outside.calls.length, 0);

  const inside = recordingClient(true);
  await inside.client.platform();
  assert.deepEqual(inside.calls, [{ command: 'get_platform', payload: {} }]);
});

test('every wrapper sends its command and payload', async () => {
  const { client, calls } = recordingClient();
  await client.pick();
  await client.thumbnail('s1', undefined, undefined, 240);
  await client.read(undefined, 'e1');
  await client.exportPhoto({ sourceId: 's1', start: 0, format: 'jpg', photoQuality: 90 });
  await client.release('e1');
  await client.store('AAEC', 'mp4');
  await client.preview('s1');
  await client.shareMany(['e1', 'e2']);
  await client.saveToPhotos(['e1']);
  await client.fixture();
  await client.fixture('photo');
  await client.cancel();
  await client.share('e1');
  assert.deepEqual(calls, [
    { command: 'pick_media', payload: {} },
    { command: 'thumbnail', payload: { sourceId: 's1', time: 0, width: 240, lossless: false } },
    { command: 'read_media', payload: { exportId: 'e1' } },
    { command: 'export_clip', payload: { sourceId: 's1', start: 0, format: 'jpg', photoQuality: 90 } },
    { command: 'release_export', payload: { exportId: 'e1' } },
    { command: 'store_export', payload: { base64: 'AAEC', format: 'mp4' } },
    { command: 'preview_media', payload: { sourceId: 's1' } },
    { command: 'share_export', payload: { exportIds: ['e1', 'e2'] } },
    { command: 'save_to_photos', payload: { exportIds: ['e1'] } },
    { command: 'load_fixture', payload: {} },
    { command: 'load_fixture', payload: { kind: 'photo' } },
    { command: 'cancel_export', payload: {} },
    { command: 'share_export', payload: { exportId: 'e1' } },
  ]);
});
