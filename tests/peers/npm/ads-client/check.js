// Cross-checks the ADS test responder against an independent ADS client (raw mode, with its own
// local AMS address, so no router is involved): memory groups, symbol information, handles and
// their release, device error codes and a short reply.
"use strict";
const { spawn } = require("node:child_process");
const path = require("node:path");
const { Client } = require("ads-client");

const RESPONDER = path.join(__dirname, "..", "..", "ads_responder.py");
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

const hex = (buf) => Buffer.from(buf).toString("hex");
const code = async (promise) => {
  try {
    await promise;
    return "no error";
  } catch (e) {
    return e.adsError ? e.adsError.errorCode : String(e);
  }
};

async function withClient(knobs, body) {
  const { proc, port } = await startResponder(knobs);
  const client = new Client({
    targetAmsNetId: "127.0.0.1.1.1",
    targetAdsPort: 851,
    routerAddress: "127.0.0.1",
    routerTcpPort: port,
    localAmsNetId: "127.0.0.1.1.2",
    localAdsPort: 32750,
    rawClient: true,
    timeoutDelay: 2000,
  });
  try {
    await client.connect();
    await body(client);
  } finally {
    await client.disconnect().catch(() => {});
    proc.kill();
  }
}

async function main() {
  await withClient([], async (c) => {
    check("M0", hex(await c.readRaw(0x4020, 0, 4)), "78563412");
    check("M12 REAL", (await c.readRaw(0x4020, 12, 4)).readFloatLE(0), 21.5);
    check("I0", hex(await c.readRaw(0xf020, 0, 4)), "01020304");
    check("Q0", hex(await c.readRaw(0xf030, 0, 4)), "0a0b0c0d");
    await c.writeRaw(0x4020, 200, Buffer.from([1, 2, 3, 4]));
    check("M200 back", hex(await c.readRaw(0x4020, 200, 4)), "01020304");
    const info = await c.readWriteRaw(0xf007, 0, 12, Buffer.from("MAIN.counter"));
    check("symbol info", [info.readUInt32LE(0), info.readUInt32LE(4), info.readUInt32LE(8)], [0x4020, 100, 4]);
    const handle = await c.createVariableHandle("MAIN.counter");
    check("handle size", handle.size, 4);
    check("by handle", (await c.readRawByHandle(handle, 4)).readInt32LE(0), 1234);
    await c.writeRawByHandle(handle, Buffer.from([0x10, 0x27, 0, 0]));
    check("written by handle", (await c.readRaw(0x4020, 100, 4)).readInt32LE(0), 10000);
    check("one handle open", (await c.readRaw(0x7fff0000, 0, 4)).readUInt32LE(0), 1);
    await c.deleteVariableHandle(handle);
    check("no handle open", (await c.readRaw(0x7fff0000, 0, 4)).readUInt32LE(0), 0);
    check("unknown group", await code(c.readRaw(0x9999, 0, 4)), 0x702);
    check("beyond the area", await code(c.readRaw(0xf020, 1023, 4)), 0x703);
    check("unknown symbol", await code(c.createVariableHandle("MAIN.nothing")), 0x710);
  });
  await withClient(["--error", "20@F005"], async (c) => {
    const handle = await c.createVariableHandle("MAIN.speed");
    check("0x20 knob", await code(c.readRawByHandle(handle, 4)), 0x20);
    await c.deleteVariableHandle(handle);
  });
  await withClient(["--error", "40@F007"], async (c) => {
    check("0x40 knob", await code(c.readWriteRaw(0xf007, 0, 12, Buffer.from("MAIN.speed"))), 0x40);
  });
  await withClient(["--short-group", "4020"], async (c) => {
    check("short reply", hex(await c.readRaw(0x4020, 0, 4)), "785634");
  });
  console.log(`ads-client cross-check: ${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && passed > 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
