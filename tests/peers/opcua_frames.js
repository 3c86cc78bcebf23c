// Prints service messages as node-opcua 2.180.0 encodes them, one "name hex" line each: the
// reference frames of the OPC UA encoder and decoder unit tables. Timestamps are pinned.
"use strict";
const path = require("path");
const lib = path.join(__dirname, "npm", "node-opcua", "node_modules");
const opcua = require(path.join(lib, "node-opcua"));
const { BinaryStream } = require(path.join(lib, "node-opcua-binary-stream"));
const { encodeExpandedNodeId } = require(path.join(lib, "node-opcua-basic-types"));

const when = new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 678));

function frame(name, message) {
  const stream = new BinaryStream(message.binaryStoreSize() + 64);
  encodeExpandedNodeId(message.schema.encodingDefaultBinary, stream);
  message.encode(stream);
  process.stdout.write(`${name} ${stream.buffer.subarray(0, stream.length).toString("hex")}\n`);
}

const requestHeader = { timestamp: when, requestHandle: 7, timeoutHint: 0 };
const responseHeader = { timestamp: when, requestHandle: 7, serviceResult: opcua.StatusCodes.Good };

frame("read_request", new opcua.ReadRequest({
  requestHeader, maxAge: 0, timestampsToReturn: opcua.TimestampsToReturn.Both,
  nodesToRead: [{ nodeId: "ns=1;i=1004", attributeId: opcua.AttributeIds.Value },
                { nodeId: "ns=300;i=70000", attributeId: opcua.AttributeIds.Value },
                { nodeId: "i=85", attributeId: opcua.AttributeIds.Value }],
}));

frame("write_request", new opcua.WriteRequest({
  requestHeader,
  nodesToWrite: [{
    nodeId: "ns=1;i=1005", attributeId: opcua.AttributeIds.Value,
    value: new opcua.DataValue({
      value: { dataType: opcua.DataType.UInt16, value: 300 }, statusCode: opcua.StatusCodes.Good,
      sourceTimestamp: when, sourcePicoseconds: 0, serverTimestamp: when, serverPicoseconds: 0,
    }),
  }],
}));

frame("read_response", new opcua.ReadResponse({
  responseHeader,
  results: [
    new opcua.DataValue({ value: { dataType: opcua.DataType.Int16, value: -2 }, sourceTimestamp: when, serverTimestamp: when }),
    new opcua.DataValue({ value: { dataType: opcua.DataType.Double, value: 2.5 }, statusCode: opcua.StatusCodes.UncertainInitialValue }),
    new opcua.DataValue({ value: { dataType: opcua.DataType.String, value: "hello" } }),
    new opcua.DataValue({ value: { dataType: opcua.DataType.Int32, arrayType: opcua.VariantArrayType.Array, value: new Int32Array([1, 2, 3]) } }),
    new opcua.DataValue({ statusCode: opcua.StatusCodes.BadNodeIdUnknown }),
    new opcua.DataValue({ value: { dataType: opcua.DataType.LocalizedText, value: { locale: "en", text: "Pump" } } }),
    new opcua.DataValue({ value: { dataType: opcua.DataType.QualifiedName, value: { namespaceIndex: 2, name: "Q" } } }),
    new opcua.DataValue({ value: { dataType: opcua.DataType.NodeId, value: opcua.resolveNodeId("ns=3;s=Tank") } }),
    new opcua.DataValue({ value: { dataType: opcua.DataType.Boolean, value: true }, serverPicoseconds: 12 }),
  ],
  diagnosticInfos: [new opcua.DiagnosticInfo({ symbolicId: 1, additionalInfo: "x", innerStatusCode: opcua.StatusCodes.BadTimeout,
                                                innerDiagnosticInfo: new opcua.DiagnosticInfo({ localizedText: 4 }) })],
}));

frame("write_response", new opcua.WriteResponse({
  responseHeader, results: [opcua.StatusCodes.Good, opcua.StatusCodes.BadTypeMismatch],
}));

frame("service_fault", new opcua.ServiceFault({
  responseHeader: { timestamp: when, requestHandle: 7, serviceResult: opcua.StatusCodes.BadSessionIdInvalid },
}));

frame("get_endpoints_response", new opcua.GetEndpointsResponse({
  responseHeader,
  endpoints: [{
    endpointUrl: "opc.tcp://plant-host:4840/UA",
    server: { applicationUri: "urn:plant", applicationName: { text: "Plant" }, applicationType: opcua.ApplicationType.Server, discoveryUrls: ["opc.tcp://plant-host:4840"] },
    serverCertificate: Buffer.from([0x30, 0x82, 0x01]),
    securityMode: opcua.MessageSecurityMode.None,
    securityPolicyUri: "http://opcfoundation.org/UA/SecurityPolicy#None",
    userIdentityTokens: [
      { policyId: "anonymous", tokenType: opcua.UserTokenType.Anonymous },
      { policyId: "username_basic256Sha256", tokenType: opcua.UserTokenType.UserName,
        securityPolicyUri: "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256" },
    ],
    transportProfileUri: "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary",
    securityLevel: 1,
  }],
}));
