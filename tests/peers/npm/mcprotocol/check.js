// Cross-checks tests/peers/mc_server.py with npm mcprotocol (3E frames, binary): writes D and M
// devices, reads them back together with the responder's initial memory, and prints "CHECK OK"
// (exit 0) or what differs (exit 1). mcprotocol 0.1.2 checks a 3E write reply at 1E offsets and so
// reports every 3E write as failed whatever the answer: writes are judged by reading them back.
'use strict';
let MC;
try {
  MC = require('mcprotocol');
} catch (e) {
  console.error(`mcprotocol does not load (run scripts/setup-deps.sh): ${e.message}`);
  process.exit(2);
}

const port = Number(process.argv[2]);
const tags = { W: 'D300,2', B: 'M30,3', RD: 'D100,2', RM: 'M10,3' };
const expected = { W: [0x1234, 0x5678], B: [true, false, true], RD: [0x1064, 0x1065], RM: [false, false, true] };
const conn = new MC();
const fail = (why) => {
  console.log(`CHECK FAILED: ${why}`);
  process.exit(1);
};
setTimeout(() => fail('no answer within 30 s'), 30000).unref();

conn.initiateConnection({ port, host: '127.0.0.1', ascii: false, frame: '3E' }, (err) => {
  if (err !== undefined) fail(`connect: ${err}`);
  conn.setTranslationCB((tag) => tags[tag]);
  conn.writeItems(['W', 'B'], [expected.W, expected.B], () => readRounds([['W', 'RD', 'RM'], ['B']]));
});

// mcprotocol merges nearby bit items into one word-unit read but then expects more words than it
// asked for, so the bit items are read in rounds of their own.
function readRounds(rounds) {
  if (rounds.length === 0) {
    console.log('CHECK OK');
    process.exit(0);
  }
  conn.removeItems(Object.keys(tags));
  conn.addItems(rounds[0]);
  conn.readAllItems((anyBad, values) => {
    if (anyBad) fail(`read reported a failure: ${JSON.stringify(values)}`);
    for (const k of rounds[0]) {
      if (JSON.stringify(values[k]) !== JSON.stringify(expected[k])) {
        fail(`${k}: got ${JSON.stringify(values[k])}, expected ${JSON.stringify(expected[k])}`);
      }
    }
    readRounds(rounds.slice(1));
  });
}
