// Reads bridge_delta_trace's output on standard input and puts the state back together with the page's
// receiver (frontend/store/receiver.js). After every step the page's object must equal get_state's,
// except right after a lost message, when the page must have asked for the whole state instead.
import assert from 'node:assert/strict';
import { createInterface } from 'node:readline';
import { createStateReceiver } from '../../../frontend/store/receiver.js';

let resyncs = 0;
let receiver = createStateReceiver(() => { resyncs += 1; });
// The same messages into the page's fast path (reuses the state it has not handed out yet, updates the quote
// table in place); it hands its state out once per step. Apart from its quote table, a state handed out must
// never change afterwards.
let reusing = createStateReceiver(() => {});
let reusedLatest = null;
let handedOut = null;
let handedOutText = null;
let latest = null;
let deliveredThisStep = false;
let steps = 0;
let deltas = 0;
let wholes = 0;
let previousLost = false;
let resyncsBefore = 0;
let bytesSent = 0;   // what crossed into the page
let bytesWhole = 0;  // what whole snapshots would have cost

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  if (line === '') continue;
  const entry = JSON.parse(line);
  if (entry.reload) {
    receiver = createStateReceiver(() => { resyncs += 1; });
    latest = null;
    reusing = createStateReceiver(() => {});
    reusedLatest = null;
  } else if (entry.to_page !== undefined) {
    bytesSent += line.length - '{"to_page":}'.length;
    const message = entry.to_page;
    assert.equal(message.event, 'state-update');
    if (message.payload !== undefined) wholes += 1; else deltas += 1;
    const reused = reusing.receive(message, true);
    if (reused !== null) reusedLatest = reused;
    const state = receiver.receive(message);
    if (state !== null) {
      latest = state;
      deliveredThisStep = true;
    }
  } else if (entry.expect !== undefined) {
    steps += 1;
    bytesWhole += JSON.stringify(entry.expect).length;
    if (entry.lost) {
      assert.equal(deliveredThisStep, false, `step ${steps}: a lost message was delivered`);
    } else {
      if (previousLost) {
        assert.equal(resyncs, resyncsBefore + 1, `step ${steps}: the page did not ask for the whole state`);
      }
      assert.equal(deliveredThisStep, true, `step ${steps}: no state reached the listeners`);
      assert.deepStrictEqual(latest, entry.expect, `step ${steps}: the page's state differs from get_state`);
      assert.deepStrictEqual(reusedLatest, entry.expect, `step ${steps}: the reusing receiver's state differs`);
    }
    if (handedOut !== null) {
      assert.equal(JSON.stringify({ ...handedOut, prices: null }), handedOutText, `step ${steps}: a state handed out was changed later`);
    }
    if (!entry.lost && reusedLatest !== null) {
      reusing.handedOut();
      handedOut = reusedLatest;
      handedOutText = JSON.stringify({ ...handedOut, prices: null });
    }
    previousLost = entry.lost;
    resyncsBefore = resyncs;
    deliveredThisStep = false;
  }
}
assert.ok(steps > 0, 'empty trace');
assert.ok(deltas > wholes, `too few changes were sent as changes (${deltas} changes, ${wholes} whole states)`);
console.log(`${steps} steps: ${deltas} changes, ${wholes} whole states, ${resyncs} resyncs; page state matched; ` +
            `${bytesSent} bytes sent instead of ${bytesWhole} (${(100 * bytesSent / bytesWhole).toFixed(1)} %)`);
