// node-snap7's S7Client reading DB1.DBW0 in a loop on one connection (synchronous calls), for the
// side-by-side figure of bench/s7_mc_client_bench.cpp. Usage: node s7_snap7_client_bench.js <port> <seconds>
'use strict';
const path = require('path');
const snap7 = require(path.join(__dirname, '../tests/peers/npm/snap7/node_modules/node-snap7'));

const port = Number(process.argv[2]);
const seconds = Number(process.argv[3] || 2);
const client = new snap7.S7Client();
client.SetParam(client.RemotePort, port);
if (!client.ConnectTo('127.0.0.1', 0, 1)) {
  console.error(`node-snap7 connect: ${client.ErrorText(client.LastError())}`);
  process.exit(1);
}
const read = () => client.ReadArea(client.S7AreaDB, 1, 0, 2, client.S7WLByte);
const warm = Date.now() + 200;
while (Date.now() < warm) read();
let n = 0;
let errors = 0;
const cpu0 = process.cpuUsage();
const t0 = process.hrtime.bigint();
const end = Date.now() + seconds * 1000;
while (Date.now() < end) {
  for (let i = 0; i < 100; i++, n++) if (!read()) errors++;
}
const secs = Number(process.hrtime.bigint() - t0) / 1e9;
const cpu = process.cpuUsage(cpu0);
const label = "node-snap7 S7Client, DB1.DBW0, 1 connection (ReadArea, synchronous)";
console.log(`${label.padEnd(72)} ${(n / secs).toFixed(0).padStart(9)} req/s  ${((cpu.user + cpu.system) / n).toFixed(2).padStart(7)} us CPU/req${errors ? '  (ERRORS)' : ''}`);
client.Disconnect();
