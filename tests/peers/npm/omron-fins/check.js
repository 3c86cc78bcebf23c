// Cross-checks the FINS test responder against an independent FINS client: reads and writes of
// every area by word and bit, an end code, and a late reply with an old SID.
"use strict";
const { spawn } = require("node:child_process");
const path = require("node:path");
const fins = require("omron-fins");

const RESPONDER = path.join(__dirname, "..", "..", "fins_responder.py");
let passed = 0;
let failed = 0;

function startResponder(knobs) {
  return new Promise((resolve, reject) => {
    const proc = spawn("/usr/bin/python3", [RESPONDER, ...knobs], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    const onData = (chunk) => {
      out += chunk;
      const m = out.match(/LISTENING (\d+)/);
      if (m) {
        proc.stdout.off("data", onData);
        resolve({ proc, port: Number(m[1]) });
      }
    };
    proc.stdout.on("data", onData);
    proc.on("exit", (code) => reject(new Error(`responder exited with ${code}`)));
  });
}

function call(client, method, ...args) {
  return new Promise((resolve) => client[method](...args, (err, msg) => resolve({ err, msg })));
}

function check(name, actual, expected) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a === e) {
    passed++;
  } else {
    failed++;
    console.error(`FAIL ${name}: got ${a}, expected ${e}`);
  }
}

async function withClient(knobs, timeout, body) {
  const { proc, port } = await startResponder(knobs);
  const client = fins.FinsClient(port, "127.0.0.1", { protocol: "udp", timeout, SA1: 1, DA1: 0 }, false);
  const opened = new Promise((resolve) => client.once("open", resolve));
  client.connect();
  await opened;
  try {
    await body(client);
  } finally {
    client.disconnect();
    proc.kill();
  }
}

async function main() {
  await withClient([], 2000, async (c) => {
    const values = async (...args) => {
      const { err, msg } = await call(c, "read", ...args);
      return err ? String(err) : msg.response.values;
    };
    check("D100 x2", await values("D100", 2), [0x1234, 0x5678]);
    check("H10", await values("H10", 1), [0x1234]);
    check("W5", await values("W5", 1), [0x00ff]);
    // The client shows words as signed 16-bit numbers and bits as 0 or 1.
    check("A3", await values("A3", 1), [0xbeef - 0x10000]);
    check("CIO0.3", await values("CIO0.3", 1), [1]);
    check("CIO0.2", await values("CIO0.2", 1), [0]);
    const w1 = await call(c, "write", "D200", [0x1234, 0xabcd]);
    check("write D200", w1.err ? String(w1.err) : w1.msg.response.endCode, "0000");
    check("D200 back", await values("D200", 2), [0x1234, 0xabcd - 0x10000]);
    const w2 = await call(c, "write", "H20.3", [true]);
    check("write H20.3", w2.err ? String(w2.err) : w2.msg.response.endCode, "0000");
    check("H20 back", await values("H20", 1), [0x0008]);
    const far = await call(c, "read", "D40000", 1);
    check("D40000 end code", far.err ? String(far.err) : far.msg.response.endCode, "1103");
  });
  await withClient(["--end-code", "0401"], 2000, async (c) => {
    const r = await call(c, "read", "D100", 1);
    check("end code knob", r.err ? String(r.err) : r.msg.response.endCode, "0401");
  });
  await withClient(["--stale-reply"], 500, async (c) => {
    const first = await call(c, "read", "D100", 1);
    check("stale: first times out", Boolean(first.err || (first.msg && first.msg.timeout)), true);
    const second = await call(c, "read", "D101", 1);
    check("stale: second answered by its own reply", second.err ? String(second.err) : second.msg.response.values, [0x5678]);
  });
  console.log(`omron-fins cross-check: ${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && passed > 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
