// OPC UA test peer: a node-opcua server on 127.0.0.1 with one variable of every mapped scalar type,
// a String node, an Uncertain node and an Int32 array under namespace 1, and knobs for the limits
// the driver must cope with. Prints "LISTENING <port>" once it accepts connections.
//
//   --port N              listen port (0 or absent: a free one)
//   --hostname NAME       host name advertised in the endpoint URLs (may be one that does not resolve)
//   --max-sessions N      session and connection limit (default 10)
//   --small-buffer        8192-byte transport buffers, so larger messages travel in chunks
//   --user NAME:PASSWORD  accept this user-name login (password encrypted with the server key)
//   --token-lifetime MS   largest secure-channel token lifetime granted
//   --log                 print "SESSIONS <open sessions>" whenever a session is created or closed
//   --report              print "READ <node id>" for every node a Read asks and "WRITE <node id>"
//                         for every node a Write sets, as each request arrives
//   --slow-read MS        add ns=1;i=1030 (Int16 42), every read of which is answered after MS ms
//   --unanswered-write    add ns=1;i=1031 (Int16 0), whose writes are carried out (each printed as
//                         "WRITE 1031 <value>") and never answered, as a device whose answer is lost
//   --timed-out-write     add ns=1;i=1032 (Int16 0), whose writes are carried out (each printed as
//                         "WRITE 1032 <value>") and answered BadTimeout, as a server whose source
//                         took the value and did not confirm it in time
"use strict";
const path = require("path");
const os = require("os");
const fs = require("fs");
const net = require("net");
// Stdout carries only the LISTENING line: the library's own notices go to stderr.
for (const name of ["log", "info", "warn", "debug"]) {
  console[name] = (...args) => process.stderr.write(args.join(" ") + "\n");
}
const opcua = require(path.join(__dirname, "npm", "node-opcua", "node_modules", "node-opcua"));

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const port = probe.address().port;
      probe.close(() => resolve(port));
    });
  });
}

// Node id, data type and initial value of each test variable.
const VARIABLES = [
  [1001, "Boolean", true],
  [1002, "SByte", -5],
  [1003, "Byte", 200],
  [1004, "Int16", -2],
  [1005, "UInt16", 7],
  [1006, "Int32", -100000],
  [1007, "UInt32", 4000000000],
  [1008, "Int64", [0xffffffff, 0xfffffffe]],
  [1009, "UInt64", [0x01020304, 0x05060708]],
  [1010, "Float", 1.5],
  [1011, "Double", 1.0],
  [1020, "String", "hello"],
];

async function main() {
  const port = Number(option("--port", "0")) || (await freePort());
  const maxSessions = Number(option("--max-sessions", "10"));
  const user = option("--user", null);
  const lifetime = option("--token-lifetime", null);
  const pki = fs.mkdtempSync(path.join(os.tmpdir(), "opcua-peer-pki-"));
  const certificateManager = new opcua.OPCUACertificateManager({ rootFolder: pki, automaticallyAcceptUnknownCertificate: true });
  const options = {
    port,
    host: "127.0.0.1",
    hostname: option("--hostname", "127.0.0.1"),
    securityPolicies: [opcua.SecurityPolicy.None],
    securityModes: [opcua.MessageSecurityMode.None],
    serverCertificateManager: certificateManager,
    userCertificateManager: certificateManager,
    nodeset_filename: [opcua.nodesets.standard],
    maxConnectionsPerEndpoint: maxSessions,
    serverCapabilities: { maxSessions },
    allowAnonymous: true,
  };
  if (process.argv.includes("--small-buffer")) {
    options.transportSettings = {
      adjustTransportLimits: (limits) => ({ ...limits, receiveBufferSize: 8192, sendBufferSize: 8192 }),
    };
  }
  if (user) {
    const [name, password] = user.split(":");
    options.userManager = { isValidUser: (u, p) => u === name && p === password };
    // Listing the policy lets the None endpoint offer a user-name token encrypted with it; with
    // message security None only, no signed or encrypted endpoint is opened.
    options.securityPolicies = [opcua.SecurityPolicy.None, opcua.SecurityPolicy.Basic256Sha256];
  }
  if (lifetime) options.defaultSecureTokenLifetime = Number(lifetime);
  const server = new opcua.OPCUAServer(options);
  await server.initialize();

  const addressSpace = server.engine.addressSpace;
  const namespace = addressSpace.getOwnNamespace();
  const add = (id, dataType, value, arrayType, status) => {
    const variable = namespace.addVariable({
      organizedBy: addressSpace.rootFolder.objects,
      browseName: `v${id}`,
      nodeId: `ns=1;i=${id}`,
      dataType,
      valueRank: arrayType === opcua.VariantArrayType.Array ? 1 : -1,
      accessLevel: "CurrentRead | CurrentWrite",
      userAccessLevel: "CurrentRead | CurrentWrite",
    });
    variable.setValueFromSource(
      new opcua.Variant({ dataType: opcua.DataType[dataType], arrayType, value }),
      status || opcua.StatusCodes.Good,
    );
  };
  for (const [id, type, value] of VARIABLES) add(id, type, value, opcua.VariantArrayType.Scalar);
  add(1021, "Double", 2.5, opcua.VariantArrayType.Scalar, opcua.StatusCodes.UncertainInitialValue);
  add(1022, "Int32", new Int32Array([1, 2, 3]), opcua.VariantArrayType.Array);
  const slow = option("--slow-read", null);
  if (slow) {
    // A slow but live device: the server answers everything else at once meanwhile.
    const fresh = () =>
      new opcua.DataValue({
        value: new opcua.Variant({ dataType: opcua.DataType.Int16, value: 42 }),
        statusCode: opcua.StatusCodes.Good,
        sourceTimestamp: new Date(),
      });
    namespace.addVariable({
      organizedBy: addressSpace.rootFolder.objects,
      browseName: "v1030",
      nodeId: "ns=1;i=1030",
      dataType: "Int16",
      value: { refreshFunc: (callback) => setTimeout(() => callback(null, fresh()), Number(slow)) },
    });
  }

  // A node that takes every write it is sent and prints it; `answer` (null: never) is the status
  // code its Write gets.
  const addWrittenNode = (id, answer) => {
    let held = 0;
    namespace.addVariable({
      organizedBy: addressSpace.rootFolder.objects,
      browseName: `v${id}`,
      nodeId: `ns=1;i=${id}`,
      dataType: "Int16",
      accessLevel: "CurrentRead | CurrentWrite",
      userAccessLevel: "CurrentRead | CurrentWrite",
      value: {
        get: () => new opcua.Variant({ dataType: opcua.DataType.Int16, value: held }),
        set: (variant, callback) => {
          held = variant.value;
          process.stdout.write(`WRITE ${id} ${held}\n`);
          if (answer !== null) callback(null, answer);
        },
      },
    });
  };
  if (process.argv.includes("--unanswered-write")) addWrittenNode(1031, null);
  if (process.argv.includes("--timed-out-write")) addWrittenNode(1032, opcua.StatusCodes.BadTimeout);

  await server.start();
  process.stdout.write(`LISTENING ${port}\n`);
  if (process.argv.includes("--log")) {
    const report = () => process.stdout.write(`SESSIONS ${server.engine.currentSessionCount}\n`);
    server.on("create_session", report);
    server.on("session_closed", () => setImmediate(report));
  }
  if (process.argv.includes("--report")) {
    server.on("request", (request) => {
      const kind = request.schema && request.schema.name;
      const nodes = kind === "ReadRequest" ? request.nodesToRead : kind === "WriteRequest" ? request.nodesToWrite : [];
      for (const node of nodes || []) {
        process.stdout.write(`${kind === "ReadRequest" ? "READ" : "WRITE"} ${node.nodeId.toString()}\n`);
      }
    });
  }
  const stop = () => server.shutdown(0).then(() => process.exit(0), () => process.exit(1));
  process.on("SIGTERM", stop);
  // A test that dies without stopping its peer must not leave the server behind.
  const parent = process.ppid;
  setInterval(() => {
    if (process.ppid !== parent) stop();
  }, 500).unref();
  process.on("SIGINT", stop);
}

main().catch((e) => {
  process.stderr.write(`opcua_server: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
