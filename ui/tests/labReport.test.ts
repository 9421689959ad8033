// The codec lab's saved report and its texts. Run with `npm run test:unit`.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { buildReport, failureText, kCapabilityPrompt, megabytes, reportText, type RunEntry } from '../src/lab/report';

const at = new Date('2026-12-17T11:00:00.000Z');
const failed: RunEntry = { at: '2026-12-17T10:59:00.000Z', status: 'failed', error: 'Error: End must be greater than start.' };

test('the report before the codec check: capabilities is an empty object', () => {
  const report = buildReport(kCapabilityPrompt, [failed], 'agent/1', at);
  assert.deepEqual(report, {
    schemaVersion: 1,
    at: '2026-12-17T11:00:00.000Z',
    userAgent: 'agent/1',
    capabilities: {},
    runs: [failed],
  });
  assert.deepEqual(Object.keys(report), ['schemaVersion', 'at', 'userAgent', 'capabilities', 'runs']);
});

test('the report after the check carries the capability report; its text is indented by two', () => {
  const capabilities = { video: [{ codec: 'avc', encode: true, decode: true }], audio: [] };
  const report = buildReport(JSON.stringify(capabilities, null, 2), [], 'agent/1', at);
  assert.deepEqual(report.capabilities, capabilities);
  assert.equal(reportText(report), JSON.stringify(report, null, 2));
  assert.match(reportText(report), /^\{\n {2}"schemaVersion": 1,\n/);
  // A text that only looks like an object does not break the report.
  assert.deepEqual(buildReport('{ not json', [], 'a', at).capabilities, {});
});

test('failure texts and sizes', () => {
  const aborted = new Error('Conversion has been canceled.');
  aborted.name = 'AbortError';
  assert.equal(failureText(aborted), 'AbortError: Conversion has been canceled.');
  assert.equal(failureText(new Error('Choose a file first.')), 'Error: Choose a file first.');
  assert.equal(megabytes(104_857_600), '100.00');
  assert.equal(megabytes(1_234_567), '1.18');
  assert.equal(megabytes(0), '0.00');
});
