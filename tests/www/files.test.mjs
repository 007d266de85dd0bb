import test from 'node:test';
import assert from 'node:assert/strict';
import { splitFileName, creationEvents, formatKiB } from '../../www/js/views/files.js';
import { replayObject, displayName } from '../../www/js/lib/replay.js';
import { sizeRefusal, downloadUrl, thumbUrl } from '../../www/js/lib/transfer.js';

test('a file name splits into name and extension, and shows as it was', () => {
  const cases = [
    ['report.pdf', 'report', 'pdf'],
    ['report.final.pdf', 'report.final', 'pdf'],
    ['README', 'README', ''],
    ['.bashrc', '.bashrc', ''],
    ['trailing.', 'trailing.', ''],
  ];
  for (const [file, name, ext] of cases) {
    assert.deepEqual(splitFileName(file), { name, ext }, file);
    // The events that name a new object replay to the same display name.
    const events = creationEvents(file).map((e) => ({ ...e, objectType: 'file', date: 1 }));
    assert.deepEqual(events.map((e) => `${e.type} ${e.event}`), ['object CREATED', 'name CHANGED', 'extension CHANGED']);
    assert.equal(new Set(events.map((e) => e.uuid)).size, 3);
    assert.equal(displayName(replayObject('o', events)), file);
  }
});

test('sizes in KiB and the server upload limit', () => {
  assert.equal(formatKiB(0), 'under 1 KiB');
  assert.equal(formatKiB(58), '58 KiB');
  assert.equal(formatKiB(3 * 1024), '3.0 MiB');
  const MiB = 1024 * 1024;
  assert.equal(sizeRefusal({ name: 'a', size: 10 * MiB }, 10), '');
  assert.match(sizeRefusal({ name: 'big.iso', size: 10 * MiB + 1 }, 10), /“big.iso” is larger than the server accepts \(at most 10 MiB\)/);
  assert.equal(sizeRefusal({ name: 'a', size: 10 * MiB + 1 }, 0), '');
});

test('download and thumbnail addresses carry the session', () => {
  const session = { clientUuid: '5b0c6f52-8d3e-4a5f-9c1b-0e2d4f6a8b7c', sessionKey: 'k+y/=' };
  assert.equal(downloadUrl(session, 'e1'), '/download?clientUuid=5b0c6f52-8d3e-4a5f-9c1b-0e2d4f6a8b7c&sessionKey=k%2By%2F%3D&eventUuid=e1');
  assert.equal(thumbUrl(session, 'o1'), '/thumbs?clientUuid=5b0c6f52-8d3e-4a5f-9c1b-0e2d4f6a8b7c&sessionKey=k%2By%2F%3D&objectUuid=o1');
});
