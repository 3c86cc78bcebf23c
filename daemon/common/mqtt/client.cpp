// Drives libmosquitto's manual loop from Asio. The library's socket is watched through a
// duplicate descriptor, so a socket the library closes inside a call can never leave a stale
// registration behind in the reactor; the duplicate is replaced whenever the library's socket
// changes (every connect) and closed when the connection is gone.
#include "daemon/common/mqtt/client.hpp"

#include <fcntl.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/timeout.hpp"

namespace brenvo::mqtt {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// loop_misc (keep-alive) runs at least this often while a socket is open.
constexpr auto kMiscPeriod = std::chrono::seconds(1);
// Reads per pass before yielding to other work on the executor.
constexpr int kReadRounds = 64;
// libmosquitto refuses keep-alive values from 1 to 4 s.
constexpr int kMinKeepAlive = 5;

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    mosquitto_lib_init();
    // libmosquitto and OpenSSL's socket BIO write with write(2); without this a broker that
    // closed the connection would end the process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

Clock::time_point deadline_after(std::chrono::milliseconds limit) {
  const auto now = Clock::now();
  if (limit.count() <= 0) return now;
  if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + limit;
}

struct Readiness {
  bool readable = false;
  bool writable = false;
};

// Errors of the write a call made after queueing its packet, as opposed to its checks.
bool write_failed(int rc) {
  return rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_TLS;
}

Readiness readiness(int fd) {
  pollfd p{fd, POLLIN | POLLOUT, 0};
  if (::poll(&p, 1, 0) <= 0) return {};
  const bool failed = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  return {(p.revents & POLLIN) != 0 || failed, (p.revents & POLLOUT) != 0 || failed};
}

// Host-specific TLS state, reached from OpenSSL's callbacks through the context's app data.
struct TlsPeer {
  std::string host;
  bool host_is_address = false;
  std::string verify_error;
};

TlsPeer* tls_peer_of(const SSL* ssl) {
  return static_cast<TlsPeer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

int verify_callback(int ok, X509_STORE_CTX* store) {
  if (ok == 0) {
    const auto* ssl =
        static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    TlsPeer* peer = ssl != nullptr ? tls_peer_of(ssl) : nullptr;
    if (peer != nullptr && peer->verify_error.empty()) {
      peer->verify_error = fmt::format("certificate verify failed: {}",
                                       X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
    }
  }
  return ok;
}

// libmosquitto is handed the resolved address and would put that address into SNI; a host
// name belongs there, and an address nowhere.
void info_callback(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  TlsPeer* peer = tls_peer_of(ssl);
  if (peer == nullptr) return;
  SSL* s = const_cast<SSL*>(ssl);
  const char* name = peer->host_is_address ? nullptr : peer->host.c_str();
  SSL_set_tlsext_host_name(s, name);
}

Result<void> bind_tls_to_host(SSL_CTX* ctx, TlsPeer* peer) {
  SSL_CTX_set_app_data(ctx, peer);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_callback);
  SSL_CTX_set_info_callback(ctx, info_callback);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  int ok = 0;
  if (peer->host_is_address) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, peer->host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, peer->host.data(), peer->host.size());
  }
  if (ok != 1)
    return fail(ErrorKind::ConfigError,
                fmt::format("mqtt client: cannot verify TLS peer name `{}`", peer->host));
  return {};
}

bool is_address(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

LogLevel log_level(int level) {
  switch (level) {
    case MOSQ_LOG_DEBUG:
      return LogLevel::debug;
    case MOSQ_LOG_NOTICE:
      return LogLevel::notice;
    case MOSQ_LOG_WARNING:
      return LogLevel::warning;
    case MOSQ_LOG_ERR:
      return LogLevel::error;
    default:
      return LogLevel::info;
  }
}

using AddressLookup = std::expected<std::string, std::string>;

// The broker's first address by the system resolver. Built outside any coroutine: g++ 12
// mishandles init-captures of lambdas made inside a coroutine body.
std::function<AddressLookup()> address_lookup(std::string host, std::uint16_t port) {
  return [host = std::move(host), port]() -> AddressLookup {
    asio::io_context context;
    asio::ip::tcp::resolver resolver(context);
    boost::system::error_code ec;
    const auto results = resolver.resolve(host, std::to_string(port), asio::ip::tcp::resolver::numeric_service, ec);
    if (ec) return std::unexpected(ec.message());
    if (results.empty()) return std::unexpected(std::string("no address"));
    return results.begin()->endpoint().address().to_string();
  };
}

// Raises operation_aborted in a driving call whose caller cancelled it.
asio::awaitable<void> throw_if_cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

std::string_view connack_name(int code) {
  static constexpr std::string_view names[] = {
      "Success",      "RefusedProtocolVersion", "BadClientId", "ServiceUnavailable", "BadUserNamePassword",
      "NotAuthorized"};
  return code >= 0 && code < 6 ? names[code] : "Unknown";
}

std::string_view connack_text(int code) { return mosquitto_connack_string(code); }

std::string LinkError::describe() const {
  if (kind == Kind::refused) return fmt::format("connection refused: {}", connack_name(connack_code));
  return detail;
}

enum class Phase { idle, connecting, connected, closing };

// A PUBLISH over the incoming limit, read past in bounded chunks and never kept: its fixed header,
// topic and packet id are collected (at most 5 + 2 + 65,535 + 2 bytes), the rest is discarded.
struct Oversized {
  unsigned char first = 0;       // the fixed header's first byte
  std::size_t header = 0;        // bytes of the fixed header
  std::uint64_t remaining = 0;   // its remaining length
  std::string head;              // what has been read of fixed header, topic and packet id
  std::uint64_t discard = 0;     // payload bytes still to read past, once the head is complete
  bool head_done = false;
};

struct Client::Impl {
  Impl(asio::any_io_executor executor, ClientOptions options)
      : exec(std::move(executor)), opts(std::move(options)), sd(exec), timer(exec), wake(exec) {}

  ~Impl() {
    boost::system::error_code ec;
    sd.close(ec);
    if (mosq != nullptr) mosquitto_destroy(mosq);
  }

  asio::any_io_executor exec;
  ClientOptions opts;
  std::optional<TlsContext> tls;
  std::unique_ptr<TlsPeer> peer;
  mosquitto* mosq = nullptr;
  asio::posix::stream_descriptor sd;  // duplicate of the library's socket
  asio::steady_timer timer;
  asio::steady_timer wake;  // cancelled to wake the driver
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::deque<Event> events;
  Phase phase = Phase::idle;
  int watched_fd = -1;
  bool socket_changed = false;
  bool driving = false;
  bool read_pending = false;
  int refused_code = 0;
  // An oversized PUBLISH being read past, and acknowledgements of such messages not yet written.
  std::optional<Oversized> oversized;
  std::string unsent_acks;
  std::string tls_log;
  LogHook log_hook;

  int keep_alive_seconds() const {
    const auto k = static_cast<int>(opts.keep_alive.count());
    return k > 0 && k < kMinKeepAlive ? kMinKeepAlive : k;
  }

  std::string tls_detail() const {
    if (peer && !peer->verify_error.empty()) return peer->verify_error;
    if (!tls_log.empty()) return tls_log;
    return "TLS handshake failed";
  }

  LinkError classify(int rc, int err) const {
    using K = LinkError::Kind;
    if (phase == Phase::closing) return {K::requested, 0, "disconnected on request"};
    if (refused_code != 0) return {K::refused, refused_code, std::string(connack_text(refused_code))};
    const bool handshake_failed =
        phase == Phase::connecting && tls && (!tls_log.empty() || (peer && !peer->verify_error.empty()));
    if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE || handshake_failed)
      return {K::tls, 0, tls_detail()};
    switch (rc) {
      case MOSQ_ERR_SUCCESS:
        return {K::requested, 0, "disconnected on request"};
      case MOSQ_ERR_KEEPALIVE:
        return {K::keepalive, 0, mosquitto_strerror(rc)};
      case MOSQ_ERR_ERRNO:
        return {K::io, 0, std::strerror(err != 0 ? err : EIO)};
      case MOSQ_ERR_CONN_LOST:
      case MOSQ_ERR_NO_CONN:
      case MOSQ_ERR_EAI:
      case MOSQ_ERR_LOOKUP:
        return {K::io, 0, mosquitto_strerror(rc)};
      case MOSQ_ERR_PROTOCOL:
      case MOSQ_ERR_MALFORMED_PACKET:
      case MOSQ_ERR_MALFORMED_UTF8:
      case MOSQ_ERR_DUPLICATE_PROPERTY:
      case MOSQ_ERR_OVERSIZE_PACKET:
        return {K::protocol, 0, mosquitto_strerror(rc)};
      default:
        return {K::other, 0, mosquitto_strerror(rc)};
    }
  }

  std::string rc_text(int rc, int err) const {
    return rc == MOSQ_ERR_ERRNO ? std::strerror(err != 0 ? err : EIO) : mosquitto_strerror(rc);
  }

  // The options and callbacks of the library's client, after it was made or made afresh.
  Result<void> configure() {
    mosquitto* m = mosq;
    // libmosquitto would otherwise speak MQTT 3.1.
    int rc = mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_max_inflight_messages_set(m, opts.max_inflight);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    if (rc == MOSQ_ERR_SUCCESS && opts.username) {
      rc = mosquitto_username_pw_set(m, opts.username->c_str(), opts.password ? opts.password->c_str() : nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS && tls) {
      rc = mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, tls->native());
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      return fail(ErrorKind::MqttError, fmt::format("mqtt client: options: {}", mosquitto_strerror(rc)));
    }
    mosquitto_connect_with_flags_callback_set(m, &Impl::on_connect);
    mosquitto_disconnect_callback_set(m, &Impl::on_disconnect);
    mosquitto_publish_callback_set(m, &Impl::on_publish);
    mosquitto_subscribe_callback_set(m, &Impl::on_subscribe);
    mosquitto_unsubscribe_callback_set(m, &Impl::on_unsubscribe);
    mosquitto_message_callback_set(m, &Impl::on_message);
    mosquitto_log_callback_set(m, &Impl::on_log);
    return {};
  }

  // --- libmosquitto callbacks: they run inside our calls into the library ---

  static Impl& self(void* obj) { return *static_cast<Impl*>(obj); }

  static void on_connect(mosquitto*, void* obj, int rc, int flags) {
    Impl& s = self(obj);
    if (s.phase != Phase::connecting) return;
    if (rc == 0) {
      s.phase = Phase::connected;
    } else {
      s.refused_code = rc;
    }
    s.events.emplace_back(Connected{rc, (flags & 1) != 0});
  }

  static void on_disconnect(mosquitto*, void* obj, int rc) {
    const int err = errno;
    Impl& s = self(obj);
    if (s.phase == Phase::idle) return;  // the owner already knows
    LinkError error = s.classify(rc, err);
    s.phase = Phase::idle;
    s.events.emplace_back(Disconnected{std::move(error)});
  }

  static void on_publish(mosquitto*, void* obj, int mid) {
    self(obj).events.emplace_back(Published{static_cast<std::uint16_t>(mid)});
  }

  static void on_subscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
    Subscribed e{static_cast<std::uint16_t>(mid), {}};
    if (granted != nullptr && count > 0) e.granted_qos.assign(granted, granted + count);
    self(obj).events.emplace_back(std::move(e));
  }

  static void on_unsubscribe(mosquitto*, void* obj, int mid) {
    self(obj).events.emplace_back(Unsubscribed{static_cast<std::uint16_t>(mid)});
  }

  static void on_message(mosquitto*, void* obj, const mosquitto_message* msg) {
    Message m;
    m.topic = msg->topic != nullptr ? msg->topic : "";
    if (msg->payload != nullptr && msg->payloadlen > 0) {
      m.payload.assign(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
    }
    m.qos = static_cast<Qos>(msg->qos);
    m.retain = msg->retain;
    self(obj).events.emplace_back(std::move(m));
  }

  static void on_log(mosquitto*, void* obj, int level, const char* text) {
    Impl& s = self(obj);
    const std::string_view line = text != nullptr ? text : "";
    if (level == MOSQ_LOG_ERR && line.starts_with("OpenSSL Error")) {
      if (!s.tls_log.empty()) s.tls_log += "; ";
      s.tls_log += line;
    }
    if (s.log_hook) s.log_hook(log_level(level), line);
  }

  // --- socket watching ---

  // Makes `sd` duplicate the library's current socket, or closes it when there is none to watch.
  void sync_socket() {
    const int fd = phase == Phase::idle ? -1 : mosquitto_socket(mosq);
    if (fd == watched_fd && !socket_changed) return;
    socket_changed = false;
    boost::system::error_code ec;
    sd.close(ec);
    watched_fd = fd;
    if (fd < 0) return;
    const int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd >= 0) {
      sd.assign(dup_fd, ec);
      if (!ec) return;
      ::close(dup_fd);
    }
    const int err = dup_fd < 0 ? errno : ec.value();
    lose({LinkError::Kind::io, 0, fmt::format("cannot watch the socket: {}", std::strerror(err))});
  }

  // Ends the connection or attempt without telling the library's peer anything but FIN. The
  // library keeps its socket (shut down) until the next connect or destruction closes it.
  void drop() {
    if (phase == Phase::idle) return;
    const int fd = mosquitto_socket(mosq);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    phase = Phase::idle;
    after_change();
  }

  void lose(LinkError error) {
    if (phase == Phase::idle) return;
    drop();
    events.emplace_back(Disconnected{std::move(error)});
  }

  // libmosquitto can close its socket without calling on_disconnect (a TLS handshake that fails
  // inside loop_read): report the end of the connection here then.
  void check_closed(int rc, int err) {
    if (phase == Phase::idle || mosquitto_socket(mosq) >= 0) return;
    LinkError error = classify(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc, err);
    phase = Phase::idle;
    events.emplace_back(Disconnected{std::move(error)});
  }

  // One request to the library: its message id, or the library's reason. errno is read straight
  // after the call, since the library reports system errors only through it.
  template <typename Call>
  Result<std::uint16_t> request(Call&& call) {
    int mid = 0;
    errno = 0;
    const int rc = std::forward<Call>(call)(&mid);
    const int err = errno;
    after_change();
    if (rc != MOSQ_ERR_SUCCESS) {
      return fail(ErrorKind::MqttError, fmt::format("mqtt client: {}", rc_text(rc, err)));
    }
    return static_cast<std::uint16_t>(mid);
  }

  // The checks subscribe and unsubscribe share: an empty filter would go out as is, and the broker
  // answers it with a disconnect.
  Result<std::string> usable_filter(std::string_view filter) const {
    if (phase != Phase::connected) return fail(ErrorKind::MqttError, "mqtt client: not connected");
    if (filter.empty()) return fail(ErrorKind::MqttError, "mqtt client: empty topic filter");
    if (filter.find('\0') != std::string_view::npos) {
      return fail(ErrorKind::MqttError, "mqtt client: topic filter contains a NUL byte");
    }
    return std::string(filter);
  }

  // After a call that may have queued packets or changed the connection.
  void after_change() {
    if (driving) {
      wake.cancel();
    } else {
      sync_socket();
    }
  }

  // With a limit on incoming packets the library is handed whole packets only: it then reads
  // exactly one per call, so the socket's next byte always starts a fixed header, which is read
  // here (without taking it) before the library allocates the packet. Until the whole packet is
  // queued, the socket's low-water mark keeps it from looking readable.
  bool next_packet_ready(int fd) {
    unsigned char head[5];
    const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return true;  // end of stream or an error: the library reports it
    std::uint64_t remaining = 0;
    std::size_t header = 0;
    for (std::size_t i = 1; i < static_cast<std::size_t>(n) && header == 0; ++i) {
      remaining |= static_cast<std::uint64_t>(head[i] & 0x7f) << (7 * (i - 1));
      if ((head[i] & 0x80) == 0) header = i + 1;
    }
    if (header == 0 && n == static_cast<ssize_t>(sizeof head)) return true;  // malformed: the library refuses it
    if (header != 0 && remaining > opts.max_incoming_packet) {
      constexpr unsigned char kPublish = 3;
      if (head[0] >> 4 == kPublish) {
        oversized = Oversized{head[0], header, remaining, {}, 0, false};
        set_low_water(fd, 1);
      } else {
        lose({LinkError::Kind::protocol, 0,
              fmt::format("incoming packet of {} bytes is over the limit of {} bytes", remaining,
                          opts.max_incoming_packet)});
      }
      return false;
    }
    const std::size_t needed = header == 0 ? static_cast<std::size_t>(n) + 1 : header + remaining;
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || static_cast<std::size_t>(queued) >= needed) {
      set_low_water(fd, 1);
      return true;
    }
    // A broker that closed mid-packet: the library sees the end of the stream.
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
    set_low_water(fd, needed);
    return false;
  }

  static void set_low_water(int fd, std::size_t bytes) {
    const int value = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value);
  }

  enum class Step { done, wait, more };

  // Reads one bounded chunk of the oversized PUBLISH in progress. Once it is read past, the owner
  // gets it as a Message with refused_bytes (its payload's length) and, at QoS 1 or 2, the broker
  // its acknowledgement: the session goes on as after any message.
  Step skip_oversized(int fd) {
    constexpr std::size_t kChunk = 64 * 1024;
    Oversized& o = *oversized;
    const auto qos = static_cast<Qos>((o.first >> 1) & 3);
    const std::size_t id_len = qos == Qos::at_most_once ? 0 : 2;
    if (!o.head_done) {
      // The fixed header (only peeked at so far), the topic's length, then the topic and the id.
      std::size_t want = o.header + 2;
      if (o.head.size() >= want) {
        want += (static_cast<std::size_t>(static_cast<unsigned char>(o.head[o.header])) << 8 |
                 static_cast<unsigned char>(o.head[o.header + 1])) +
                id_len;
        if (want - o.header > o.remaining) {
          lose({LinkError::Kind::protocol, 0, "malformed PUBLISH: its topic runs past its end"});
          return Step::done;
        }
      }
      if (o.head.size() < want) {
        const std::size_t had = o.head.size();
        o.head.resize(want);
        const ssize_t n = ::recv(fd, o.head.data() + had, want - had, MSG_DONTWAIT);
        o.head.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        return read_outcome(n);
      }
      o.head_done = true;
      o.discard = o.remaining - (want - o.header);
    }
    if (o.discard > 0) {
      static thread_local std::array<char, kChunk> sink;
      const ssize_t n = ::recv(fd, sink.data(), static_cast<std::size_t>(std::min<std::uint64_t>(o.discard, kChunk)),
                               MSG_DONTWAIT);
      if (n > 0) o.discard -= static_cast<std::uint64_t>(n);
      if (n <= 0 || o.discard > 0) return read_outcome(n);
    }
    const std::size_t topic_len = o.head.size() - o.header - 2 - id_len;
    Message m;
    m.topic = o.head.substr(o.header + 2, topic_len);
    m.qos = qos;
    m.retain = (o.first & 1) != 0;
    m.refused_bytes = o.remaining - 2 - topic_len - id_len;
    if (id_len != 0) {
      // PUBACK at QoS 1, PUBREC at QoS 2 (the library answers the PUBREL that follows).
      const unsigned char kind = qos == Qos::at_least_once ? 0x40 : 0x50;
      unsent_acks += static_cast<char>(kind);
      unsent_acks += '\x02';
      unsent_acks += o.head.substr(o.head.size() - 2);
    }
    oversized.reset();
    events.emplace_back(std::move(m));
    write_acks();
    return Step::done;
  }

  // A read of the oversized PUBLISH: more to come at once, nothing there yet, or the connection
  // gone (reported here: the library never sees these bytes).
  Step read_outcome(ssize_t n) {
    if (n > 0) return Step::more;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Step::wait;
    lose({LinkError::Kind::io, 0, n == 0 ? std::string(mosquitto_strerror(MOSQ_ERR_CONN_LOST)) : std::strerror(errno)});
    return Step::done;
  }

  // Writes the acknowledgements of read-past messages while the library has nothing of its own
  // half written; a write that goes out only in part would cut into the library's next packet,
  // so the connection ends instead (the broker sends the message again).
  void write_acks() {
    if (unsent_acks.empty() || phase == Phase::idle || mosquitto_want_write(mosq)) return;
    const ssize_t n =
        ::send(mosquitto_socket(mosq), unsent_acks.data(), unsent_acks.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(unsent_acks.size())) {
      unsent_acks.clear();
    } else if (n > 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      lose({LinkError::Kind::io, 0, "acknowledgement of an oversized message not written"});
    }
  }

  void read_socket() {
    for (int round = 0; round < kReadRounds; ++round) {
      if (phase == Phase::idle || mosquitto_socket(mosq) < 0) return;
      if (oversized) {
        if (skip_oversized(mosquitto_socket(mosq)) == Step::wait) return;
        continue;
      }
      if (opts.max_incoming_packet > 0 && !tls && !next_packet_ready(mosquitto_socket(mosq))) {
        if (oversized) continue;
        return;
      }
      // During a TLS handshake libmosquitto treats a closed socket as "try again", which would
      // spin on the readable end-of-stream until the attempt times out.
      if (phase == Phase::connecting && tls) {
        char byte = 0;
        if (::recv(mosquitto_socket(mosq), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
          lose({LinkError::Kind::io, 0, "the broker closed the connection before CONNACK"});
          return;
        }
      }
      errno = 0;
      const int rc = mosquitto_loop_read(mosq, 1);
      check_closed(rc, errno);
      if (rc != MOSQ_ERR_SUCCESS) return;
      const int fd = mosquitto_socket(mosq);
      if (phase == Phase::idle || fd < 0) return;
      auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq));
      if (!(ssl != nullptr && SSL_has_pending(ssl) == 1) && !readiness(fd).readable) return;
    }
    read_pending = true;  // more to read: continue after letting other work run
  }

  // During a TLS handshake libmosquitto keeps CONNECT queued (so mosquitto_want_write stays
  // true) but only the handshake may write: ask OpenSSL what it waits for instead.
  bool wants_write() const {
    const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(mosq));
    if (ssl != nullptr && SSL_is_init_finished(ssl) == 0) return SSL_want_write(ssl) == 1;
    return mosquitto_want_write(mosq);
  }

  void service(Readiness ready) {
    if (phase == Phase::idle) return;
    // libmosquitto advances a TLS handshake only from loop_read, whichever way it waits.
    if (ready.readable || phase == Phase::connecting) read_socket();
    if (phase != Phase::idle && mosquitto_socket(mosq) >= 0 && wants_write() &&
        readiness(mosquitto_socket(mosq)).writable) {
      errno = 0;
      const int rc = mosquitto_loop_write(mosq, 1);
      check_closed(rc, errno);
    }
    write_acks();
  }

  // The reactor watches the descriptor edge-triggered: data that arrived between the readiness
  // check and the wait being queued would not complete the wait. A check queued behind the wait
  // closes that gap.
  void schedule_recheck() {
    asio::post(exec, [this, token = std::weak_ptr<bool>(alive)] {
      if (token.expired() || !sd.is_open()) return;
      if (readiness(sd.native_handle()).readable) wake.cancel();
    });
  }

  asio::awaitable<void> sleep_until(Clock::time_point deadline) {
    timer.expires_at(deadline);
    wake.expires_at(Clock::time_point::max());
    co_await asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                     wake.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_await throw_if_cancelled();
  }

  // One round of the manual loop: wait for the socket, the keep-alive tick, a wake-up or the
  // deadline, then let libmosquitto read, write and run its timers.
  asio::awaitable<void> pass(Clock::time_point deadline) {
    sync_socket();
    if (!sd.is_open()) {
      co_await sleep_until(deadline);
      co_return;
    }
    Readiness ready;
    if (read_pending) {
      read_pending = false;
      co_await asio::post(exec, asio::use_awaitable);
      co_await throw_if_cancelled();
      ready.readable = true;
    } else {
      ready = readiness(sd.native_handle());
      const bool want_write = wants_write();
      if (!ready.readable && !(want_write && ready.writable)) {
        timer.expires_at(std::min(deadline, Clock::now() + kMiscPeriod));
        wake.expires_at(Clock::time_point::max());
        schedule_recheck();
        using asio::posix::descriptor_base;
        if (want_write) {
          co_await asio::experimental::make_parallel_group(
              sd.async_wait(descriptor_base::wait_read, asio::deferred),
              sd.async_wait(descriptor_base::wait_write, asio::deferred), timer.async_wait(asio::deferred),
              wake.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        } else {
          co_await asio::experimental::make_parallel_group(
              sd.async_wait(descriptor_base::wait_read, asio::deferred), timer.async_wait(asio::deferred),
              wake.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        }
        co_await throw_if_cancelled();
        if (phase == Phase::idle) {
          sync_socket();
          co_return;
        }
        ready = readiness(sd.native_handle());
      }
    }
    service(ready);
    if (phase != Phase::idle && mosquitto_socket(mosq) >= 0) {
      errno = 0;
      const int rc = mosquitto_loop_misc(mosq);
      check_closed(rc, errno);
    }
    sync_socket();
  }

  // On the blocking pool rather than the resolver's own thread, which serves every lookup of the
  // io_context one at a time and cannot be cancelled: a name server that never answers would hold
  // the deadline, every other lookup and the process's exit. An abandoned wait returns at once;
  // the lookup runs on to its end on its pool thread and its result is dropped.
  asio::awaitable<std::expected<std::string, LinkError>> resolve(Clock::time_point deadline) {
    const Clock::time_point now = Clock::now();
    const Clock::duration left = deadline > now ? deadline - now : Clock::duration::zero();
    auto lookup = address_lookup(opts.host, opts.port);
    auto looked_up = co_await async::with_timeout(
        async::spawn_blocking(std::move(lookup), async::JoinFailure::task(ErrorKind::NetworkError, "mqtt name lookup")),
        left);
    co_await throw_if_cancelled();
    if (!looked_up) {
      co_return std::unexpected(
          LinkError{LinkError::Kind::timeout, 0, fmt::format("resolve {}: timed out", opts.host)});
    }
    if (!*looked_up) {
      co_return std::unexpected(
          LinkError{LinkError::Kind::io, 0, fmt::format("resolve {}: {}", opts.host, looked_up->error().message())});
    }
    if (!**looked_up) {
      co_return std::unexpected(
          LinkError{LinkError::Kind::io, 0, fmt::format("resolve {}: {}", opts.host, (*looked_up)->error())});
    }
    co_return std::move(***looked_up);
  }

  asio::awaitable<std::expected<void, LinkError>> begin_connect(Clock::time_point deadline) {
    refused_code = 0;
    tls_log.clear();
    if (peer) peer->verify_error.clear();
    read_pending = false;
    oversized.reset();
    unsent_acks.clear();
    // Name resolution is ours: libmosquitto's getaddrinfo would block the io thread.
    std::string address = opts.host;
    if (!is_address(opts.host)) {
      auto resolved = co_await resolve(deadline);
      if (!resolved) co_return std::unexpected(resolved.error());
      address = std::move(*resolved);
    }
    phase = Phase::connecting;
    socket_changed = true;
    errno = 0;
    const int rc =
        mosquitto_connect_bind_async(mosq, address.c_str(), opts.port, keep_alive_seconds(), nullptr);
    const int err = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
      LinkError error = classify(rc, err);
      phase = Phase::idle;
      sync_socket();
      co_return std::unexpected(std::move(error));
    }
    sync_socket();
    co_return std::expected<void, LinkError>{};
  }

  // The outcome of the attempt whose events start at index `first`, when it is known.
  std::optional<std::expected<void, LinkError>> take_outcome(std::size_t first) {
    for (std::size_t i = first; i < events.size(); ++i) {
      if (const auto* c = std::get_if<Connected>(&events[i])) {
        const int code = c->code;
        events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
        if (code == 0) return std::expected<void, LinkError>{};
        // libmosquitto closes the socket after a refusal; that Disconnected belongs here too.
        for (std::size_t j = i; j < events.size(); ++j) {
          if (std::holds_alternative<Disconnected>(events[j])) {
            events.erase(events.begin() + static_cast<std::ptrdiff_t>(j));
            break;
          }
        }
        drop();
        return std::unexpected(LinkError{LinkError::Kind::refused, code, std::string(connack_text(code))});
      }
      if (auto* d = std::get_if<Disconnected>(&events[i])) {
        LinkError error = std::move(d->error);
        events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
        return std::unexpected(std::move(error));
      }
    }
    return std::nullopt;
  }
};

namespace {

// Marks the client as driven for the lifetime of one driving call.
class DriveGuard {
public:
  explicit DriveGuard(bool& flag) : flag_(flag) {
    if (flag_) throw std::logic_error("mqtt client: a second coroutine tried to drive the client");
    flag_ = true;
  }
  ~DriveGuard() { flag_ = false; }
  DriveGuard(const DriveGuard&) = delete;
  DriveGuard& operator=(const DriveGuard&) = delete;

private:
  bool& flag_;
};

}  // namespace

std::optional<std::string> string_fault(std::string_view what, std::string_view text, bool binary) {
  constexpr std::size_t kMaxStringBytes = 65535;
  if (text.size() > kMaxStringBytes) {
    return fmt::format("{} is {} bytes long; an MQTT string holds at most {}", what, text.size(), kMaxStringBytes);
  }
  // libmosquitto takes a password as a C string: it would send the bytes before a NUL alone.
  if (binary && text.find('\0') != std::string_view::npos) {
    return fmt::format("{} holds NUL, which the MQTT client would cut it short at", what);
  }
  if (!binary && mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) != MOSQ_ERR_SUCCESS) {
    return fmt::format("{} holds a character MQTT does not carry (a control character or a Unicode non-character)",
                       what);
  }
  return std::nullopt;
}

Result<Client> Client::create(asio::any_io_executor executor, ClientOptions options) {
  if (options.host.empty()) return fail(ErrorKind::ConfigError, "mqtt client: host must not be empty");
  if (options.port == 0) return fail(ErrorKind::ConfigError, "mqtt client: port must be in 1..=65535");
  if (options.client_id.empty())
    return fail(ErrorKind::ConfigError, "mqtt client: client_id must not be empty");
  if (options.password && !options.username) {
    return fail(ErrorKind::ConfigError, "mqtt client: a password needs a username");
  }
  // Asked before the library sees them: libmosquitto, refusing a client id, closes descriptor 0
  // (what its half-made client holds for its sockets), whatever the process keeps there.
  for (const auto& [what, text, binary] :
       {std::tuple<std::string_view, const std::string*, bool>{"client_id", &options.client_id, false},
        {"username", options.username ? &*options.username : nullptr, false},
        {"password", options.password ? &*options.password : nullptr, true}}) {
    if (text == nullptr) continue;
    if (auto refused = string_fault(what, *text, binary)) {
      return fail(ErrorKind::ConfigError, fmt::format("mqtt client: {}", *refused));
    }
  }
  if (options.keep_alive.count() < 0 || options.keep_alive.count() > 65535) {
    return fail(ErrorKind::ConfigError, fmt::format("keep_alive {}s exceeds the u16 second limit (65535)",
                                                    options.keep_alive.count()));
  }
  if (options.max_inflight == 0)
    return fail(ErrorKind::ConfigError, "mqtt client: max_inflight must be at least 1");

  init_library_once();
  auto impl = std::make_unique<Impl>(std::move(executor), std::move(options));
  const ClientOptions& o = impl->opts;
  if (o.tls) {
    auto ctx = build_tls_context(*o.tls);
    if (!ctx) return std::unexpected(ctx.error());
    impl->tls = std::move(*ctx);
    impl->peer = std::make_unique<TlsPeer>(TlsPeer{o.host, is_address(o.host), {}});
    if (auto bound = bind_tls_to_host(impl->tls->native(), impl->peer.get()); !bound) {
      return std::unexpected(bound.error());
    }
  }

  errno = 0;
  impl->mosq = mosquitto_new(o.client_id.c_str(), o.clean_session, impl.get());
  if (impl->mosq == nullptr) {
    return fail(ErrorKind::MqttError,
                fmt::format("mqtt client: create: {}", std::strerror(errno != 0 ? errno : ENOMEM)));
  }
  if (auto configured = impl->configure(); !configured) return std::unexpected(configured.error());
  return Client(std::move(impl));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const asio::any_io_executor& Client::executor() const { return impl_->exec; }
const ClientOptions& Client::options() const { return impl_->opts; }

asio::awaitable<std::expected<void, LinkError>> Client::begin_connect(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  DriveGuard guard(s.driving);
  co_return co_await s.begin_connect(deadline_after(limit));
}

asio::awaitable<std::expected<void, LinkError>> Client::connect(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  DriveGuard guard(s.driving);
  const auto deadline = deadline_after(limit);
  const std::size_t first = s.events.size();
  auto started = co_await s.begin_connect(deadline);
  if (!started) co_return std::unexpected(started.error());
  for (;;) {
    if (auto outcome = s.take_outcome(first)) co_return std::move(*outcome);
    if (Clock::now() >= deadline) {
      s.drop();
      co_return std::unexpected(
          LinkError{LinkError::Kind::timeout, 0, fmt::format("no CONNACK within {}ms", limit.count())});
    }
    co_await s.pass(deadline);
  }
}

asio::awaitable<std::optional<Event>> Client::next_event(Clock::time_point deadline) {
  Impl& s = *impl_;
  DriveGuard guard(s.driving);
  for (;;) {
    if (!s.events.empty()) {
      Event e = std::move(s.events.front());
      s.events.pop_front();
      co_return e;
    }
    if (Clock::now() >= deadline) co_return std::nullopt;
    co_await s.pass(deadline);
  }
}

asio::awaitable<std::optional<Event>> Client::next_event(std::chrono::milliseconds limit) {
  return next_event(deadline_after(limit));
}

Result<std::uint16_t> Client::publish(std::string_view topic, std::string_view payload, Qos qos,
                                      bool retain) {
  Impl& s = *impl_;
  if (s.phase != Phase::connected) return fail(ErrorKind::MqttError, "mqtt client: not connected");
  if (topic.find('\0') != std::string_view::npos) {
    return fail(ErrorKind::MqttError, "mqtt client: topic contains a NUL byte");
  }
  if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail(ErrorKind::MqttError,
                fmt::format("mqtt client: {}", mosquitto_strerror(MOSQ_ERR_PAYLOAD_SIZE)));
  }
  const std::string t(topic);
  int mid = 0;
  errno = 0;
  const int rc = mosquitto_publish(s.mosq, &mid, t.c_str(), static_cast<int>(payload.size()), payload.data(),
                                   static_cast<int>(qos), retain);
  const int err = errno;
  if (rc != MOSQ_ERR_SUCCESS && qos != Qos::at_most_once && mid != 0 && write_failed(rc)) {
    // The message passed every check and was queued before its write failed: libmosquitto keeps
    // it with the unacknowledged ones and sends it again after the next connect. Refusing it here
    // would have the owner publish a second copy, one exchange more than it counts (a broker over
    // its QoS 2 quota drops a message while answering PUBREC). The connection is gone: say so now.
    s.lose(s.classify(rc, err));
    return static_cast<std::uint16_t>(mid);
  }
  s.after_change();
  if (rc != MOSQ_ERR_SUCCESS) return fail(ErrorKind::MqttError, fmt::format("mqtt client: {}", s.rc_text(rc, err)));
  return static_cast<std::uint16_t>(mid);
}

Result<std::uint16_t> Client::subscribe(std::string_view filter, Qos qos) {
  Impl& s = *impl_;
  auto f = s.usable_filter(filter);
  if (!f) return std::unexpected(std::move(f.error()));
  return s.request([&](int* mid) {
    return mosquitto_subscribe(s.mosq, mid, f->c_str(), static_cast<int>(qos));
  });
}

Result<std::uint16_t> Client::unsubscribe(std::string_view filter) {
  Impl& s = *impl_;
  auto f = s.usable_filter(filter);
  if (!f) return std::unexpected(std::move(f.error()));
  return s.request([&](int* mid) { return mosquitto_unsubscribe(s.mosq, mid, f->c_str()); });
}

void Client::disconnect() {
  Impl& s = *impl_;
  switch (s.phase) {
    case Phase::idle:
    case Phase::closing:
      return;
    case Phase::connecting:
      s.lose({LinkError::Kind::requested, 0, "disconnected on request"});
      return;
    case Phase::connected:
      break;
  }
  s.phase = Phase::closing;
  // The DISCONNECT may be written at once, in which case the library reports the end right here.
  if (mosquitto_disconnect(s.mosq) != MOSQ_ERR_SUCCESS)
    s.lose({LinkError::Kind::requested, 0, "disconnected on request"});
  s.after_change();
}

asio::awaitable<bool> Client::close(Clock::time_point deadline) {
  Impl& s = *impl_;
  DriveGuard guard(s.driving);
  if (s.phase != Phase::connected) {
    s.drop();
    co_return false;
  }
  // A descriptor of our own keeps the connection open once the library closes its socket after
  // writing DISCONNECT: the end of the stream the broker sends when it has read it arrives there.
  const int library_fd = mosquitto_socket(s.mosq);
  const int own_fd = library_fd >= 0 ? ::fcntl(library_fd, F_DUPFD_CLOEXEC, 0) : -1;
  asio::posix::stream_descriptor end(s.exec);
  if (own_fd >= 0) {
    boost::system::error_code ec;
    end.assign(own_fd, ec);
    if (ec) ::close(own_fd);
  }
  disconnect();
  while (s.phase != Phase::idle) {
    if (Clock::now() >= deadline) {
      s.drop();
      co_return false;
    }
    co_await s.pass(deadline);
  }
  if (!end.is_open()) co_return false;
  for (;;) {
    std::array<char, 512> sink;
    const ssize_t n = ::recv(end.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
    if (n == 0) co_return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return false;
    if (n > 0) continue;
    if (Clock::now() >= deadline) co_return false;
    s.timer.expires_at(deadline);
    co_await asio::experimental::make_parallel_group(
        end.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred), s.timer.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_await throw_if_cancelled();
  }
}

void Client::abort() { impl_->drop(); }

Result<void> Client::forget_unacknowledged() {
  Impl& s = *impl_;
  s.drop();
  // The library keeps its outgoing messages until the client is made afresh: the one way to drop
  // them. Its options and callbacks go with them.
  if (const int rc = mosquitto_reinitialise(s.mosq, s.opts.client_id.c_str(), s.opts.clean_session, &s);
      rc != MOSQ_ERR_SUCCESS) {
    return fail(ErrorKind::MqttError, fmt::format("mqtt client: reinitialise: {}", mosquitto_strerror(rc)));
  }
  s.events.erase(std::remove_if(s.events.begin(), s.events.end(),
                                [](const Event& e) { return std::holds_alternative<Published>(e); }),
                 s.events.end());
  s.sync_socket();
  return s.configure();
}

bool Client::connected() const { return impl_->phase == Phase::connected; }

void Client::set_log_hook(LogHook hook) { impl_->log_hook = std::move(hook); }

}  // namespace brenvo::mqtt
