// OPC UA transport framing and the service messages of the client, as pure functions over bytes.
#include "daemon/driver/opcua/messages.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace brenvo::driver::opcua {

namespace {

// Writes `v` low byte first over four bytes that must already exist in `out`, since indexing does
// not grow the buffer. The value 0x00002010 at offset 4 puts 10 20 00 00 into bytes 4 to 7.
void put_u32_at(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Starts a chunk with a size of zero, because the length is known only after the rest is written.
// The caller must overwrite it with put_u32_at, four bytes past the start of this header.
void put_header(Writer& w, std::string_view type, char chunk) {
  for (const char c : type) w.u8(static_cast<std::uint8_t>(c));
  w.u8(static_cast<std::uint8_t>(chunk));
  w.u32(0);  // size, patched once known
}

// The message and token types in type_id are numeric ids in namespace 0, so an encoding is named
// by its number alone.
NodeId numeric(std::uint32_t id) { return NodeId{.ns = 0, .kind = NodeId::Kind::numeric, .numeric = id, .text = {}}; }

// Writes what precedes the fields of every service request: the type id of the encoding, then the
// request header. The order is fixed by the wire format. A caller appends its own fields right
// after this, and `head.handle` is the value the matching decoder later expects back.
void request_header(Writer& w, std::uint32_t type, const RequestHead& head) {
  w.node_id(numeric(type));
  w.node_id(head.authentication_token);
  w.i64(now_ticks());
  w.u32(head.handle);
  w.u32(0);               // return no diagnostics
  w.string("");  // audit entry id
  w.u32(head.timeout_hint_ms);
  w.null_extension_object();
}

// Reads the type id and the response header; checks that it answers `handle`, and turns a
// ServiceFault or a Bad service result into its failure.
Outcome<ResponseHead> response_header(Reader& r, std::uint32_t expected_type, std::uint32_t handle) {
  // All fields are read before the first check, so a truncated header is reported once, as a
  // decoding error, before a half-read value can be mistaken for a wrong handle or type.
  const NodeId type = r.node_id();
  ResponseHead head;
  (void)r.i64();  // timestamp
  head.handle = r.u32();
  head.service_result = r.u32();
  r.skip_diagnostic_info();
  const std::size_t strings = r.array_length(4);
  // The string table is read and dropped only to move the reader to the next field. Testing ok()
  // in the loop stops it at the first failed read instead of running through the announced count.
  for (std::size_t i = 0; i < strings && r.ok(); ++i) (void)r.string();
  (void)r.skip_extension_object();
  if (!r.ok()) return failure(status::BadDecodingError, "response header: " + r.error());
  if (type.ns != 0 || type.kind != NodeId::Kind::numeric) {
    return failure(status::BadUnknownResponse, "unexpected response type " + node_id_text(type));
  }
  head.type = type.numeric;
  // The handle is compared before the result is looked at, so a fault meant for another request is
  // not reported as the outcome of this one.
  if (head.handle != handle) {
    return failure(status::BadUnknownResponse,
                   fmt::format("response answers request handle {}, expected {}", head.handle, handle));
  }
  // This must come before the comparison with `expected_type`: a fault has its own type id and
  // would otherwise be reported as an unexpected type, losing the server's status. A fault that
  // carries the result 0 still has to fail, so it gets BadUnexpectedError.
  if (head.type == type_id::ServiceFault) {
    return std::unexpected(Failure{head.service_result != 0 ? head.service_result : status::BadUnexpectedError,
                                   "service fault", false, true});
  }
  if (head.type != expected_type) {
    return failure(status::BadUnknownResponse,
                   fmt::format("unexpected response type i={} (expected i={})", head.type, expected_type));
  }
  if (!is_good(head.service_result)) {
    // The two flags are `sent` = false and `answered` = true: the server did answer, and the
    // status is its own.
    return std::unexpected(Failure{head.service_result, "request refused by the server", false, true});
  }
  return head;
}

// Closes a decoder: the fields are read without individual checks, and one look at the reader here
// decides whether they count. Bytes left over after the last field are not an error.
Outcome<> finished(const Reader& r, std::string_view what) {
  if (!r.ok()) return failure(status::BadDecodingError, fmt::format("{}: {}", what, r.error()));
  return {};
}

// Consumes the description without keeping anything. Every field must still be read in order,
// since the ones after it can be found only by walking over their variable lengths.
void skip_application_description(Reader& r) {
  (void)r.string();  // application uri
  (void)r.string();  // product uri
  r.skip_localized_text();
  (void)r.u32();     // application type
  (void)r.string();  // gateway server uri
  (void)r.string();  // discovery profile uri
  const std::size_t urls = r.array_length(4);
  for (std::size_t i = 0; i < urls && r.ok(); ++i) (void)r.string();
}

// Reads one endpoint in wire order, for the endpoint list as well as for the copy inside the
// create session response. Null strings and byte strings become empty ones. The result has no
// meaning until the caller has checked the reader, because a failed read also yields empty values.
Endpoint endpoint_description(Reader& r) {
  Endpoint e;
  e.url = r.string().value_or("");
  skip_application_description(r);
  e.server_certificate = r.bytes().value_or(Bytes{});
  e.security_mode = r.u32();
  e.security_policy_uri = r.string().value_or("");
  const std::size_t tokens = r.array_length(4);
  for (std::size_t i = 0; i < tokens && r.ok(); ++i) {
    UserTokenPolicy p;
    p.policy_id = r.string().value_or("");
    // The enum has a fixed 32-bit underlying type, so a number outside the four named kinds is
    // kept as it is; code that switches on it needs a default.
    p.type = static_cast<UserTokenType>(r.u32());
    (void)r.string();  // issued token type
    (void)r.string();  // issuer endpoint url
    p.security_policy_uri = r.string().value_or("");
    e.user_tokens.push_back(std::move(p));
  }
  (void)r.string();  // transport profile uri
  (void)r.u8();      // security level
  return e;
}

void skip_signature(Reader& r) {
  (void)r.string();
  (void)r.bytes();
}

// A signature is an algorithm name followed by the signature bytes. Both are null here because the
// channel uses policy None, yet they still have to take their place in the message.
void null_signature(Writer& w) {
  w.string(std::nullopt);
  w.bytes(std::nullopt);
}

}  // namespace

// ---- transport --------------------------------------------------------------------------------

Bytes encode_hello(const TransportLimits& ours, std::string_view endpoint_url) {
  Bytes out;
  Writer w(out);
  put_header(w, "HEL", 'F');
  w.u32(0);  // protocol version
  w.u32(ours.receive_buffer);
  w.u32(ours.send_buffer);
  w.u32(ours.max_message);
  w.u32(ours.max_chunks);
  w.string(endpoint_url);
  // The size covers the whole message including its header, so it is patched after the URL, the
  // last and variable-length field, has been written.
  put_u32_at(out, 4, static_cast<std::uint32_t>(out.size()));
  return out;
}

// Reads the limits in the order encode_hello writes its own. The buffer sizes are checked only
// after finished() has passed, so a short body is reported as a decoding error and not as a buffer
// that is too small.
Outcome<TransportLimits> decode_ack(std::span<const std::uint8_t> body) {
  Reader r(body);
  (void)r.u32();  // protocol version
  TransportLimits limits;
  limits.receive_buffer = r.u32();
  limits.send_buffer = r.u32();
  limits.max_message = r.u32();
  limits.max_chunks = r.u32();
  if (auto done = finished(r, "acknowledge"); !done) return std::unexpected(done.error());
  // 8192 is still accepted and 8191 is refused. The message and chunk limits pass through
  // unchecked, as 0 may stand there for no limit.
  if (limits.receive_buffer < kMinBufferSize || limits.send_buffer < kMinBufferSize) {
    return failure(status::BadTcpMessageTypeInvalid,
                   fmt::format("acknowledge announces buffers of {} and {} bytes (at least {})",
                               limits.receive_buffer, limits.send_buffer, kMinBufferSize));
  }
  return limits;
}

// Also used by the Assembler, as the body of an 'A' chunk has the same layout of status and
// reason. The result is a failure in every case: an unreadable body gives BadDecodingError, and a
// code of 0 is replaced so that the failure does not carry a good status.
Failure decode_error(std::span<const std::uint8_t> body) {
  Reader r(body);
  const std::uint32_t code = r.u32();
  const std::string reason = r.string().value_or("");
  if (!r.ok()) return Failure{status::BadDecodingError, "error message: " + r.error()};
  return Failure{code != 0 ? code : status::BadUnexpectedError,
                 reason.empty() ? "server error" : "server error: " + reason};
}

Outcome<ChunkHeader> decode_chunk_header(std::span<const std::uint8_t, kHeaderSize> head) {
  static constexpr std::string_view kTypes[] = {"HEL", "ACK", "ERR", "MSG", "OPN", "CLO"};
  ChunkHeader h;
  const std::string_view type(reinterpret_cast<const char*>(head.data()), 3);
  for (const std::string_view known : kTypes) {
    // Takes the view of the constant, not the equal one built over `head`, so `h.type` stays valid
    // after the receive buffer is reused.
    if (known == type) h.type = known;
  }
  h.chunk = static_cast<char>(head[3]);
  // Assembles the size from little-endian bytes: 38 00 00 00 gives 56. The casts come before the
  // shifts because a byte would otherwise be promoted to a signed int and shifted into its sign
  // bit.
  h.size = static_cast<std::uint32_t>(head[4]) | static_cast<std::uint32_t>(head[5]) << 8 |
           static_cast<std::uint32_t>(head[6]) << 16 | static_cast<std::uint32_t>(head[7]) << 24;
  if (h.type.empty() || (h.chunk != 'F' && h.chunk != 'C' && h.chunk != 'A')) {
    return failure(status::BadTcpMessageTypeInvalid,
                   fmt::format("unknown message type {:02X} {:02X} {:02X} {:02X}", head[0], head[1],
                               head[2], head[3]));
  }
  // The size counts the header itself, so a smaller value is impossible, and a caller subtracting
  // the header to get the payload length would wrap around.
  if (h.size < kHeaderSize) {
    return failure(status::BadTcpMessageTypeInvalid, fmt::format("message size {} too small", h.size));
  }
  return h;
}

// Splits a payload, the bytes after the 8-byte header, into its channel, sequence and body parts.
// OPN carries a policy and two byte strings where every other type carries a token id. The
// returned body is a view into `payload` and is valid only as long as those bytes are.
Outcome<ChunkBody> decode_chunk_body(std::string_view type, std::span<const std::uint8_t> payload) {
  Reader r(payload);
  ChunkBody c;
  c.channel_id = r.u32();
  if (type == "OPN") {
    const auto policy = r.string();
    (void)r.bytes();  // sender certificate
    (void)r.bytes();  // receiver thumbprint
    // Tested only while the reader is good, so a truncated header falls through to the decoding
    // error below. A null policy counts as a mismatch too.
    if (r.ok() && policy.value_or("") != kPolicyNone) {
      return failure(status::BadSecurityPolicyRejected,
                     "secure channel answered with policy " + policy.value_or(""));
    }
  } else {
    c.token_id = r.u32();
  }
  c.sequence = r.u32();
  c.request_id = r.u32();
  if (auto done = finished(r, "chunk header"); !done) return std::unexpected(done.error());
  // Whatever follows the headers is body. The start has to come from the reader, since the length
  // of an OPN header depends on its strings.
  c.body = payload.subspan(r.position());
  return c;
}

Outcome<Bytes> frame_message(std::string_view type, std::uint32_t channel_id, std::uint32_t token_id,
                             std::uint32_t& sequence, std::uint32_t request_id,
                             std::span<const std::uint8_t> body, std::uint32_t max_chunk,
                             std::uint32_t max_chunks) {
  // Body bytes that fit in one chunk. Raising a smaller limit to 8192 keeps the subtraction of the
  // 24 header bytes from wrapping; with 8192 the room is 8168.
  const std::size_t room = std::max<std::size_t>(max_chunk, kMinBufferSize) - kSymmetricHeaderSize;
  // Rounds up, with at least one chunk so that an empty body still yields a final chunk. A body of
  // 20000 bytes with a room of 8168 gives 28167 / 8168 = 3 chunks, holding 8168, 8168 and 3664
  // bytes.
  const std::size_t chunks = std::max<std::size_t>(1, (body.size() + room - 1) / room);
  // Checked before anything is framed, so a refused request leaves `sequence` untouched and the
  // next message continues without a gap.
  if (max_chunks != 0 && chunks > max_chunks) {
    return failure(status::BadEncodingLimitsExceeded,
                   fmt::format("request needs {} chunks, the server takes {}", chunks, max_chunks));
  }
  Bytes out;
  out.reserve(body.size() + chunks * kSymmetricHeaderSize);
  Writer w(out);
  for (std::size_t i = 0; i < chunks; ++i) {
    // All chunks go into one buffer, so each size has to be patched relative to the start of its
    // own chunk.
    const std::size_t start = out.size();
    const std::span<const std::uint8_t> piece =
        body.subspan(i * room, std::min(room, body.size() - i * room));
    put_header(w, type, i + 1 == chunks ? 'F' : 'C');
    w.u32(channel_id);
    w.u32(token_id);
    // Every chunk takes a new sequence number while the request id stays the same; the receiver
    // joins the chunks by that id.
    w.u32(sequence++);
    w.u32(request_id);
    out.insert(out.end(), piece.begin(), piece.end());
    put_u32_at(out, start + 4, static_cast<std::uint32_t>(out.size() - start));
  }
  return out;
}

// Always builds a single final chunk, whatever the size of the body. `sequence` is advanced by
// reference as in frame_message, so passing the same counter to both keeps the numbering
// continuous across them.
Bytes frame_open(std::uint32_t channel_id, std::uint32_t& sequence, std::uint32_t request_id,
                 std::span<const std::uint8_t> body) {
  Bytes out;
  Writer w(out);
  put_header(w, "OPN", 'F');
  w.u32(channel_id);
  w.string(kPolicyNone);
  // Sender certificate and receiver thumbprint, in the order decode_chunk_body reads them. They
  // are null under policy None but must be present.
  w.bytes(std::nullopt);
  w.bytes(std::nullopt);
  w.u32(sequence++);
  w.u32(request_id);
  out.insert(out.end(), body.begin(), body.end());
  put_u32_at(out, 4, static_cast<std::uint32_t>(out.size()));
  return out;
}

// ---- requests ---------------------------------------------------------------------------------

Bytes encode_open_channel(const RequestHead& head, bool renew, std::uint32_t lifetime_ms) {
  Bytes out;
  Writer w(out);
  request_header(w, type_id::OpenSecureChannelRequest, head);
  w.u32(0);             // client protocol version
  w.u32(renew ? 1 : 0);  // issue or renew
  w.u32(1);             // message security mode None
  w.bytes(std::nullopt);  // no nonce without security
  w.u32(lifetime_ms);
  return out;
}

Bytes encode_close_channel(const RequestHead& head) {
  Bytes out;
  Writer w(out);
  request_header(w, type_id::CloseSecureChannelRequest, head);
  return out;
}

Bytes encode_get_endpoints(const RequestHead& head, std::string_view endpoint_url) {
  Bytes out;
  Writer w(out);
  request_header(w, type_id::GetEndpointsRequest, head);
  w.string(endpoint_url);
  w.empty_array();  // locale ids
  w.empty_array();  // profile uris
  return out;
}

// The fields up to the discovery URLs form the client's application description, laid out as
// skip_application_description reads one. The session fields follow, and their order is fixed as
// well.
Bytes encode_create_session(const RequestHead& head, const ClientDescription& client,
                            std::string_view endpoint_url, std::string_view session_name,
                            std::span<const std::uint8_t> client_nonce, double timeout_ms) {
  Bytes out;
  Writer w(out);
  request_header(w, type_id::CreateSessionRequest, head);
  w.string(client.application_uri);
  w.string(client.application_uri);  // product uri
  w.localized_text(client.application_name);
  w.u32(1);  // application type Client
  // Gateway server uri and discovery profile uri, which a client does not have.
  w.string(std::nullopt);
  w.string(std::nullopt);
  w.empty_array();  // discovery urls
  w.string(std::nullopt);  // server uri
  w.string(endpoint_url);
  w.string(session_name);
  w.bytes(client_nonce);
  w.bytes(std::nullopt);  // client certificate
  w.f64(timeout_ms);
  w.u32(0);  // max response message size: no limit beyond the transport's
  return out;
}

// The policy id goes into a buffer of its own first, because the extension object wraps a finished
// body together with its type id.
Bytes encode_anonymous_token(std::string_view policy_id) {
  Bytes body;
  Writer b(body);
  b.string(policy_id);
  Bytes out;
  Writer w(out);
  w.extension_object(type_id::AnonymousIdentityToken, body);
  return out;
}

// `secret` and `algorithm` are written as handed in, so any encryption of the password must be
// done before this call. Without an algorithm a null string is written, which is distinct from an
// empty one.
Bytes encode_user_name_token(std::string_view policy_id, std::string_view user,
                             std::span<const std::uint8_t> secret,
                             std::optional<std::string_view> algorithm) {
  Bytes body;
  Writer b(body);
  b.string(policy_id);
  b.string(user);
  b.bytes(secret);
  b.string(algorithm);
  Bytes out;
  Writer w(out);
  w.extension_object(type_id::UserNameIdentityToken, body);
  return out;
}

// Places the client signature first and the signature of the user token last, both null. The
// identity token must be the complete output of one of the token encoders above.
Bytes encode_activate_session(const RequestHead& head, std::span<const std::uint8_t> identity_token) {
  Bytes out;
  Writer w(out);
  request_header(w, type_id::ActivateSessionRequest, head);
  null_signature(w);
  w.empty_array();  // client software certificates
  w.empty_array();  // locale ids
  // Copied in raw because it is already an extension object. The writer appends to this same
  // buffer, so the order of the statements is the order on the wire.
  out.insert(out.end(), identity_token.begin(), identity_token.end());
  null_signature(w);
  return out;
}

Bytes encode_close_session(const RequestHead& head) {
  Bytes out;
  Writer w(out);
  request_header(w, type_id::CloseSessionRequest, head);
  w.boolean(true);  // delete subscriptions
  return out;
}

Bytes encode_read(const RequestHead& head, std::span<const ReadItem> items) {
  Bytes out;
  // A rough estimate to save reallocations; longer node ids simply make the buffer grow.
  out.reserve(64 + items.size() * 16);
  Writer w(out);
  request_header(w, type_id::ReadRequest, head);
  w.f64(0.0);  // max age: a fresh value
  w.u32(2);    // timestamps to return: both
  w.i32(static_cast<std::int32_t>(items.size()));
  for (const ReadItem& item : items) {
    w.node_id(item.node);
    w.u32(kAttributeValue);
    w.string(std::nullopt);  // index range
    // Data encoding: a null name asks for the server's default one.
    w.qualified_name(0, std::nullopt);
  }
  return out;
}

Bytes encode_write(const RequestHead& head, std::span<const WriteItem> items) {
  Bytes out;
  Writer w(out);
  request_header(w, type_id::WriteRequest, head);
  w.i32(static_cast<std::int32_t>(items.size()));
  // The order of the items matters: the response carries bare status codes, which can be matched
  // to the items only by position.
  for (const WriteItem& item : items) {
    w.node_id(item.node);
    w.u32(kAttributeValue);
    // No index range, so the value is written as a whole.
    w.string(std::nullopt);
    w.data_value(item.value);
  }
  return out;
}

// ---- responses --------------------------------------------------------------------------------

Outcome<SecurityToken> decode_open_channel(std::span<const std::uint8_t> body, std::uint32_t handle) {
  Reader r(body);
  auto head = response_header(r, type_id::OpenSecureChannelResponse, handle);
  if (!head) return std::unexpected(head.error());
  (void)r.u32();  // server protocol version
  SecurityToken token;
  token.channel_id = r.u32();
  token.token_id = r.u32();
  (void)r.i64();  // created at
  // The lifetime granted by the server, which may differ from the one requested; renewal has to be
  // timed by this one.
  token.lifetime_ms = r.u32();
  (void)r.bytes();  // server nonce
  if (auto done = finished(r, "open secure channel response"); !done) return std::unexpected(done.error());
  return token;
}

Outcome<std::vector<Endpoint>> decode_get_endpoints(std::span<const std::uint8_t> body,
                                                    std::uint32_t handle) {
  Reader r(body);
  auto head = response_header(r, type_id::GetEndpointsResponse, handle);
  if (!head) return std::unexpected(head.error());
  std::vector<Endpoint> endpoints;
  const std::size_t n = r.array_length(20);
  // An array cut short ends the loop with a half-read endpoint in the list. The check that follows
  // discards the whole list then.
  for (std::size_t i = 0; i < n && r.ok(); ++i) endpoints.push_back(endpoint_description(r));
  if (auto done = finished(r, "get endpoints response"); !done) return std::unexpected(done.error());
  return endpoints;
}

Outcome<CreatedSession> decode_create_session(std::span<const std::uint8_t> body,
                                              std::uint32_t handle) {
  Reader r(body);
  auto head = response_header(r, type_id::CreateSessionResponse, handle);
  if (!head) return std::unexpected(head.error());
  CreatedSession s;
  s.session_id = r.node_id();
  // Goes into the RequestHead of later requests; the session id is a separate value and does not
  // replace it.
  s.authentication_token = r.node_id();
  s.revised_timeout_ms = r.f64();
  s.server_nonce = r.bytes().value_or(Bytes{});
  s.server_certificate = r.bytes().value_or(Bytes{});
  const std::size_t endpoints = r.array_length(20);
  // From here on nothing is kept. The remaining fields are still read so that a truncated response
  // fails instead of passing as a created session.
  for (std::size_t i = 0; i < endpoints && r.ok(); ++i) (void)endpoint_description(r);
  const std::size_t certificates = r.array_length(8);
  for (std::size_t i = 0; i < certificates && r.ok(); ++i) {
    (void)r.bytes();
    (void)r.bytes();
  }
  skip_signature(r);
  (void)r.u32();  // max request message size
  if (auto done = finished(r, "create session response"); !done) return std::unexpected(done.error());
  return s;
}

Outcome<> decode_activate_session(std::span<const std::uint8_t> body, std::uint32_t handle) {
  Reader r(body);
  auto head = response_header(r, type_id::ActivateSessionResponse, handle);
  if (!head) return std::unexpected(head.error());
  (void)r.bytes();  // server nonce
  const std::size_t results = r.array_length(4);
  for (std::size_t i = 0; i < results && r.ok(); ++i) {
    const std::uint32_t code = r.u32();
    // The reader is asked first, so a code that could not be read is not taken for the server's
    // status; finished() reports it instead. The first bad result fails the whole activation.
    if (r.ok() && !is_good(code)) return failure(code, "activate session");
  }
  return finished(r, "activate session response");
}

Outcome<> decode_close_session(std::span<const std::uint8_t> body, std::uint32_t handle) {
  Reader r(body);
  auto head = response_header(r, type_id::CloseSessionResponse, handle);
  if (!head) return std::unexpected(head.error());
  return finished(r, "close session response");
}

// Returns the values in the order of the response. A bad status inside a single value does not
// fail the call, and the number of values is not compared with the request here, so a caller
// pairing them with its items has to compare the sizes.
Outcome<std::vector<DataValue>> decode_read(std::span<const std::uint8_t> body, std::uint32_t handle) {
  Reader r(body);
  auto head = response_header(r, type_id::ReadResponse, handle);
  if (!head) return std::unexpected(head.error());
  std::vector<DataValue> values;
  const std::size_t n = r.array_length(1);
  values.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) values.push_back(r.data_value());
  const std::size_t diagnostics = r.array_length(1);
  for (std::size_t i = 0; i < diagnostics && r.ok(); ++i) r.skip_diagnostic_info();
  if (auto done = finished(r, "read response"); !done) return std::unexpected(done.error());
  return values;
}

// Succeeds even when some codes are bad, since they concern single items and the caller has to
// look at each. Only the number of codes is enforced against `items`.
Outcome<std::vector<std::uint32_t>> decode_write(std::span<const std::uint8_t> body,
                                                 std::uint32_t handle, std::size_t items) {
  Reader r(body);
  auto head = response_header(r, type_id::WriteResponse, handle);
  if (!head) return std::unexpected(head.error());
  std::vector<std::uint32_t> codes;
  const std::size_t n = r.array_length(4);
  codes.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) codes.push_back(r.u32());
  const std::size_t diagnostics = r.array_length(1);
  for (std::size_t i = 0; i < diagnostics && r.ok(); ++i) r.skip_diagnostic_info();
  if (auto done = finished(r, "write response"); !done) return std::unexpected(done.error());
  if (codes.size() != items) {
    return failure(status::BadUnknownResponse,
                   fmt::format("write response carries {} status code(s) for {} item(s)", codes.size(), items));
  }
  return codes;
}

}  // namespace brenvo::driver::opcua

namespace brenvo::driver::opcua {

// Checks the sequence number, handles an abort, applies the caps and then appends. An error from
// this call concerns the connection, and state changed up to that point is not rolled back. An
// aborted message is a successful call whose Message holds a failure. An empty optional means that
// more chunks are needed.
Outcome<std::optional<Assembler::Message>> Assembler::add(char chunk_type, const ChunkBody& chunk, bool awaited) {
  // One counter runs over the chunks of all requests, so interleaved responses share it, and the
  // first chunk may carry any number. After 51 only 52 is accepted, except near the end of the
  // range, where the count may restart below 1024: after 4294966500 the number 1 is accepted.
  if (last_sequence_ && chunk.sequence != *last_sequence_ + 1 &&
      !(chunk.sequence < 1024 && *last_sequence_ > 0xFFFFFFFFU - 1024)) {
    return failure(status::BadSequenceNumberInvalid,
                   fmt::format("sequence number {} after {}", chunk.sequence, *last_sequence_));
  }
  last_sequence_ = chunk.sequence;
  auto it = std::find_if(partial_.begin(), partial_.end(),
                         [&](const auto& p) { return p.first == chunk.request_id; });
  if (chunk_type == 'A') {
    if (it != partial_.end()) {
      // The bytes must leave the total before the entry is erased, or `buffered_` would stay too
      // high and later messages would hit the limit early.
      buffered_ -= it->second.body.size();
      partial_.erase(it);
    }
    // An abort is passed on even if no chunk of that message was kept, so the waiting request
    // still learns its outcome.
    return Message{chunk.request_id, std::unexpected(decode_error(chunk.body))};
  }
  // A final chunk alone needs no buffer: one nobody awaits is handed on and dropped by the caller.
  if (it == partial_.end() && chunk_type == 'C') {
    // Tested just for the first chunk of a message. Once an entry exists, later chunks are added
    // to it even if the request has been given up meanwhile, until its final or abort chunk
    // removes it.
    if (!awaited) {
      return failure(status::BadUnknownResponse,
                     fmt::format("chunk of a response to request {}, which no request awaits", chunk.request_id));
    }
    // The sixteenth message is accepted and the seventeenth refused. A message made of a single
    // final chunk skips this test, as its entry is gone again before the call returns.
    if (partial_.size() >= kMaxPartialMessages) {
      return failure(status::BadTcpMessageTooLarge,
                     fmt::format("more than {} responses in progress", kMaxPartialMessages));
    }
  }
  if (it == partial_.end()) {
    partial_.emplace_back(chunk.request_id, Partial{});
    // Appending may move the vector's elements, so the iterator is taken anew, and the reference
    // `p` is formed only after that.
    it = std::prev(partial_.end());
  }
  Partial& p = it->second;
  // Counts the current chunk before comparing: with a limit of 512 the 512th passes and the 513th
  // fails.
  ++p.chunks;
  if (max_chunks_ != 0 && p.chunks > max_chunks_) {
    return failure(status::BadTcpMessageTooLarge,
                   fmt::format("response of more than {} chunks", max_chunks_));
  }
  if (max_message_ != 0 && p.body.size() + chunk.body.size() > max_message_) {
    return failure(status::BadTcpMessageTooLarge,
                   fmt::format("response larger than {} bytes", max_message_));
  }
  // `buffered_` already includes this message's earlier bytes. With a limit of 1000, one message
  // holding 600 and this one 300, a chunk of 200 passes the check above with 500 but fails here
  // with 1100.
  if (max_message_ != 0 && buffered_ + chunk.body.size() > max_message_) {
    return failure(status::BadTcpMessageTooLarge,
                   fmt::format("responses in progress hold more than {} bytes", max_message_));
  }
  p.body.insert(p.body.end(), chunk.body.begin(), chunk.body.end());
  buffered_ += chunk.body.size();
  if (chunk_type != 'F') return std::optional<Message>{};
  // Must precede the move, which takes the bytes out of `p.body` and with them its size. The erase
  // comes last because `p` refers into the entry.
  buffered_ -= p.body.size();
  Message done{chunk.request_id, std::move(p.body)};
  partial_.erase(it);
  return done;
}

Outcome<HostPort> parse_endpoint_url(std::string_view url) {
  constexpr std::string_view kPrefix = "opc.tcp://";
  if (!url.starts_with(kPrefix)) {
    return failure(status::BadTcpEndpointUrlInvalid, fmt::format("{} is not an opc.tcp URL", url));
  }
  std::string_view rest = url.substr(kPrefix.size());
  // Without a slash, find() returns npos and substr() keeps the whole rest.
  rest = rest.substr(0, rest.find('/'));
  HostPort out;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return failure(status::BadTcpEndpointUrlInvalid, fmt::format("{} has an unclosed [", url));
    }
    out.host = std::string(rest.substr(1, close - 1));
    // What remains after the bracket may be empty or start with a colon; anything else is refused.
    // The colons inside the brackets are behind us here, so they cannot be taken for the port
    // separator.
    rest = rest.substr(close + 1);
    if (rest.starts_with(':')) {
      port = rest.substr(1);
    } else if (!rest.empty()) {
      return failure(status::BadTcpEndpointUrlInvalid, fmt::format("{} has text after the host", url));
    }
  } else {
    const auto colon = rest.rfind(':');
    // Without a colon the count is npos, so the whole rest becomes the host and `port` stays
    // empty.
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (out.host.empty()) {
    return failure(status::BadTcpEndpointUrlInvalid, fmt::format("{} names no host", url));
  }
  if (!port.empty() || rest.ends_with(':')) {
    unsigned value = 0;
    for (const char c : port) {
      // The range is tested before multiplying, so `value` stays at or below 655359 and cannot
      // overflow however many digits follow. 70000 merely marks the port as invalid, being above
      // 65535.
      if (c < '0' || c > '9' || value > 65535) {
        value = 70000;
        break;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Still needed after the loop, as the last digit can push the value over the limit: "99999"
    // ends the loop normally with 99999. Port 0 is refused, while leading zeros are accepted.
    if (port.empty() || value == 0 || value > 65535) {
      return failure(status::BadTcpEndpointUrlInvalid, fmt::format("{} has an invalid port", url));
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

}  // namespace brenvo::driver::opcua
