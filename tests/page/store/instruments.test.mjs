// Instruments: the borrow mark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { borrowFromInstruments } from '../../../frontend/store/instruments.js';

test('borrow mark from instruments: the look-up\'s rule, the first field naming EASY_TO_BORROW decides', () => {
  const inst = [
    { symbol: 'AAA', additionalFields: { VELOCITY_EASY_TO_BORROW: 'true' } },
    { symbol: 'BBB', additionalFields: { VISION_EASY_TO_BORROW: 'true' } },
    { symbol: 'CCC', additionalFields: { VELOCITY_EASY_TO_BORROW: 'false' } },
    { symbol: 'DDD', additionalFields: null },
    { symbol: 'FFF', additionalFields: { IS_EASY_TO_BORROW: 'true' } },
    { symbol: 'GGG', additionalFields: { SECTOR: 'tech' } },
    { symbol: 'HHH', additionalFields: { VELOCITY_EASY_TO_BORROW: 'false', VISION_EASY_TO_BORROW: 'true' } },
    { symbol: 'III', additionalFields: { EASY_TO_BORROW: 'TRUE' } },
  ];
  assert.deepEqual(['AAA', 'BBB', 'CCC', 'DDD', 'EEE', 'FFF', 'GGG', 'HHH', 'III'].map((s) => borrowFromInstruments(inst, s)),
    ['ETB', 'ETB', 'HTB', null, null, 'ETB', null, 'HTB', 'HTB']);
});
