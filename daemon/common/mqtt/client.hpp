// The project's one MQTT 3.1.1 client: libmosquitto, driven by its owner on the Asio runtime,
// reporting connection changes, per-packet-id completions and received messages as events.
//
// Threading contract:
// - A Client belongs to the executor it was created with. Every member call and every await on
//   it must run on that executor; on a multi-threaded io_context pass a strand and spawn every
//   coroutine that uses the client on that strand. The client takes no locks of its own.
// - At most one coroutine drives the client at a time: begin_connect, connect and next_event
//   are driving calls (a second concurrent driving call is a programming error and throws
//   std::logic_error). Other coroutines on the same executor may publish, subscribe,
//   unsubscribe, disconnect or abort meanwhile; those calls wake the driver.
// - Nothing happens on the network unless a driving call is pending: there is no background
//   thread, no automatic reconnect, no keep-alive while the owner does not drive. libmosquitto's
//   callbacks (turned into queued events) and the log hook run inside the client's calls, on the
//   executor.
// - Cancelling a driving call (per-operation cancellation, e.g. aborting the task) ends it with
//   boost::system::system_error(operation_aborted). Destroy the client only when no driving call
//   is pending.
//
// Delivery contract:
// - publish returns the packet id; the matching Published event comes when the broker sent
//   PUBACK (QoS 1) or PUBCOMP (QoS 2), or, for QoS 0, once the PUBLISH was written to the socket.
// - publish and subscribe are refused while not connected; nothing is queued for later.
// - Messages accepted but not yet acknowledged when the connection drops stay in libmosquitto and
//   are sent again (DUP set, same packet id) right after the next accepted connect() on the same
//   Client, unless the owner calls forget_unacknowledged() first; their Published events then follow. This happens with either clean_session value:
//   with clean_session=false and the same client id the broker also keeps its side of the
//   session (our subscriptions, QoS 1/2 messages queued for us, the QoS 2 exchange state);
//   with clean_session=true the broker starts afresh, so re-sent QoS 1 messages may be
//   duplicates and the owner must subscribe again after every connect.
// - A QoS 1/2 publish whose write fails because the connection just broke is accepted (its packet
//   id is returned) and sent again after the next connect like any unacknowledged message; the
//   connection then ends with a Disconnected event. A refused publish is never sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/common/error.hpp"
#include "daemon/common/mqtt/tls.hpp"

namespace brenvo::mqtt {

enum class Qos : std::uint8_t { at_most_once = 0, at_least_once = 1, exactly_once = 2 };

// MQTT 3.1.1 CONNACK return codes 0..5: "Success", "RefusedProtocolVersion", "BadClientId",
// "ServiceUnavailable", "BadUserNamePassword", "NotAuthorized"; any other code "Unknown".
std::string_view connack_name(int code);
// libmosquitto's sentence for a CONNACK return code.
std::string_view connack_text(int code);

// Why a connection attempt failed or a connection ended.
struct LinkError {
  enum class Kind {
    requested,  // the owner disconnected or aborted
    timeout,    // connect() found no CONNACK within its limit
    io,         // socket or name resolution failure, or the broker closed the connection
    tls,        // TLS handshake or certificate verification failure
    refused,    // CONNACK with a non-zero return code (connack_code)
    keepalive,  // no answer to PINGREQ within 1.5 keep-alive periods
    protocol,   // malformed or unexpected packet
    other,
  };
  Kind kind = Kind::other;
  int connack_code = 0;
  // The system's, OpenSSL's or libmosquitto's description.
  std::string detail;

  // One line for logs: the detail, or "connection refused: <name>" for a refusal.
  std::string describe() const;
};

struct Connected {
  int code = 0;  // CONNACK return code; only 0 keeps the connection
  bool session_present = false;
};
struct Disconnected {
  LinkError error;
};
struct Published {
  std::uint16_t mid = 0;
};
struct Subscribed {
  std::uint16_t mid = 0;
  std::vector<int> granted_qos;  // per filter; 128 (0x80) means refused
};
struct Unsubscribed {
  std::uint16_t mid = 0;
};
struct Message {
  std::string topic;
  std::string payload;
  Qos qos = Qos::at_most_once;
  bool retain = false;
  // A PUBLISH over ClientOptions::max_incoming_packet: read past without being kept, its payload's
  // length in bytes (payload empty). It was acknowledged like any message of its QoS.
  std::uint64_t refused_bytes = 0;
};
using Event = std::variant<Connected, Disconnected, Published, Subscribed, Unsubscribed, Message>;

enum class LogLevel { debug, info, notice, warning, error };
using LogHook = std::function<void(LogLevel, std::string_view)>;

// Why an MQTT string field (a client id, a user name, a topic, a password) cannot go on the wire,
// named `what`: more than 65535 bytes, or, unless `binary` (a password is bytes), a character
// libmosquitto's UTF-8 rule refuses (NUL, a control character, a Unicode non-character); a `binary`
// one holding NUL, where libmosquitto would cut it. None when it can. Every save of such a field
// asks this, so that no client is ever made with one.
std::optional<std::string> string_fault(std::string_view what, std::string_view text, bool binary = false);

struct ClientOptions {
  std::string host;  // name or address; an IPv6 address without brackets
  std::uint16_t port = 1883;
  std::string client_id;
  // A username may go alone; a password needs a username (MQTT 3.1.1).
  std::optional<std::string> username;
  std::optional<std::string> password;
  // 0 disables keep-alive. libmosquitto refuses 1..4 s, so those are sent as 5 s.
  std::chrono::seconds keep_alive{60};
  bool clean_session = true;
  // Most QoS 1/2 publishes awaiting acknowledgement; later ones wait inside libmosquitto.
  std::uint16_t max_inflight = 100;
  // Largest packet the broker may send us (its remaining length), 0 for no limit. A larger PUBLISH
  // is read past in bounded chunks, nothing of its payload kept, acknowledged (PUBACK, or PUBREC
  // at QoS 2) and reported as a Message with refused_bytes set; the connection goes on. A larger
  // packet of any other kind is refused from its fixed header and ends the connection. Plain TCP
  // only: the library reads TLS records itself. Meant for a subscriber that publishes nothing and
  // takes QoS 0/1 only: libmosquitto then reads exactly one packet per read, which the limit
  // relies on.
  std::size_t max_incoming_packet = 0;
  std::optional<TlsSettings> tls;
};

class Client {
public:
  // Validates the options and builds the TLS context (blocking file reads); touches no network.
  static Result<Client> create(boost::asio::any_io_executor executor, ClientOptions options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  const boost::asio::any_io_executor& executor() const;
  const ClientOptions& options() const;

  // Starts a new connection (closing what is left of an earlier one): resolves the host within
  // `limit`, opens the socket and queues CONNECT. The outcome arrives as a Connected event (or a
  // Disconnected one) through next_event.
  boost::asio::awaitable<std::expected<void, LinkError>> begin_connect(std::chrono::milliseconds limit);

  // begin_connect, then drives until the broker accepts (CONNACK 0) or the attempt fails; the
  // whole attempt is bounded by `limit` (LinkError::Kind::timeout). Consumes the attempt's
  // Connected and Disconnected events; other events stay queued in order.
  boost::asio::awaitable<std::expected<void, LinkError>> connect(std::chrono::milliseconds limit);

  // The next queued event, driving the connection until one arrives; nothing at the deadline.
  boost::asio::awaitable<std::optional<Event>> next_event(std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<std::optional<Event>> next_event(std::chrono::milliseconds limit);

  // Packet id of the queued PUBLISH; MqttError when not connected or refused by libmosquitto.
  Result<std::uint16_t> publish(std::string_view topic, std::string_view payload, Qos qos, bool retain);
  // Packet id of the queued SUBSCRIBE; its SUBACK comes as a Subscribed event.
  Result<std::uint16_t> subscribe(std::string_view filter, Qos qos);
  Result<std::uint16_t> unsubscribe(std::string_view filter);

  // Sends DISCONNECT; a Disconnected event of kind requested follows once it is written (or at
  // once when no connection was up yet). Unacknowledged messages stay for the next connect.
  void disconnect();
  // Ends the session the way the broker takes everything sent before it: the packets queued so
  // far are written, then DISCONNECT, and the call waits until the broker has closed the
  // connection (it reads a connection's packets in order, so it has read every one written before)
  // or `deadline` passes, when the connection is dropped. True when the broker closed it. A driving
  // call; the events of the connection's end stay queued.
  boost::asio::awaitable<bool> close(std::chrono::steady_clock::time_point deadline);
  // Drops the connection or attempt at once (FIN to the broker, no DISCONNECT, no event).
  void abort();

  // Drops the connection, if any, as abort() does, and every message not yet acknowledged with it:
  // none of them is sent again after the next connect. For an owner that resends such messages
  // itself, once it has taken the events of the connection that ended (Published events still
  // queued are dropped: packet ids start over). Fails only when the library cannot be set up again
  // (out of memory).
  Result<void> forget_unacknowledged();

  // Between an accepted CONNACK and the next Disconnected event, disconnect or abort.
  bool connected() const;

  // Receives libmosquitto's log lines; without a hook they are dropped.
  void set_log_hook(LogHook hook);

private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenvo::mqtt
