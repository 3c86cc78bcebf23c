// OPC UA TCP transport messages (HEL, ACK, ERR, chunked OPN/MSG/CLO with security policy None) and
// the service requests and responses the client uses, as pure encoders and decoders.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/driver/opcua/binary.hpp"

namespace brenvo::driver::opcua {

// A failed client operation: the status code and the context text, shown as "Name: context".
struct Failure {
  std::uint32_t status = 0x80010000;  // BadUnexpectedError
  std::string context;
  // The request had been queued to the server when it failed without an answer that could be
  // read: the server may have carried it out.
  bool sent = false;
  // The status is the server's own answer to the request (a ServiceFault or a Bad service result),
  // which its driver's table reads.
  bool answered = false;
  std::string text() const { return status_text(status) + ": " + context; }
};

template <typename T = void>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> failure(std::uint32_t status, std::string context) {
  return std::unexpected(Failure{status, std::move(context)});
}

namespace status {
inline constexpr std::uint32_t BadUnexpectedError = 0x80010000;
inline constexpr std::uint32_t BadCommunicationError = 0x80050000;
inline constexpr std::uint32_t BadDecodingError = 0x80070000;
inline constexpr std::uint32_t BadEncodingLimitsExceeded = 0x80080000;
inline constexpr std::uint32_t BadUnknownResponse = 0x80090000;
inline constexpr std::uint32_t BadTimeout = 0x800A0000;
inline constexpr std::uint32_t BadSecurityPolicyRejected = 0x80550000;
inline constexpr std::uint32_t BadIdentityTokenInvalid = 0x80200000;
inline constexpr std::uint32_t BadTcpMessageTypeInvalid = 0x807E0000;
inline constexpr std::uint32_t BadTcpMessageTooLarge = 0x80800000;
inline constexpr std::uint32_t BadTcpEndpointUrlInvalid = 0x80830000;
inline constexpr std::uint32_t BadSecureChannelIdInvalid = 0x80220000;
inline constexpr std::uint32_t BadSecureChannelClosed = 0x80860000;
inline constexpr std::uint32_t BadSequenceNumberInvalid = 0x80880000;
inline constexpr std::uint32_t BadConnectionClosed = 0x80AE0000;
inline constexpr std::uint32_t BadNotConnected = 0x808A0000;
inline constexpr std::uint32_t BadConfigurationError = 0x80890000;
inline constexpr std::uint32_t BadInvalidState = 0x80AF0000;
}  // namespace status

// ---- transport --------------------------------------------------------------------------------

inline constexpr std::size_t kHeaderSize = 8;          // type, chunk type, message size
inline constexpr std::size_t kSymmetricHeaderSize = 24;  // + channel, token, sequence, request id
inline constexpr std::uint32_t kMinBufferSize = 8192;

// The limits one side announces in HEL or ACK.
struct TransportLimits {
  std::uint32_t receive_buffer = 65536;
  std::uint32_t send_buffer = 65536;
  std::uint32_t max_message = 16 * 1024 * 1024;
  std::uint32_t max_chunks = 512;
  bool operator==(const TransportLimits&) const = default;
};

Bytes encode_hello(const TransportLimits& ours, std::string_view endpoint_url);
// The body of an ACK (after the 8-byte header).
Outcome<TransportLimits> decode_ack(std::span<const std::uint8_t> body);
// The body of an ERR: the server's status and reason as a failure.
Failure decode_error(std::span<const std::uint8_t> body);

// One chunk as received: its message type ("MSG", "OPN", "CLO"), chunk type ('F', 'C', 'A') and
// the bytes after the 8-byte header.
struct ChunkHeader {
  std::string_view type;  // "HEL", "ACK", "ERR", "MSG", "OPN", "CLO" or empty when unknown
  char chunk = 0;
  std::uint32_t size = 0;  // whole chunk, header included
};
Outcome<ChunkHeader> decode_chunk_header(std::span<const std::uint8_t, kHeaderSize> head);

// The security and sequence headers of a received OPN or MSG chunk, and where its body starts.
struct ChunkBody {
  std::uint32_t channel_id = 0;
  std::uint32_t token_id = 0;  // MSG only
  std::uint32_t sequence = 0;
  std::uint32_t request_id = 0;
  std::span<const std::uint8_t> body;
};
Outcome<ChunkBody> decode_chunk_body(std::string_view type, std::span<const std::uint8_t> payload);

// Frames one service message as MSG (or CLO) chunks of at most `max_chunk` bytes each, numbering
// them from `sequence` (advanced past the last). Fails when more than `max_chunks` (0: no limit)
// chunks would be needed.
Outcome<Bytes> frame_message(std::string_view type, std::uint32_t channel_id, std::uint32_t token_id,
                             std::uint32_t& sequence, std::uint32_t request_id,
                             std::span<const std::uint8_t> body, std::uint32_t max_chunk,
                             std::uint32_t max_chunks);
// An OPN chunk with policy None (no certificates).
Bytes frame_open(std::uint32_t channel_id, std::uint32_t& sequence, std::uint32_t request_id,
                 std::span<const std::uint8_t> body);

// ---- services ---------------------------------------------------------------------------------

namespace type_id {
inline constexpr std::uint32_t ServiceFault = 397;
inline constexpr std::uint32_t GetEndpointsRequest = 428;
inline constexpr std::uint32_t GetEndpointsResponse = 431;
inline constexpr std::uint32_t OpenSecureChannelRequest = 446;
inline constexpr std::uint32_t OpenSecureChannelResponse = 449;
inline constexpr std::uint32_t CloseSecureChannelRequest = 452;
inline constexpr std::uint32_t CreateSessionRequest = 461;
inline constexpr std::uint32_t CreateSessionResponse = 464;
inline constexpr std::uint32_t ActivateSessionRequest = 467;
inline constexpr std::uint32_t ActivateSessionResponse = 470;
inline constexpr std::uint32_t CloseSessionRequest = 473;
inline constexpr std::uint32_t CloseSessionResponse = 476;
inline constexpr std::uint32_t ReadRequest = 631;
inline constexpr std::uint32_t ReadResponse = 634;
inline constexpr std::uint32_t WriteRequest = 673;
inline constexpr std::uint32_t WriteResponse = 676;
inline constexpr std::uint32_t AnonymousIdentityToken = 321;
inline constexpr std::uint32_t UserNameIdentityToken = 324;
}  // namespace type_id

inline constexpr std::string_view kPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr std::uint32_t kAttributeValue = 13;

// What every request carries besides its own fields.
struct RequestHead {
  NodeId authentication_token;
  std::uint32_t handle = 0;
  std::uint32_t timeout_hint_ms = 0;
};

Bytes encode_open_channel(const RequestHead& head, bool renew, std::uint32_t lifetime_ms);
Bytes encode_close_channel(const RequestHead& head);
Bytes encode_get_endpoints(const RequestHead& head, std::string_view endpoint_url);

struct ClientDescription {
  std::string application_uri;
  std::string application_name;
};
Bytes encode_create_session(const RequestHead& head, const ClientDescription& client,
                            std::string_view endpoint_url, std::string_view session_name,
                            std::span<const std::uint8_t> client_nonce, double timeout_ms);

// The identity token of ActivateSession, already wrapped as an ExtensionObject.
Bytes encode_anonymous_token(std::string_view policy_id);
Bytes encode_user_name_token(std::string_view policy_id, std::string_view user,
                             std::span<const std::uint8_t> secret,
                             std::optional<std::string_view> algorithm);
Bytes encode_activate_session(const RequestHead& head, std::span<const std::uint8_t> identity_token);
Bytes encode_close_session(const RequestHead& head);

struct ReadItem {
  NodeId node;
};
Bytes encode_read(const RequestHead& head, std::span<const ReadItem> items);

struct WriteItem {
  NodeId node;
  DataValue value;
};
Bytes encode_write(const RequestHead& head, std::span<const WriteItem> items);

// The response header: which response this is and the service result.
struct ResponseHead {
  std::uint32_t type = 0;  // numeric type id of the body's encoding
  std::uint32_t handle = 0;
  std::uint32_t service_result = 0;
};

struct SecurityToken {
  std::uint32_t channel_id = 0;
  std::uint32_t token_id = 0;
  std::uint32_t lifetime_ms = 0;
};

enum class UserTokenType : std::uint32_t { anonymous = 0, user_name = 1, certificate = 2, issued = 3 };

struct UserTokenPolicy {
  std::string policy_id;
  UserTokenType type = UserTokenType::anonymous;
  std::string security_policy_uri;  // empty: the endpoint's own policy
};

struct Endpoint {
  std::string url;
  Bytes server_certificate;
  std::uint32_t security_mode = 0;  // 1 None, 2 Sign, 3 SignAndEncrypt
  std::string security_policy_uri;
  std::vector<UserTokenPolicy> user_tokens;
};

struct CreatedSession {
  NodeId session_id;
  NodeId authentication_token;
  double revised_timeout_ms = 0;
  Bytes server_nonce;
  Bytes server_certificate;
};

// Each decoder checks the response's type id (a ServiceFault or a Bad service result fails with
// that status) and the request handle it answers.
Outcome<SecurityToken> decode_open_channel(std::span<const std::uint8_t> body, std::uint32_t handle);
Outcome<std::vector<Endpoint>> decode_get_endpoints(std::span<const std::uint8_t> body,
                                                    std::uint32_t handle);
Outcome<CreatedSession> decode_create_session(std::span<const std::uint8_t> body,
                                              std::uint32_t handle);
Outcome<> decode_activate_session(std::span<const std::uint8_t> body, std::uint32_t handle);
Outcome<> decode_close_session(std::span<const std::uint8_t> body, std::uint32_t handle);
Outcome<std::vector<DataValue>> decode_read(std::span<const std::uint8_t> body, std::uint32_t handle);
// A write response must carry one status code per item written: a missing code is no proof that
// the value arrived.
Outcome<std::vector<std::uint32_t>> decode_write(std::span<const std::uint8_t> body,
                                                 std::uint32_t handle, std::size_t items);

}  // namespace brenvo::driver::opcua

namespace brenvo::driver::opcua {

// Puts received chunks back together per request id, with caps on the message size and the number
// of chunks, and checks that sequence numbers run without gaps. Any failure means the byte stream
// can no longer be trusted: the caller closes the connection.
class Assembler {
public:
  // Messages in progress at once: the client has only a few requests in flight.
  static constexpr std::size_t kMaxPartialMessages = 16;

  // `max_message` bounds each message and also all messages in progress together.
  Assembler(std::uint32_t max_message, std::uint32_t max_chunks)
      : max_message_(max_message), max_chunks_(max_chunks) {}

  struct Message {
    std::uint32_t request_id = 0;
    // The body, or the server's failure for a message it aborted ('A' chunk).
    Outcome<Bytes> body;
  };

  // One received OPN or MSG chunk; answers a message once its final chunk arrived. `awaited`
  // tells whether a request of the chunk's request id waits for its answer: an intermediate chunk
  // for one that does not is refused rather than kept.
  Outcome<std::optional<Message>> add(char chunk_type, const ChunkBody& chunk, bool awaited);

  // Bytes held by messages in progress.
  std::size_t buffered() const { return buffered_; }

private:
  struct Partial {
    Bytes body;
    std::uint32_t chunks = 0;
  };
  std::uint32_t max_message_;
  std::uint32_t max_chunks_;
  std::optional<std::uint32_t> last_sequence_;
  std::vector<std::pair<std::uint32_t, Partial>> partial_;
  std::size_t buffered_ = 0;
};

// Host and port of an "opc.tcp://host[:port][/path]" URL; no port means 4840. IPv6 hosts are
// written in brackets.
struct HostPort {
  std::string host;
  std::uint16_t port = 4840;
  bool operator==(const HostPort&) const = default;
};
Outcome<HostPort> parse_endpoint_url(std::string_view url);

}  // namespace brenvo::driver::opcua
