// The page's receiver with list changes: what the long replay cannot show by chance.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createStateReceiver } from '../../../frontend/store/receiver.js';

const whole = (seq, state) => ({ event: 'state-update', seq, payload: { state } });
const change = (seq, delta) => ({ event: 'state-update', seq, base: seq - 1, delta });
const orders = (...ids) => ids.map((orderId) => ({ orderId }));

test('a list change keeps the unchanged items as they were and leaves the old list alone', () => {
  for (const reuse of [false, true]) {
    const receiver = createStateReceiver(() => assert.fail('no resync expected'));
    const first = receiver.receive(whole(1, { orders: orders('1', '2', '3') }), reuse);
    const before = first.orders;
    receiver.handedOut();
    const next = receiver.receive(change(2, { set: {}, splice: { orders: { at: 1, remove: 1, items: orders('9', '10') } } }), reuse);
    assert.deepEqual(next.orders, orders('1', '9', '10', '3'));
    assert.equal(next.orders[0], before[0]);
    assert.equal(next.orders[3], before[2]);
    assert.deepEqual(before, orders('1', '2', '3'), 'the list handed out before changed');
  }
});

test('a list change that does not fit the list asks for the whole state once', () => {
  const cases = [
    ['past the end', { at: 2, remove: 2, items: [] }],
    ['negative index', { at: -1, remove: 0, items: [] }],
    ['no items', { at: 0, remove: 0 }],
    ['not a number', { at: '1', remove: 0, items: [] }],
    ['a key that is not a list', { at: 0, remove: 0, items: [] }, 'status'],
  ];
  for (const [what, splice, key = 'orders'] of cases) {
    let resyncs = 0;
    const receiver = createStateReceiver(() => { resyncs += 1; });
    receiver.receive(whole(1, { orders: orders('1', '2'), status: 'Connected' }));
    assert.equal(receiver.receive(change(2, { set: {}, splice: { [key]: splice } })), null, what);
    assert.equal(receiver.receive(change(3, { set: { status: 'x' } })), null, what);
    assert.equal(resyncs, 1, what);
  }
});

test('a whole state older than the one held is ignored; one as new or newer is taken', () => {
  const receiver = createStateReceiver(() => assert.fail('no resync expected'));
  receiver.receive(whole(5, { status: 'five' }));
  assert.equal(receiver.receive(whole(4, { status: 'four' })), null);
  assert.equal(receiver.seq(), 5);
  assert.equal(receiver.state().status, 'five');
  assert.equal(receiver.receive(change(6, { set: { status: 'six' } })).status, 'six', 'changes still fit');
  assert.equal(receiver.receive(whole(6, { status: 'again' })).status, 'again');
  assert.equal(receiver.receive(whole(9, { status: 'nine' })).status, 'nine');
  receiver.reset();
  assert.equal(receiver.receive(whole(1, { status: 'after a new link' })).status, 'after a new link');
});

// What the states handed out changed, as handedOut() reports it: the keys, the list stretches and the quotes
// the messages named, added up until the state is handed out.
const said = (c) => (c === null || c.whole ? c : { set: [...c.set].sort(), splices: Object.fromEntries(c.splices), prices: [...c.prices].sort() });

test('what each state handed out changed, read from the messages', () => {
  const cases = [
    { name: 'a whole state', messages: [whole(2, { status: 'x' })], want: { whole: true } },
    { name: 'a replaced key', messages: [change(2, { set: { status: 'y' } })], want: { set: ['status'], splices: {}, prices: [] } },
    { name: 'a list stretch', messages: [change(2, { set: {}, splice: { orders: { at: 1, remove: 1, items: orders('7', '8') } } })],
      want: { set: [], splices: { orders: { at: 1, remove: 1, insert: 2 } }, prices: [] } },
    { name: 'quotes', messages: [change(2, { set: {}, prices: { ABC: { bid: 1 } } }), change(3, { set: {}, prices: { XYZ: { bid: 2 } } })],
      want: { set: [], splices: {}, prices: ['ABC', 'XYZ'] } },
    { name: 'a list changed twice counts as replaced', messages: [change(2, { set: {}, splice: { orders: { at: 0, remove: 0, items: orders('7') } } }),
      change(3, { set: {}, splice: { orders: { at: 0, remove: 1, items: [] } } })], want: { set: ['orders'], splices: {}, prices: [] } },
    { name: 'a stretch then the whole list', messages: [change(2, { set: {}, splice: { orders: { at: 0, remove: 0, items: orders('7') } } }),
      change(3, { set: { orders: orders('9') } })], want: { set: ['orders'], splices: {}, prices: [] } },
    { name: 'a whole state after changes', messages: [change(2, { set: { status: 'y' } }), whole(3, { status: 'z' })], want: { whole: true } },
    { name: 'a change after a whole state', messages: [whole(2, { status: 'z' }), change(3, { set: { status: 'y' } })], want: { whole: true } },
    { name: 'an older whole state changes nothing', messages: [whole(0, { status: 'old' })], want: null },
  ];
  for (const c of cases) {
    for (const reuse of [false, true]) {
      const receiver = createStateReceiver(() => assert.fail('no resync expected'));
      receiver.receive(whole(1, { status: 'Connected', orders: orders('1', '2'), prices: {} }), reuse);
      receiver.handedOut();
      for (const m of c.messages) receiver.receive(m, reuse);
      assert.deepEqual(said(receiver.handedOut()), c.want, `${c.name}${reuse ? ', reusing' : ''}`);
      assert.equal(receiver.handedOut(), null, `${c.name}: nothing more once handed out`);
    }
  }
});

test('a lost change reports nothing until the whole state comes again', () => {
  const receiver = createStateReceiver(() => {});
  receiver.receive(whole(1, { status: 'a' }), true);
  receiver.handedOut();
  assert.equal(receiver.receive({ ...change(3, { set: { status: 'c' } }), base: 2 }, true), null);
  assert.equal(receiver.handedOut(), null);
  receiver.receive(whole(4, { status: 'd' }), true);
  assert.deepEqual(receiver.handedOut(), { whole: true });
});
