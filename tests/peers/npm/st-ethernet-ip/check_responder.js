// Cross-check of the project's CIP responder with an independent EtherNet/IP client: reads and
// writes its tags over unconnected messaging and prints what it saw as one JSON line.
// Usage: node check_responder.js <port>
"use strict";

const config = require("st-ethernet-ip/dist/config");
const { Controller, Tag } = require("st-ethernet-ip");

async function main() {
  const port = Number(process.argv[2]);
  if (!Number.isInteger(port) || port <= 0) throw new Error("usage: check_responder.js <port>");
  // The client connects to its fixed port; point it at the responder for this run only.
  config.EIP_PORT = port;

  const plc = new Controller(false);
  plc.timeout_sp = 5000;
  await plc.connect("127.0.0.1", 0, false);

  const names = [["Flag"], ["Small"], ["Count"], ["Total"], ["Level"], ["Speed", "Main"], ["Table[5]"],
    ["Motor.Speed"]];
  const read = async () => {
    const values = {};
    for (const [name, program] of names) {
      const tag = new Tag(name, program || null);
      await plc.readTag(tag);
      values[program ? `Program:${program}.${name}` : name] = tag.value;
    }
    return values;
  };

  const before = await read();
  const writes = [["Flag", false], ["Count", 42], ["Total", -7], ["Level", 3.25], ["Table[5]", 555]];
  for (const [name, value] of writes) {
    const tag = new Tag(name);
    await plc.readTag(tag); // learns the tag's type
    await plc.writeTag(tag, value);
  }
  const after = await read();
  await plc.disconnect();
  process.stdout.write(JSON.stringify({ before, after }) + "\n");
}

main().then(() => process.exit(0), (err) => {
  process.stderr.write(`check_responder: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
