// node-opcua's own client for the OPC UA read benchmark: one session, sequential reads of one node
// for the given time; prints "READS <n> WALL_MS <ms> CPU_US <client CPU microseconds>".
"use strict";
const path = require("path");
const opcua = require(path.join(__dirname, "..", "tests", "peers", "npm", "node-opcua", "node_modules", "node-opcua"));
for (const name of ["log", "info", "warn", "debug"]) {
  console[name] = (...args) => process.stderr.write(args.join(" ") + "\n");
}

async function main() {
  const [port, seconds] = [Number(process.argv[2]), Number(process.argv[3] || "2")];
  const client = opcua.OPCUAClient.create({
    endpointMustExist: false,
    securityMode: opcua.MessageSecurityMode.None,
    securityPolicy: opcua.SecurityPolicy.None,
    connectionStrategy: { maxRetry: 0 },
  });
  await client.connect(`opc.tcp://127.0.0.1:${port}`);
  const session = await client.createSession();
  const node = { nodeId: "ns=1;i=1004", attributeId: opcua.AttributeIds.Value };
  for (let i = 0; i < 200; ++i) await session.read(node);  // warm-up
  const cpu0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  const end = t0 + BigInt(Math.round(seconds * 1e9));
  let reads = 0;
  while (process.hrtime.bigint() < end) {
    await session.read(node);
    ++reads;
  }
  const wall = Number(process.hrtime.bigint() - t0) / 1e6;
  const cpu = process.cpuUsage(cpu0);
  process.stdout.write(`READS ${reads} WALL_MS ${wall.toFixed(1)} CPU_US ${cpu.user + cpu.system}\n`);
  await session.close();
  await client.disconnect();
}

main().then(() => process.exit(0), (e) => {
  process.stderr.write(`opcua_node_client: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
