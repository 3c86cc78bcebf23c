// node-snap7's S7Server on 127.0.0.1 for the S7 driver tests: prints "LISTENING <port>" once it
// accepts, then serves fixed memory until SIGTERM. With --events every server event is printed as
// "EVENT <text>". The content (tests rely on it):
//   DB1  512 bytes, byte i = i % 256        DB2  64 bytes of 0 (written by tests)
//   DB3  16 bytes: DBD0 0x12345678, DBD4 the REAL 12.5, DBD8 0x00100000 (bit 20 alone)
//   I    64 bytes, byte i = 0xA0 + i        Q    64 bytes, byte i = 0x50 + i
//   M    64 bytes, byte i = (3 * i) % 256   DB99 not registered (reads answer 0x0A)
'use strict';
const net = require('net');

let snap7;
try {
  snap7 = require('node-snap7');
} catch (e) {
  console.error(`s7 peer: node-snap7 does not load (run scripts/setup-deps.sh): ${e.message}`);
  process.exit(2);
}

const events = process.argv.includes('--events');
const portArg = process.argv.indexOf('--port');
const wanted = portArg > 0 ? Number(process.argv[portArg + 1]) : 0;

function fill(n, f) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = f(i) & 0xff;
  return b;
}

function start(port) {
  const server = new snap7.S7Server();
  server.SetParam(server.LocalPort, port);
  server.RegisterArea(server.srvAreaDB, 1, fill(512, (i) => i));
  server.RegisterArea(server.srvAreaDB, 2, Buffer.alloc(64));
  const db3 = Buffer.alloc(16);
  db3.writeUInt32BE(0x12345678, 0);
  db3.writeFloatBE(12.5, 4);
  db3.writeUInt32BE(0x00100000, 8);
  server.RegisterArea(server.srvAreaDB, 3, db3);
  server.RegisterArea(server.srvAreaPE, fill(64, (i) => 0xa0 + i));
  server.RegisterArea(server.srvAreaPA, fill(64, (i) => 0x50 + i));
  server.RegisterArea(server.srvAreaMK, fill(64, (i) => 3 * i));
  if (events) server.on('event', (e) => console.log(`EVENT ${server.EventText(e)}`));
  if (server.StartTo('127.0.0.1') === false) {
    console.error(`s7 peer: cannot start on port ${port}: ${server.ErrorText(server.LastError())}`);
    process.exit(1);
  }
  console.log(`LISTENING ${port}`);
  const stop = () => {
    server.Stop();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

if (wanted > 0) {
  start(wanted);
} else {
  // A free port: the kernel picks one, it is released, and the server binds it.
  const probe = net.createServer();
  probe.listen(0, '127.0.0.1', () => {
    const { port } = probe.address();
    probe.close(() => start(port));
  });
}
