// OPC UA client session: transport handshake, secure channel, session set-up, and the event loop
// that carries requests, keeps the session alive and renews the channel token.
#include "daemon/driver/opcua/client.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/notify.hpp"
#include "daemon/common/async/oneshot.hpp"
#include "daemon/common/crypto/crypto.hpp"
#include "daemon/driver/opcua/secret.hpp"

namespace brenvo::driver::opcua {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using HostLookup = std::expected<tcp::resolver::results_type, std::string>;

// The server's addresses by the system resolver, as a job for the blocking pool: Asio's own resolver
// thread serves every lookup of the process one at a time and cannot be cancelled, so a name server
// that never answers would hold the set-up past its time limit, every other lookup, and the exit.
// Built outside any coroutine: g++ 12 mishandles init-captures of lambdas made inside one.
std::function<HostLookup()> host_lookup(std::string host, std::uint16_t port) {
  return [host = std::move(host), port]() -> HostLookup {
    asio::io_context context;
    tcp::resolver resolver(context);
    error_code ec;
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) return std::unexpected(ec.message());
    return results;
  };
}

// Server_ServerStatus_State: the light read that keeps an idle session alive.
constexpr std::uint32_t kServerStateNode = 2259;

bool policy_matches(std::string_view uri, std::string_view name) {
  const auto hash = uri.rfind('#');
  const std::string_view tail = hash == std::string_view::npos ? uri : uri.substr(hash + 1);
  if (tail.size() != name.size()) return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) !=
        std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

// A cancelled operation (a time limit, an aborted task) is not a failure of the connection: it
// travels on as the cancellation it is, so that a caller's time limit reports as a time-out.
Failure io_failure(const error_code& ec, std::string_view what) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec == asio::error::eof || ec == asio::error::connection_reset) {
    return Failure{status::BadConnectionClosed, fmt::format("{}: connection closed by the server", what)};
  }
  return Failure{status::BadCommunicationError, fmt::format("{}: {}", what, ec.message())};
}

}  // namespace

std::vector<std::string> check_config(const ClientConfig& config) {
  std::vector<std::string> errors;
  if (config.application_name.empty()) errors.emplace_back("application name is empty");
  if (config.application_uri.empty()) errors.emplace_back("application uri is empty");
  if (config.pki_dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*config.pki_dir, ec)) {
      errors.push_back(fmt::format("certificate store {} is not a directory", config.pki_dir->string()));
    }
  }
  if (config.limits.receive_buffer < kMinBufferSize || config.limits.send_buffer < kMinBufferSize) {
    errors.push_back(fmt::format("transport buffers must hold at least {} bytes", kMinBufferSize));
  }
  return errors;
}

struct Session::Impl {
  struct Outgoing {
    Bytes bytes;
    bool closes = false;  // CLO: the writer shuts the connection down after it
    bool poison = false;  // the stream is out of step: close without sending
  };

  Impl(asio::any_io_executor executor, ClientConfig c, EndpointChoice e, Identity i)
      : config(std::move(c)),
        endpoint(std::move(e)),
        identity(std::move(i)),
        socket(executor),
        assembler(config.limits.max_message, config.limits.max_chunks) {}

  ClientConfig config;
  EndpointChoice endpoint;
  Identity identity;
  tcp::socket socket;
  Assembler assembler;
  TransportLimits server;  // what the server takes, from its ACK
  Endpoint chosen;
  Bytes rx;

  std::mutex mu;  // guards everything below up to the notifications
  std::uint32_t channel_id = 0;
  std::uint32_t token_id = 0;
  std::uint32_t sequence = 1;
  std::uint32_t next_request_id = 1;
  std::uint32_t next_handle = 1;
  NodeId auth_token;
  std::map<std::uint32_t, async::OneShotSender<Outcome<Bytes>>> pending;
  std::deque<Outgoing> outbox;
  std::optional<async::OneShotSender<bool>> clo_sent;
  bool active = false;
  bool ended = false;
  std::optional<Failure> end_reason;

  std::atomic<std::int64_t> revised_timeout_ms{0};
  std::atomic<std::uint32_t> token_lifetime_ms{0};
  std::atomic<SteadyClock::rep> last_request{0};
  SteadyClock::time_point token_issued{};

  // The event loop parks only on I/O objects of the io_context (its socket and two timers), never
  // on a primitive the session owns: an io_context torn down under a running loop then frees it.
  std::weak_ptr<Session> owner;
  asio::any_io_executor loop_executor;  // the loop task's strand, once it runs
  std::optional<asio::steady_timer> wake;
  std::optional<asio::steady_timer> tick;
  std::atomic<bool> wake_posted{false};
  std::uint32_t renewal_id = 0;  // the request id of the pending token renewal (0: none)
  std::uint32_t renewal_handle = 0;
  async::Notify state_changed;

  // Wakes the writer from any thread: the timer is touched only on the loop's strand.
  void wake_writer() {
    asio::any_io_executor executor;
    {
      std::lock_guard lock(mu);
      if (ended || !loop_executor) return;
      executor = loop_executor;
    }
    if (wake_posted.exchange(true)) return;
    asio::post(executor, [weak = owner] {
      if (auto session = weak.lock()) {
        if (session->impl_->wake) session->impl_->wake->cancel();
      }
    });
  }

  RequestHead next_head() {
    std::lock_guard lock(mu);
    return RequestHead{auth_token, next_handle++, 0};
  }

  void set_end_reason(Failure f) {
    std::lock_guard lock(mu);
    if (!end_reason) end_reason = std::move(f);
  }

  // Ends the session for good: every waiting request fails with the reason the loop ended.
  void finish() {
    std::map<std::uint32_t, async::OneShotSender<Outcome<Bytes>>> waiting;
    Failure reason{status::BadConnectionClosed, "session ended"};
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      active = false;
      waiting.swap(pending);
      outbox.clear();
      clo_sent.reset();
      if (end_reason) reason = *end_reason;
    }
    for (auto& [id, sender] : waiting) sender.send(std::unexpected(reason));
    error_code ignored;
    socket.close(ignored);
    // On the loop's strand (finish runs at the end of the loop): the writer and the ticker end.
    if (wake) wake->cancel();
    if (tick) tick->cancel();
    state_changed.notify_one();
  }

  // Queues a framed message for the writer; answers its reply receiver.
  // A renewal is recorded as such under the same lock, so that its answer updates the token.
  Outcome<async::OneShotReceiver<Outcome<Bytes>>> enqueue(std::string_view type,
                                                          std::span<const std::uint8_t> body,
                                                          bool open, std::uint32_t renewal_of = 0) {
    auto [tx, rx_] = async::oneshot<Outcome<Bytes>>();
    {
      std::lock_guard lock(mu);
      if (ended) {
        return failure(end_reason ? end_reason->status : status::BadConnectionClosed,
                       end_reason ? end_reason->context : "session ended");
      }
      if (server.max_message != 0 && body.size() > server.max_message) {
        return failure(status::BadEncodingLimitsExceeded,
                       fmt::format("request of {} bytes exceeds the server's {} bytes", body.size(),
                                   server.max_message));
      }
      const std::uint32_t id = next_request_id++;
      Outcome<Bytes> framed;
      if (open) {
        framed = frame_open(channel_id, sequence, id, body);
      } else {
        framed = frame_message(type, channel_id, token_id, sequence, id, body, server.receive_buffer,
                               server.max_chunks);
      }
      if (!framed) return std::unexpected(framed.error());
      if (renewal_of != 0) {
        renewal_id = id;
        renewal_handle = renewal_of;
      }
      pending.emplace(id, std::move(tx));
      outbox.push_back(Outgoing{std::move(*framed), false, false});
    }
    last_request.store(SteadyClock::now().time_since_epoch().count());
    wake_writer();
    return std::move(rx_);
  }

  // The stream cannot be trusted any more (a response that does not decode): the writer closes it.
  void poison(const Failure& why) {
    set_end_reason(why);
    {
      std::lock_guard lock(mu);
      if (ended) return;
      outbox.push_front(Outgoing{{}, false, true});
    }
    wake_writer();
  }

  asio::awaitable<Outcome<Bytes>> request(std::span<const std::uint8_t> body) {
    auto receiver = enqueue("MSG", body, false);
    if (!receiver) co_return std::unexpected(receiver.error());
    std::optional<Outcome<Bytes>> reply = co_await receiver->recv();
    if (!reply) reply = failure(status::BadConnectionClosed, "session ended");
    if (!*reply) reply->error().sent = true;
    co_return std::move(*reply);
  }

  // ---- the byte stream ----

  asio::awaitable<Outcome<>> send(std::span<const std::uint8_t> bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    (void)n;
    if (ec) co_return std::unexpected(io_failure(ec, "send"));
    co_return Outcome<>{};
  }

  struct Chunk {
    ChunkHeader header;
    std::span<const std::uint8_t> payload;
  };

  asio::awaitable<Outcome<Chunk>> read_chunk() {
    std::array<std::uint8_t, kHeaderSize> head{};
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), use_tuple);
    (void)n;
    if (ec) co_return std::unexpected(io_failure(ec, "receive"));
    auto header = decode_chunk_header(head);
    if (!header) co_return std::unexpected(header.error());
    if (header->size > config.limits.receive_buffer) {
      co_return failure(status::BadTcpMessageTooLarge,
                        fmt::format("chunk of {} bytes exceeds the receive buffer of {} bytes",
                                    header->size, config.limits.receive_buffer));
    }
    rx.resize(header->size - kHeaderSize);
    auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(rx), use_tuple);
    (void)n2;
    if (ec2) co_return std::unexpected(io_failure(ec2, "receive"));
    co_return Chunk{*header, rx};
  }

  asio::awaitable<Outcome<Assembler::Message>> next_message() {
    for (;;) {
      Outcome<Chunk> chunk = co_await read_chunk();
      if (!chunk) co_return std::unexpected(chunk.error());
      const std::string_view type = chunk->header.type;
      if (type == "ERR") co_return std::unexpected(decode_error(chunk->payload));
      if (type != "MSG" && type != "OPN") {
        co_return failure(status::BadTcpMessageTypeInvalid, fmt::format("unexpected {} message", type));
      }
      if (type == "OPN" && chunk->header.chunk != 'F') {
        co_return failure(status::BadTcpMessageTypeInvalid, "chunked open secure channel response");
      }
      auto body = decode_chunk_body(type, chunk->payload);
      if (!body) co_return std::unexpected(body.error());
      std::uint32_t expected_channel = 0;
      {
        std::lock_guard lock(mu);
        expected_channel = channel_id;
      }
      if (expected_channel != 0 && body->channel_id != expected_channel) {
        co_return failure(status::BadSecureChannelIdInvalid,
                          fmt::format("message for channel {} on channel {}", body->channel_id,
                                      expected_channel));
      }
      bool awaited = false;
      {
        std::lock_guard lock(mu);
        awaited = pending.contains(body->request_id) || (renewal_id != 0 && body->request_id == renewal_id);
      }
      auto message = assembler.add(chunk->header.chunk, *body, awaited);
      if (!message) co_return std::unexpected(message.error());
      if (*message) co_return std::move(**message);
    }
  }

  // Set-up exchanges, before the event loop runs: send, then read until the answer arrives.
  asio::awaitable<Outcome<Bytes>> exchange(std::span<const std::uint8_t> body, bool open) {
    auto receiver = enqueue("MSG", body, open);
    if (!receiver) co_return std::unexpected(receiver.error());
    Bytes framed;
    {
      std::lock_guard lock(mu);
      framed = std::move(outbox.back().bytes);
      outbox.pop_back();
    }
    Outcome<> sent = co_await send(framed);
    if (!sent) co_return std::unexpected(sent.error());
    for (;;) {
      Outcome<Assembler::Message> message = co_await next_message();
      if (!message) co_return std::unexpected(message.error());
      if (deliver(message->request_id, std::move(message->body))) break;
    }
    std::optional<Outcome<Bytes>> reply = co_await receiver->recv();
    if (!reply) co_return failure(status::BadConnectionClosed, "session ended");
    co_return std::move(*reply);
  }

  // Hands a message to its waiting request; a reply nobody waits for any more is dropped.
  bool deliver(std::uint32_t request_id, Outcome<Bytes> body) {
    std::optional<async::OneShotSender<Outcome<Bytes>>> sender;
    bool renewal = false;
    {
      std::lock_guard lock(mu);
      renewal = request_id != 0 && request_id == renewal_id;
    }
    if (renewal) return renewed(std::move(body));
    {
      std::lock_guard lock(mu);
      auto it = pending.find(request_id);
      if (it == pending.end()) return false;
      sender.emplace(std::move(it->second));
      pending.erase(it);
    }
    sender->send(std::move(body));
    return true;
  }

  asio::awaitable<Outcome<>> open_channel() {
    const RequestHead head = next_head();
    const std::uint32_t lifetime = static_cast<std::uint32_t>(config.channel_lifetime.count());
    const Bytes body = encode_open_channel(head, false, lifetime);
    Outcome<Bytes> reply = co_await exchange(body, true);
    if (!reply) co_return std::unexpected(reply.error());
    auto token = decode_open_channel(*reply, head.handle);
    if (!token) co_return std::unexpected(token.error());
    {
      std::lock_guard lock(mu);
      channel_id = token->channel_id;
      token_id = token->token_id;
    }
    token_lifetime_ms.store(token->lifetime_ms);
    token_issued = SteadyClock::now();
    co_return Outcome<>{};
  }

  // ---- the event loop ----

  // The answer to a token renewal: the new token serves every message framed from now on.
  bool renewed(Outcome<Bytes> body) {
    std::uint32_t handle = 0;
    {
      std::lock_guard lock(mu);
      handle = renewal_handle;
      renewal_id = 0;
    }
    Outcome<SecurityToken> token = body ? decode_open_channel(*body, handle) : std::unexpected(body.error());
    bool other_channel = false;
    if (token) {
      std::lock_guard lock(mu);
      other_channel = token->channel_id != channel_id;
      if (!other_channel) token_id = token->token_id;
    }
    if (!token || other_channel) {
      poison(token ? Failure{status::BadSecureChannelIdInvalid, "renewal answered for another channel"}
                   : token.error());
      return true;
    }
    token_lifetime_ms.store(token->lifetime_ms);
    token_issued = SteadyClock::now();
    return true;
  }

  asio::awaitable<void> reader_loop() {
    for (;;) {
      Outcome<Assembler::Message> message = co_await next_message();
      if (!message) {
        set_end_reason(message.error());
        co_return;
      }
      deliver(message->request_id, std::move(message->body));
    }
  }

  // The queued messages; nullopt once the session ended.
  std::optional<std::deque<Outgoing>> take_outbox() {
    std::lock_guard lock(mu);
    if (ended) return std::nullopt;
    std::deque<Outgoing> batch;
    batch.swap(outbox);
    return batch;
  }

  // Whether a token renewal awaits its answer; nullopt once the session ended.
  std::optional<bool> renewing() {
    std::lock_guard lock(mu);
    if (ended) return std::nullopt;
    return renewal_id != 0;
  }

  // Ends when the loop ends (its timer is cancelled). The session is kept alive by the completion
  // handler it is spawned with, not by the coroutine: a release build of g++ 12 freed a session
  // held by the frame twice when the frame was its last owner.
  static asio::awaitable<void> writer_loop(Impl& s) {
    for (;;) {
      s.wake_posted.store(false);
      // (No co_return inside a locked scope: g++ 12 mishandles locals of such a scope.)
      std::optional<std::deque<Outgoing>> taken = s.take_outbox();
      if (!taken) co_return;
      std::deque<Outgoing> batch = std::move(*taken);
      if (batch.empty()) {
        s.wake->expires_at(asio::steady_timer::time_point::max());
        auto [ec] = co_await s.wake->async_wait(use_tuple);
        (void)ec;
        continue;
      }
      for (Outgoing& out : batch) {
        if (out.poison) {
          error_code ignored;
          s.socket.close(ignored);
          co_return;
        }
        Outcome<> sent = co_await s.send(out.bytes);
        if (!sent) {
          s.set_end_reason(sent.error());
          error_code ignored;
          s.socket.close(ignored);
          co_return;
        }
        if (out.closes) {
          s.set_end_reason(Failure{status::BadSecureChannelClosed, "session closed"});
          error_code ignored;
          s.socket.shutdown(tcp::socket::shutdown_send, ignored);
          std::optional<async::OneShotSender<bool>> done;
          {
            std::lock_guard lock(s.mu);
            done = std::move(s.clo_sent);
            s.clo_sent.reset();
          }
          if (done) done->send(true);
          co_return;
        }
      }
    }
  }

  // Keeps an idle session alive with a light read and renews the channel token at three quarters
  // of its lifetime; neither waits for its answer (the reader takes care of both).
  static asio::awaitable<void> ticker_loop(Impl& s) {
    const auto session_timeout = std::chrono::milliseconds(s.revised_timeout_ms.load());
    const auto keep_alive =
        std::max<std::chrono::milliseconds>(session_timeout / 3, std::chrono::milliseconds(100));
    for (;;) {
      const auto lifetime = std::chrono::milliseconds(s.token_lifetime_ms.load());
      const std::optional<bool> state = s.renewing();
      if (!state) co_return;
      const bool renewing = *state;
      const auto renew_at = lifetime.count() > 0 && !renewing ? s.token_issued + lifetime * 3 / 4
                                                              : SteadyClock::time_point::max();
      const auto idle_since = SteadyClock::time_point(SteadyClock::duration(s.last_request.load()));
      const auto keep_alive_at = idle_since + keep_alive;
      const auto now = SteadyClock::now();
      const auto next = std::min(renew_at, keep_alive_at);
      if (next > now) {
        s.tick->expires_at(next);
        auto [ec] = co_await s.tick->async_wait(use_tuple);
        if (ec) co_return;
        continue;
      }
      if (now >= renew_at) {
        const RequestHead head = s.next_head();
        const Bytes body = encode_open_channel(head, true, static_cast<std::uint32_t>(s.config.channel_lifetime.count()));
        auto receiver = s.enqueue("OPN", body, true, head.handle);
        if (!receiver) co_return;
        continue;
      }
      ReadItem item;
      item.node.numeric = kServerStateNode;
      const RequestHead head = s.next_head();
      const Bytes body = encode_read(head, std::span(&item, 1));
      auto receiver = s.enqueue("MSG", body, false);  // its answer is dropped on arrival
      if (!receiver) co_return;
    }
  }

  Outcome<Bytes> identity_token(const CreatedSession& created) {
    const bool anonymous = !identity.user.has_value();
    const UserTokenType wanted = anonymous ? UserTokenType::anonymous : UserTokenType::user_name;
    std::vector<const UserTokenPolicy*> offered;
    for (const UserTokenPolicy& p : chosen.user_tokens) {
      if (p.type == wanted) offered.push_back(&p);
    }
    if (offered.empty()) {
      return failure(status::BadIdentityTokenInvalid,
                     anonymous ? "the endpoint offers no anonymous login"
                               : "the endpoint offers no user-name login");
    }
    if (anonymous) return encode_anonymous_token(offered.front()->policy_id);
    const Bytes& certificate =
        created.server_certificate.empty() ? chosen.server_certificate : created.server_certificate;
    auto secret = protect_password(offered, identity.password, created.server_nonce, certificate);
    if (!secret) return std::unexpected(secret.error());
    return encode_user_name_token(secret->policy_id, *identity.user, secret->secret,
                                  secret->algorithm.empty() ? std::nullopt
                                                            : std::optional<std::string_view>(secret->algorithm));
  }

  asio::awaitable<Outcome<>> create_and_activate() {
    RequestHead head = next_head();
    Bytes nonce(32);
    if (!crypto::random_bytes(nonce)) co_return failure(status::BadUnexpectedError, "no random nonce");
    // A named description: g++ 12 destroys a braced temporary inside a coroutine too early.
    ClientDescription description;
    description.application_uri = config.application_uri;
    description.application_name = config.application_name;
    // The session names the endpoint as the server advertises it (the server looks its login
    // policies up by it), though the connection goes to the configured host and port.
    const std::string& advertised = chosen.url.empty() ? endpoint.url : chosen.url;
    const Bytes create = encode_create_session(head, description, advertised, config.application_name,
                                               nonce, static_cast<double>(config.session_timeout.count()));
    Outcome<Bytes> reply = co_await exchange(create, false);
    if (!reply) co_return std::unexpected(reply.error());
    auto created = decode_create_session(*reply, head.handle);
    if (!created) co_return std::unexpected(created.error());
    {
      std::lock_guard lock(mu);
      auth_token = created->authentication_token;
    }
    revised_timeout_ms.store(static_cast<std::int64_t>(created->revised_timeout_ms));
    auto token = identity_token(*created);
    if (!token) co_return std::unexpected(token.error());
    head = next_head();
    const Bytes activate = encode_activate_session(head, *token);
    reply = co_await exchange(activate, false);
    if (!reply) co_return std::unexpected(reply.error());
    co_return decode_activate_session(*reply, head.handle);
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

asio::awaitable<Outcome<std::shared_ptr<Session>>> Session::connect(ClientConfig config,
                                                                    EndpointChoice endpoint,
                                                                    Identity identity) {
  auto where = parse_endpoint_url(endpoint.url);
  if (!where) co_return std::unexpected(where.error());
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(executor, std::move(config), std::move(endpoint), std::move(identity));
  Impl& s = *impl;

  std::vector<tcp::endpoint> addresses;
  for (const asio::ip::address& address : s.endpoint.addresses) addresses.emplace_back(address, where->port);
  if (addresses.empty()) {
    // A caller's time limit abandons the wait; the lookup runs on to its end on its pool thread.
    auto looked_up = co_await async::spawn_blocking(
        host_lookup(where->host, where->port), async::JoinFailure::task(ErrorKind::NetworkError, "opc ua name lookup"));
    if (!looked_up || !*looked_up) {
      const std::string why = looked_up ? looked_up->error() : looked_up.error().message();
      co_return failure(status::BadCommunicationError, fmt::format("cannot resolve {}: {}", where->host, why));
    }
    for (const auto& found : **looked_up) addresses.push_back(found.endpoint());
  }
  auto [cec, peer] = co_await asio::async_connect(s.socket, addresses, use_tuple);
  (void)peer;
  if (cec) {
    co_return failure(status::BadCommunicationError,
                      fmt::format("connect to {}:{}: {}", where->host, where->port, cec.message()));
  }
  error_code ignored;
  s.socket.set_option(tcp::no_delay(true), ignored);

  const Bytes hello = encode_hello(s.config.limits, s.endpoint.url);
  Outcome<> sent = co_await s.send(hello);
  if (!sent) co_return std::unexpected(sent.error());
  Outcome<Impl::Chunk> ack = co_await s.read_chunk();
  if (!ack) co_return std::unexpected(ack.error());
  if (ack->header.type == "ERR") co_return std::unexpected(decode_error(ack->payload));
  if (ack->header.type != "ACK") {
    co_return failure(status::BadTcpMessageTypeInvalid,
                      fmt::format("expected an acknowledge, got {}", ack->header.type));
  }
  auto limits = decode_ack(ack->payload);
  if (!limits) co_return std::unexpected(limits.error());
  s.server = *limits;

  Outcome<> opened = co_await s.open_channel();
  if (!opened) co_return std::unexpected(opened.error());

  const RequestHead head = s.next_head();
  const Bytes get = encode_get_endpoints(head, s.endpoint.url);
  Outcome<Bytes> reply = co_await s.exchange(get, false);
  if (!reply) co_return std::unexpected(reply.error());
  auto endpoints = decode_get_endpoints(*reply, head.handle);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  const Endpoint* match = nullptr;
  for (const Endpoint& e : *endpoints) {
    if (match == nullptr && e.security_mode == 1 && policy_matches(e.security_policy_uri, s.endpoint.policy)) {
      match = &e;
    }
  }
  if (match == nullptr) {
    co_return failure(status::BadSecurityPolicyRejected,
                      fmt::format("the server offers no endpoint with security policy {} and "
                                  "message security mode None",
                                  s.endpoint.policy));
  }
  s.chosen = *match;
  auto session = std::make_shared<Session>(std::move(impl));
  session->impl_->owner = session;
  co_return session;
}

asio::awaitable<void> Session::run() {
  const std::shared_ptr<Session> self = shared_from_this();
  Impl& s = *impl_;
  // However the loop ends (connection lost, closed, or the task aborted), waiting requests fail.
  struct Finish {
    Impl& s;
    ~Finish() { s.finish(); }
  } finish{s};
  Outcome<> ready = co_await s.create_and_activate();
  if (!ready) {
    s.set_end_reason(ready.error());
    co_return;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  s.wake.emplace(executor);
  s.tick.emplace(executor);
  {
    std::lock_guard lock(s.mu);
    s.active = true;
    s.loop_executor = executor;
  }
  s.last_request.store(SteadyClock::now().time_since_epoch().count());
  s.state_changed.notify_one();
  asio::co_spawn(executor, Impl::writer_loop(s), [self](const std::exception_ptr&) {});
  asio::co_spawn(executor, Impl::ticker_loop(s), [self](const std::exception_ptr&) {});
  co_await s.reader_loop();
}

asio::awaitable<bool> Session::wait_connected() {
  for (;;) {
    bool active = false;
    bool ended = false;
    {
      std::lock_guard lock(impl_->mu);
      active = impl_->active;
      ended = impl_->ended;
    }
    if (active) co_return true;
    if (ended) co_return false;
    co_await impl_->state_changed.notified();
  }
}

asio::awaitable<Outcome<std::vector<DataValue>>> Session::read(std::vector<ReadItem> items) {
  const RequestHead head = impl_->next_head();
  const Bytes body = encode_read(head, items);
  Outcome<Bytes> reply = co_await impl_->request(body);
  if (!reply) co_return std::unexpected(reply.error());
  auto values = decode_read(*reply, head.handle);
  if (!values && values.error().status == status::BadDecodingError) impl_->poison(values.error());
  co_return values;
}

asio::awaitable<Outcome<std::vector<std::uint32_t>>> Session::write(std::vector<WriteItem> items) {
  const RequestHead head = impl_->next_head();
  const Bytes body = encode_write(head, items);
  Outcome<Bytes> reply = co_await impl_->request(body);
  if (!reply) co_return std::unexpected(reply.error());
  auto codes = decode_write(*reply, head.handle, items.size());
  if (!codes && codes.error().status == status::BadDecodingError) impl_->poison(codes.error());
  // An answer that cannot be read, or that answers something else, tells nothing of the write.
  if (!codes && (codes.error().status == status::BadDecodingError || codes.error().status == status::BadUnknownResponse)) {
    codes.error().sent = true;
  }
  co_return codes;
}

asio::awaitable<Outcome<>> Session::close() {
  const RequestHead head = impl_->next_head();
  const Bytes body = encode_close_session(head);
  Outcome<Bytes> reply = co_await impl_->request(body);
  Outcome<> closed = reply ? decode_close_session(*reply, head.handle) : std::unexpected(reply.error());
  const Bytes clo = encode_close_channel(impl_->next_head());
  auto [tx, rx] = async::oneshot<bool>();
  bool queued = false;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->ended) {
      auto framed = frame_message("CLO", impl_->channel_id, impl_->token_id, impl_->sequence,
                                  impl_->next_request_id++, clo, impl_->server.receive_buffer, 0);
      if (framed) {
        impl_->clo_sent.emplace(std::move(tx));
        Impl::Outgoing& out = impl_->outbox.emplace_back();
        out.bytes = std::move(*framed);
        out.closes = true;
        queued = true;
      }
    }
  }
  if (queued) {
    impl_->wake_writer();
    std::optional<bool> sent = co_await rx.recv();
    (void)sent;
  }
  co_return closed;
}

std::chrono::milliseconds Session::revised_session_timeout() const {
  return std::chrono::milliseconds(impl_->revised_timeout_ms.load());
}

std::optional<Failure> Session::end_reason() const {
  std::lock_guard lock(impl_->mu);
  return impl_->end_reason;
}

std::uint32_t Session::channel_token_id() const {
  std::lock_guard lock(impl_->mu);
  return impl_->token_id;
}

}  // namespace brenvo::driver::opcua
