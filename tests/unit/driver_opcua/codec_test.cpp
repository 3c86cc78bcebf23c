// Pure parts of the OPC UA driver: the node-address grammar, the byte mapping both ways, status and
// value texts, transport framing and reassembly, and the service encoders and decoders checked
// against frames that node-opcua 2.180.0 encodes (printed by tests/peers/opcua_frames.js).
#include <deque>

#include <gtest/gtest.h>

#include "daemon/driver/opcua/address.hpp"
#include "daemon/driver/opcua/messages.hpp"
#include "tests/unit/driver_opcua/support.hpp"

namespace brenvo::driver::opcua {
namespace {

using test::hex;
using test::to_hex;

// ---- frames captured from node-opcua (timestamps pinned to 2024-01-02T03:04:05.678Z) ----------

constexpr std::string_view kReadRequest =
    "010077020000e034b058283dda0107000000000000000000000000000000000000000000000000000002000000030000"
    "000101ec030d000000ffffffff0000ffffffff022c01701101000d000000ffffffff0000ffffffff00550d000000ffff"
    "ffff0000ffffffff";
constexpr std::string_view kWriteRequest =
    "0100a1020000e034b058283dda0107000000000000000000000000000000000000010000000101ed030d000000ffffff"
    "ff0d052c01e034b058283dda01e034b058283dda01";
constexpr std::string_view kReadResponse =
    "01007a02e034b058283dda0107000000000000000000000000000000090000000d04feffe034b058283dda01e034b058"
    "283dda01030b000000000000044000009240010c0500000068656c6c6f0186030000000100000002000000030000000200"
    "00348001150302000000656e0400000050756d7001140200010000005101110303000400000054616e6b21010101000100"
    "00007101000000010000007800000a800404000000";
// Carries handle 7 and two status codes, 0 and 0x80740000. It also serves as the wrong-type reply
// when it is handed to the read decoder.
constexpr std::string_view kWriteResponse =
    "0100a402e034b058283dda010700000000000000000000000000000002000000000000000000748000000000";
constexpr std::string_view kServiceFault = "01008d01e034b058283dda0107000000000025800000000000000000";
constexpr std::string_view kGetEndpointsResponse =
    "0100af01e034b058283dda0107000000000000000000000000000000010000001c0000006f70632e7463703a2f2f706c61"
    "6e742d686f73743a343834302f55410900000075726e3a706c616e74000000000205000000506c616e74000000000000"
    "00000000000001000000190000006f70632e7463703a2f2f706c616e742d686f73743a3438343003000000308201010000"
    "002f000000687474703a2f2f6f7063666f756e646174696f6e2e6f72672f55412f5365637572697479506f6c69637923"
    "4e6f6e650200000009000000616e6f6e796d6f75730000000000000000000000000000000017000000757365726e616d65"
    "5f626173696332353653686132353601000000000000000000000039000000687474703a2f2f6f7063666f756e646174"
    "696f6e2e6f72672f55412f5365637572697479506f6c69637923426173696332353653686132353641000000687474703a"
    "2f2f6f7063666f756e646174696f6e2e6f72672f55412d50726f66696c652f5472616e73706f72742f75617463702d7561"
    "73632d756162696e61727901";

// The pinned time as OPC UA ticks, read from the frames themselves.
constexpr std::int64_t kWhen = 0x01da3d2858b034e0;

// Our request header carries the current time: compare with the reference's 8 timestamp bytes
// (after the 4-byte type id and the 2-byte null authentication token) copied in.
std::string with_reference_time(Bytes ours, std::string_view reference) {
  const Bytes ref = hex(reference);
  // Only bytes 6 to 13 are overwritten, so a difference in the handle, the items or the length
  // still shows in the comparison. This works only while the token is null: a longer token would
  // move the timestamp, and the copy would land inside the token.
  std::copy(ref.begin() + 6, ref.begin() + 14, ours.begin() + 6);
  return to_hex(ours);
}

NodeId numeric(std::uint16_t ns, std::uint32_t id) {
  return NodeId{.ns = ns, .kind = NodeId::Kind::numeric, .numeric = id, .text = {}};
}

TEST(OpcUaFrames, RequestsEncodeAsNodeOpcuaEncodesThem) {
  // The default NodeId is the null token that with_reference_time relies on for its offsets, and 7
  // is the request handle the reference frames carry.
  const RequestHead head{NodeId{}, 7, 0};
  // The three ids need the three binary forms of a numeric NodeId. Namespace 0 with id 85 fits the
  // two-byte form, namespace 1 with id 1004 the four-byte form, and namespace 300 with id 70000
  // fits neither, because the short forms leave at most one byte for the namespace and two for the
  // id.
  const std::vector<ReadItem> items = {{numeric(1, 1004)}, {numeric(300, 70000)}, {numeric(0, 85)}};
  // The constant goes through hex and to_hex as well, so both sides have the same spacing and
  // letter case and only the bytes are compared.
  EXPECT_EQ(with_reference_time(encode_read(head, items), kReadRequest), to_hex(hex(kReadRequest)));

  WriteItem item;
  item.node = numeric(1, 1005);
  // scalar_from_bytes takes big-endian bytes, so 01 2C is 300. The frame carries the same number
  // little-endian as 2c01, which makes this line check the byte swap too.
  item.value.value = *scalar_from_bytes(BuiltinType::UInt16, hex("01 2C"));
  item.value.status = 0;
  item.value.source_timestamp = kWhen;
  item.value.server_timestamp = kWhen;
  // The reference frame ends with the value and the two timestamps. A status or picosecond count
  // of 0 therefore has to be left out of the encoding, not written as zero bytes.
  item.value.source_picoseconds = 0;
  item.value.server_picoseconds = 0;
  EXPECT_EQ(with_reference_time(encode_write(head, std::span(&item, 1)), kWriteRequest),
            to_hex(hex(kWriteRequest)));
}

TEST(OpcUaFrames, ResponsesDecodeFromNodeOpcuaFrames) {
  auto values = decode_read(hex(kReadResponse), 7);
  ASSERT_TRUE(values) << values.error().text();
  std::vector<std::string> shown;
  for (const DataValue& dv : *values) {
    // Status and value are optional independently of each other. A result without a status prints
    // the value alone, as Int16(-2) does, and one with a status but no value prints
    // "BadNodeIdUnknown no value".
    shown.push_back((dv.status ? status_text(*dv.status) + " " : std::string()) +
                    (dv.value ? variant_text(*dv.value) : "no value"));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "Int16(-2)", "UncertainInitialValue Double(2.5)", "String(\"hello\")",
                       "Array[Int32](1, 2, 3)", "BadNodeIdUnknown no value", "LocalizedText(\"Pump\")",
                       "QualifiedName(2:Q)", "NodeId(ns=3;s=Tank)", "Boolean(true)"}));
  EXPECT_EQ((*values)[0].source_timestamp, kWhen);
  EXPECT_EQ((*values)[0].server_timestamp, kWhen);
  // The frame holds this Int16 as feff, little-endian, while value_bytes returns the big-endian
  // form, so -2 comes out as FF FE.
  EXPECT_EQ(to_hex(*value_bytes(*(*values)[0].value)), "FF FE");

  // The last argument is the number of items written, which the decoder compares with the number
  // of status codes in the response.
  auto codes = decode_write(hex(kWriteResponse), 7, 2);
  ASSERT_TRUE(codes) << codes.error().text();
  EXPECT_EQ(*codes, (std::vector<std::uint32_t>{0, 0x80740000}));
  EXPECT_EQ(status_text((*codes)[1]), "BadTypeMismatch");

  // A service fault may answer any request, so it is recognised before the response type is
  // compared and its own status becomes the error. Reported as a type mismatch, it would hide that
  // the session is invalid.
  EXPECT_EQ(decode_read(hex(kServiceFault), 7).error().text(), "BadSessionIdInvalid: service fault");
  EXPECT_EQ(decode_read(hex(kWriteResponse), 7).error().text(),
            "BadUnknownResponse: unexpected response type i=676 (expected i=634)");
  // The frame answers handle 7. Asking for 8 must fail even though the frame is otherwise well
  // formed, or one request could take another's values.
  EXPECT_EQ(decode_read(hex(kReadResponse), 8).error().text(),
            "BadUnknownResponse: response answers request handle 7, expected 8");

  auto endpoints = decode_get_endpoints(hex(kGetEndpointsResponse), 7);
  ASSERT_TRUE(endpoints) << endpoints.error().text();
  ASSERT_EQ(endpoints->size(), 1U);
  const Endpoint& e = endpoints->front();
  EXPECT_EQ(e.url, "opc.tcp://plant-host:4840/UA");
  EXPECT_EQ(e.security_mode, 1U);
  EXPECT_EQ(e.security_policy_uri, kPolicyNone);
  EXPECT_EQ(to_hex(e.server_certificate), "30 82 01");
  ASSERT_EQ(e.user_tokens.size(), 2U);
  EXPECT_EQ(e.user_tokens[0].policy_id, "anonymous");
  EXPECT_EQ(e.user_tokens[1].type, UserTokenType::user_name);
  // A user token may name a security policy of its own. Here the endpoint's policy is None while
  // the user-name token asks for Basic256Sha256, so the policy for the password has to come from
  // the token and not from the endpoint.
  EXPECT_EQ(e.user_tokens[1].security_policy_uri, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
}

// A write is delivered only as far as the server answers for each item: a response with fewer (or
// more) status codes than items written, an empty or null result array included, fails the write.
TEST(OpcUaFrames, WriteResponsesMustAnswerEveryItem) {
  const Bytes full = hex(kWriteResponse);
  const Bytes head(full.begin(), full.begin() + 28);  // type id and response header
  // Builds a write response from the real header, the given result array (its four-byte count
  // first, then the codes) and an empty diagnostics array, so that the count is the only thing
  // that can be wrong.
  auto with_results = [&](std::string_view results) {
    Bytes body = head;
    for (const std::uint8_t b : hex(results)) body.push_back(b);
    for (const std::uint8_t b : hex("00 00 00 00")) body.push_back(b);  // no diagnostics
    return body;
  };
  struct Case {
    Bytes body;
    std::size_t items;
    std::string error;
  };
  // A length of ff ff ff ff is -1, the null array, and counts as 0 codes just like an empty one.
  // The full frame has 2 codes, so it is refused for 3 items and for 1 item alike.
  const Case cases[] = {
      {with_results("00 00 00 00"), 1, "BadUnknownResponse: write response carries 0 status code(s) for 1 item(s)"},
      {with_results("ff ff ff ff"), 1, "BadUnknownResponse: write response carries 0 status code(s) for 1 item(s)"},
      {full, 3, "BadUnknownResponse: write response carries 2 status code(s) for 3 item(s)"},
      {full, 1, "BadUnknownResponse: write response carries 2 status code(s) for 1 item(s)"},
  };
  for (const Case& c : cases) {
    auto codes = decode_write(c.body, 7, c.items);
    ASSERT_FALSE(codes) << to_hex(c.body) << " for " << c.items;
    EXPECT_EQ(codes.error().text(), c.error);
  }
  // The counterpart of the refusals: one code with the value 0 for one item is accepted, which
  // shows that the hand-built bodies are well formed.
  EXPECT_TRUE(decode_write(with_results("01 00 00 00 00 00 00 00"), 7, 1));
}

// Every truncation of a real response fails to decode; none reads past the end or yields a value.
TEST(OpcUaFrames, TruncatedAndHostileResponsesFailCleanly) {
  const Bytes full = hex(kReadResponse);
  // The loop stops one byte short of the whole frame. Cuts behind the last value must fail as
  // well, so the decoder has to read the trailing diagnostics to their end before it returns
  // anything.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto values = decode_read(std::span(full.data(), n), 7);
    ASSERT_FALSE(values) << n;
    EXPECT_EQ(values.error().status, status::BadDecodingError) << n;
  }
  // After the 28-byte response header: a result count of 2^31-1 with nothing behind it allocates
  // nothing and fails.
  Bytes hostile(full.begin(), full.begin() + 28);
  for (const std::uint8_t b : hex("ff ff ff 7f")) hostile.push_back(b);
  EXPECT_EQ(decode_read(hostile, 7).error().text(),
            "BadDecodingError: read response: array length 2147483647 exceeds the message");
  // A Variant nested in Variants without end stops at the depth cap.
  Bytes nested(full.begin(), full.begin() + 28);
  for (const std::uint8_t b : hex("01 00 00 00 01")) nested.push_back(b);
  // 0x18 is built-in type 24, Variant itself, without the array flag, so each byte opens one more
  // level. If the decoder recursed without a cap, the message would decide how deep the stack
  // grows.
  for (int i = 0; i < 5000; ++i) nested.push_back(0x18);
  EXPECT_EQ(decode_read(nested, 7).error().text(), "BadDecodingError: read response: Variant nested too deeply");
  // An unknown built-in type.
  Bytes unknown(full.begin(), full.begin() + 28);
  // The low six bits of the Variant byte hold the type and the upper two are array flags. 3F sets
  // all six type bits and neither flag, which gives type 63.
  for (const std::uint8_t b : hex("01 00 00 00 01 3F")) unknown.push_back(b);
  EXPECT_EQ(decode_read(unknown, 7).error().text(), "BadDecodingError: read response: unknown Variant type 63");
}

TEST(OpcUaTransport, ChunksSplitAtTheServerBufferAndReassembleWithCaps) {
  Bytes body(20000);
  // The pattern repeats only every 256 bytes, and a full chunk's payload is not a multiple of
  // that, so chunks joined in the wrong order would not compare equal.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  std::uint32_t sequence = 51;
  // Each chunk spends 24 of its 8192 bytes on headers, which leaves 8168 for the body. 20000 bytes
  // thus split into 8168, 8168 and 3664. The last argument is the server's chunk limit, and 0
  // means no limit.
  auto framed = frame_message("MSG", 9, 4, sequence, 33, body, 8192, 0);
  ASSERT_TRUE(framed);
  // frame_message advances the caller's counter by one per chunk, 51 + 3 = 54, so the next message
  // continues the numbering without a gap.
  EXPECT_EQ(sequence, 54U);
  // Walk the chunks as a server would and put them together again.
  Assembler assembler(1 << 20, 16);
  std::size_t at = 0;
  std::string kinds;
  std::optional<Assembler::Message> done;
  while (at < framed->size()) {
    auto header = decode_chunk_header(std::span<const std::uint8_t, kHeaderSize>(framed->data() + at, kHeaderSize));
    ASSERT_TRUE(header);
    EXPECT_LE(header->size, 8192U);
    kinds += header->chunk;
    // The size in the header counts the header itself, so the body is kHeaderSize bytes shorter,
    // while the step to the next chunk below uses the full size.
    auto chunk = decode_chunk_body("MSG", std::span(framed->data() + at + kHeaderSize, header->size - kHeaderSize));
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->channel_id, 9U);
    EXPECT_EQ(chunk->token_id, 4U);
    auto message = assembler.add(header->chunk, *chunk, true);
    ASSERT_TRUE(message);
    // add returns a result around an optional: an error ends the stream, an empty optional means
    // that more chunks must follow, and a filled one is the finished message.
    if (*message) done = std::move(**message);
    at += header->size;
  }
  EXPECT_EQ(kinds, "CCF");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->request_id, 33U);
  EXPECT_EQ(done->body.value(), body);
  EXPECT_EQ(frame_message("MSG", 9, 4, sequence, 34, body, 8192, 2).error().text(),
            "BadEncodingLimitsExceeded: request needs 3 chunks, the server takes 2");

  // References to deque elements stay valid when more are appended, so a payload keeps its place
  // while later chunks are built. The deque has to outlive the chunks made from it.
  std::deque<Bytes> payloads;
  auto chunk = [&payloads](std::uint32_t sequence, std::uint32_t request, std::size_t size) {
    const Bytes& payload = payloads.emplace_back(size, 0xAB);
    return ChunkBody{1, 1, sequence, request, payload};
  };
  struct Case {
    std::string name;
    std::vector<std::pair<char, ChunkBody>> chunks;
    std::string error;
  };
  // The assemblers below take at most 100 bytes and 2 chunks. The second case fails at 60 + 50 =
  // 110 bytes although its chunk count is allowed. In the third, the chunk after the gap belongs
  // to another request, which shows that sequence numbers run across the whole stream and not per
  // request.
  const std::vector<Case> cases = {
      {"too many chunks", {{'C', chunk(1, 5, 10)}, {'C', chunk(2, 5, 10)}, {'C', chunk(3, 5, 10)}},
       "BadTcpMessageTooLarge: response of more than 2 chunks"},
      {"too large", {{'C', chunk(1, 5, 60)}, {'F', chunk(2, 5, 50)}}, "BadTcpMessageTooLarge: response larger than 100 bytes"},
      {"sequence gap", {{'F', chunk(1, 5, 10)}, {'F', chunk(3, 6, 10)}},
       "BadSequenceNumberInvalid: sequence number 3 after 1"},
  };
  for (const Case& c : cases) {
    Assembler small(100, 2);
    // The text stays empty if every chunk is accepted, so a limit that is not enforced shows up as
    // a mismatch with the expected error.
    std::string error;
    for (const auto& [kind, body] : c.chunks) {
      auto added = small.add(kind, body, true);
      if (!added) {
        error = added.error().text();
        break;
      }
    }
    EXPECT_EQ(error, c.error) << c.name;
  }
  // An aborted message fails its request only; the stream goes on.
  Assembler aborting(100, 2);
  ASSERT_TRUE(aborting.add('C', chunk(1, 5, 10), true));
  const Bytes abort_body = hex("00 00 0A 80 04 00 00 00 62 75 73 79");
  // The abort chunk carries a status code and a reason text. add itself succeeds and hands on a
  // message whose body is the error, so the caller can fail request 5 and keep the connection.
  auto aborted = aborting.add('A', ChunkBody{1, 1, 2, 5, abort_body}, true);
  ASSERT_TRUE(aborted && *aborted);
  EXPECT_EQ((*aborted)->body.error().text(), "BadTimeout: server error: busy");
  // Sequence number 3 is accepted here only because the abort chunk used up number 2.
  EXPECT_TRUE(aborting.add('F', chunk(3, 6, 10), true));

  // The span points into a temporary that lives until the end of the full expression, so the error
  // text has to be taken within the same statement.
  EXPECT_EQ(decode_chunk_header(std::span<const std::uint8_t, kHeaderSize>(hex("4D 53 47 58 20 00 00 00").data(), kHeaderSize))
                .error().text(),
            "BadTcpMessageTypeInvalid: unknown message type 4D 53 47 58");
  // The text announces 0C, that is 12 bytes, but only 11 follow. Offset 8 is where the text
  // starts, behind the four-byte status and the four-byte length. A malformed error message is
  // reported as a decoding error and not under the status it carries.
  EXPECT_EQ(decode_error(hex("00 00 80 80 0C 00 00 00 74 6F 6F 20 6D 61 6E 79 20 2E 2E")).text(),
            "BadDecodingError: error message: message ends 1 bytes early at offset 8");
  // One buffer below the minimum is enough for a refusal: 4096 is too small although 65536 is not.
  EXPECT_EQ(decode_ack(hex("00 00 00 00 00 10 00 00 00 00 01 00 00 00 00 01 00 00 00 00")).error().text(),
            "BadTcpMessageTypeInvalid: acknowledge announces buffers of 4096 and 65536 bytes (at least 8192)");
}

// A server that starts response after response and never finishes one (intermediate chunks under
// ever new request ids) must not make the client hold them all: a chunk for a request id nobody
// awaits is refused, and the messages in progress are capped in number and in bytes together.
TEST(OpcUaTransport, PartialMessagesAreBoundedAndOnlyForAwaitedRequests) {
  std::deque<Bytes> payloads;
  auto chunk = [&payloads](std::uint32_t sequence, std::uint32_t request, std::size_t size) {
    const Bytes& payload = payloads.emplace_back(size, 0xAB);
    return ChunkBody{1, 1, sequence, request, payload};
  };
  // Request ids nobody awaits: the first intermediate chunk is refused; a final one is handed on
  // (the client drops it), as a late answer to a request given up is.
  Assembler stray(1 << 20, 512);
  auto refused = stray.add('C', chunk(1, 7, 5000), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "BadUnknownResponse: chunk of a response to request 7, which no request awaits");
  EXPECT_EQ(stray.buffered(), 0U);
  Assembler late(1 << 20, 512);
  auto handed_on = late.add('F', chunk(1, 7, 10), false);
  ASSERT_TRUE(handed_on && *handed_on);
  EXPECT_EQ((*handed_on)->request_id, 7U);

  // Awaited ids, each left unfinished: the cap on messages in progress ends the stream long before
  // 3,000 of them are held.
  Assembler many(16 << 20, 512);
  std::string error;
  std::uint32_t accepted = 0;
  // The id doubles as the sequence number, so the numbering has no gaps and cannot be the cause of
  // the refusal.
  for (std::uint32_t id = 1; id <= 3000 && error.empty(); ++id) {
    auto added = many.add('C', chunk(id, id, 8000), true);
    if (added) ++accepted;
    else error = added.error().text();
  }
  EXPECT_EQ(accepted, Assembler::kMaxPartialMessages);
  EXPECT_EQ(error, "BadTcpMessageTooLarge: more than 16 responses in progress");
  EXPECT_LE(many.buffered(), Assembler::kMaxPartialMessages * 8000);

  // Messages in progress together stay within the message cap; a finished message frees its share.
  Assembler bytes(100, 512);
  ASSERT_TRUE(bytes.add('C', chunk(1, 1, 60), true));
  ASSERT_TRUE(bytes.add('F', chunk(2, 1, 10), true));
  EXPECT_EQ(bytes.buffered(), 0U);
  // This chunk fits only because request 1 gave its bytes back when it finished: 60 + 10 + 60
  // would be over 100.
  ASSERT_TRUE(bytes.add('C', chunk(3, 2, 60), true));
  EXPECT_EQ(bytes.buffered(), 60U);
  // Each message alone is below 100 bytes, but requests 2 and 3 together would hold 120, so the
  // cap has to count the sum.
  auto over = bytes.add('C', chunk(4, 3, 60), true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "BadTcpMessageTooLarge: responses in progress hold more than 100 bytes");
}

TEST(OpcUaTransport, EndpointUrls) {
  // A missing port becomes 4840, a path is ignored and the brackets around an IPv6 host are
  // removed. A colon with nothing behind it is an error and does not fall back to the default
  // port, and 70000 is above the largest port, 65535.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"opc.tcp://10.0.0.5:4841", "10.0.0.5 4841"},
      {"opc.tcp://plc", "plc 4840"},
      {"opc.tcp://plc/UA/Server", "plc 4840"},
      {"opc.tcp://[::1]:4845/x", "::1 4845"},
      {"opc.tcp://[::1]", "::1 4840"},
      {"opc.tcp://plc:", "BadTcpEndpointUrlInvalid: opc.tcp://plc: has an invalid port"},
      {"opc.tcp://plc:70000", "BadTcpEndpointUrlInvalid: opc.tcp://plc:70000 has an invalid port"},
      {"opc.tcp://:4840", "BadTcpEndpointUrlInvalid: opc.tcp://:4840 names no host"},
      {"opc.tcp://[::1", "BadTcpEndpointUrlInvalid: opc.tcp://[::1 has an unclosed ["},
  };
  for (const auto& [url, expected] : cases) {
    auto hp = parse_endpoint_url(url);
    EXPECT_EQ(hp ? hp->host + " " + std::to_string(hp->port) : hp.error().text(), expected) << url;
  }
}

TEST(OpcUaAddress, NodeAddressGrammar) {
  // The namespace defaults to 0, a later i= replaces an earlier one, and a leading plus sign is
  // allowed. Blanks are dropped around a segment and behind its equals sign, but not before it, so
  // "ns = 3" is unrecognized. Keys are case-sensitive. A trailing semicolon makes an empty
  // segment, which is refused. An s= segment is refused even next to a valid i=.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ns=2;i=1001", "2 1001"},
      {"i=85", "0 85"},
      {"ns=+2;i=+7", "2 7"},
      {"ns=3; i=17", "3 17"},
      {"ns= 3;i= 17", "3 17"},
      {"  ns=65535;i=4294967295 ", "65535 4294967295"},
      {"i=1;i=2", "0 2"},
      {"ns = 3;i = 17", "opc ua: unrecognized node id segment ns = 3 in ns = 3;i = 17"},
      {"ns=2;i=5;", "opc ua: unrecognized node id segment  in ns=2;i=5;"},
      {"NS=2;i=5", "opc ua: unrecognized node id segment NS=2 in NS=2;i=5"},
      {"ns=65536;i=1", "opc ua: invalid namespace index in ns=65536;i=1"},
      {"ns=;i=1", "opc ua: invalid namespace index in ns=;i=1"},
      {"ns=-1;i=1", "opc ua: invalid namespace index in ns=-1;i=1"},
      {"ns=1;i=4294967296", "opc ua: invalid numeric node id in ns=1;i=4294967296"},
      {"i=0x10", "opc ua: invalid numeric node id in i=0x10"},
      {"ns=1;s=Temp", "opc ua: string node id Temp is not supported for V1 polling (use ns=<u16>;i=<u32>)"},
      {"ns=1;i=5;s=x", "opc ua: string node id x is not supported for V1 polling (use ns=<u16>;i=<u32>)"},
      {"ns=1", "opc ua: node address ns=1 missing numeric id (i=)"},
      {" \t ", "opc ua: empty node address"},
  };
  for (const auto& [text, expected] : cases) {
    auto a = parse_node_address(text);
    std::string got;
    if (a) {
      EXPECT_EQ(a->db, kNodeDb);
      EXPECT_FALSE(a->bit);
      // A node address borrows the fields of a general point address: area holds the namespace
      // index and start the numeric id. The cast prints area as a number and not as a character.
      got = std::to_string(static_cast<std::uint32_t>(a->area.value())) + " " + std::to_string(a->start);
    } else {
      EXPECT_EQ(a.error().kind(), ErrorKind::ProtocolError);
      got = a.error().message();
    }
    EXPECT_EQ(got, expected) << "address: " << text;
  }

  PointAddress ok = *parse_node_address("ns=4;i=9");
  EXPECT_EQ(node_id_of_point(ReadPoint{ok, 1}).value(), numeric(4, 9));
  EXPECT_EQ(node_id_of_point(ReadPoint{ok, 2}).error().message(),
            "opc ua read count must be 1 (one Value attribute per node), got 2");
  PointAddress wide = ok;
  // area is wide enough for values above 65535, which the parser refuses but a point built by hand
  // can hold. The conversion has to check the range again, or 70000 cut to 16 bits would address
  // namespace 4464.
  wide.area = static_cast<char32_t>(70000);
  EXPECT_EQ(node_id_of_point(ReadPoint{wide, 1}).error().message(), "opc ua namespace index 70000 exceeds u16");
  PointAddress reg;
  // As a number '4' is 52, a valid namespace index, so a range check alone would let this
  // register-style address through as a node.
  reg.area = U'4';
  reg.start = 1;
  EXPECT_EQ(node_id_of_point(ReadPoint{reg, 1}).error().message(),
            "opc ua point address must use ns(start) form only, got PointAddress { db: 0, area: Some('4'), "
            "start: 1, bit: false, bit_index: 0, tag: None }");
}

TEST(OpcUaAddress, ByteMappingBothWays) {
  struct Case {
    BuiltinType type;
    std::string bytes;
    std::string text;
  };
  // The bytes are big-endian and the type decides their meaning: FF FF FF 85 is -123 as Int32 and
  // 4294967173 as UInt32. Each row is checked in both directions, so the two conversions must be
  // exact inverses.
  const std::vector<Case> cases = {
      {BuiltinType::Boolean, "01", "Boolean(true)"},  {BuiltinType::SByte, "FE", "SByte(-2)"},
      {BuiltinType::Byte, "FE", "Byte(254)"},         {BuiltinType::Int16, "FF FE", "Int16(-2)"},
      {BuiltinType::UInt16, "01 2C", "UInt16(300)"},  {BuiltinType::Int32, "FF FF FF 85", "Int32(-123)"},
      {BuiltinType::UInt32, "FF FF FF 85", "UInt32(4294967173)"},
      {BuiltinType::Float, "3F C0 00 00", "Float(1.5)"},
      {BuiltinType::Int64, "80 00 00 00 00 00 00 00", "Int64(-9223372036854775808)"},
      {BuiltinType::UInt64, "FF FF FF FF FF FF FF FF", "UInt64(18446744073709551615)"},
      {BuiltinType::Double, "3F F0 00 00 00 00 00 00", "Double(1)"},
  };
  for (const Case& c : cases) {
    auto v = scalar_from_bytes(c.type, hex(c.bytes));
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(variant_text(*v), c.text);
    EXPECT_EQ(to_hex(value_bytes(*v).value()), c.bytes) << c.text;
  }
  // Boolean does not treat every nonzero byte as true, a UInt16 takes exactly its own width and no
  // longer input, and String has no byte mapping.
  EXPECT_FALSE(scalar_from_bytes(BuiltinType::Boolean, hex("02")));
  EXPECT_FALSE(scalar_from_bytes(BuiltinType::UInt16, hex("00 01 02 03")));
  EXPECT_FALSE(scalar_from_bytes(BuiltinType::String, hex("00")));
  Variant array = Variant::scalar(BuiltinType::Int32, 1);
  // Only the flag changes and the stored value stays the same, so value_bytes must look at the
  // flag and not just at the element type.
  array.is_array = true;
  EXPECT_FALSE(value_bytes(array));
  EXPECT_FALSE(value_bytes(Variant{}));
  EXPECT_EQ(variant_text(Variant{}), "Empty");
}

TEST(OpcUaAddress, StatusTexts) {
  // The upper 16 bits select the name, and a code without a known name is printed in hex with the
  // lower bits cleared. The flags follow: in 0x80ABC100 the lower half C100 is 8000 for
  // StructureChanged, 4000 for SemanticsChanged and 0100 for LimitLow. In 0x00000480 only the 0080
  // part gives a text, Overflow, and 0400 adds none.
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0x00000000, "Good"},
      {0x40920000, "UncertainInitialValue"},
      {0x80340000, "BadNodeIdUnknown"},
      {0x80560000, "BadTooManySessions"},
      {0x00000480, "Good#Overflow"},
      {0x40000300, "Uncertain#LimitConstant"},
      {0x80AB0000, "0x80AB0000"},
      {0x80ABC100, "0x80AB0000#StructureChanged#SemanticsChanged#LimitLow"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text) << code;
  // The top two bits hold the severity, and a code is good only when both are clear. 0x3FFFFFFF is
  // the largest such code, and the next one, 0x40000000, is already uncertain.
  EXPECT_TRUE(is_good(0x3FFFFFFF));
  EXPECT_FALSE(is_good(0x40000000));
}

}  // namespace
}  // namespace brenvo::driver::opcua
