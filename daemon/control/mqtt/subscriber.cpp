// The MQTT control subscriber task: idle, build, connect, subscribe, run, back off.
#include "daemon/control/mqtt/subscriber.hpp"

#include <optional>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/control/mqtt/inbound.hpp"
#include "daemon/control/mqtt/log_target.hpp"
#include "daemon/control/mqtt/session.hpp"
#include "daemon/control/mqtt/store.hpp"
#include "daemon/logging/logging.hpp"

namespace asio = boost::asio;

namespace brenvo::control_mqtt {

namespace {

constexpr auto kIdleRecheck = std::chrono::seconds(30);
constexpr auto kQuietRecheck = std::chrono::seconds(5);

using ConfigWatch = async::WatchReceiver<std::uint64_t>;

// Store reads off the io threads, as named callables (g++ 12 mishandles capturing lambdas made
// inside a coroutine).
struct LoadConfig {
  std::shared_ptr<ControlMqttStore> store;
  ControlMqttConfig operator()() const { return store->load_config(); }
};

asio::awaitable<ControlMqttConfig> load_settings(const std::shared_ptr<ControlMqttStore>& store) {
  // Named first: g++ 12 mishandles a braced aggregate passed straight to a coroutine.
  LoadConfig job{store};
  auto loaded = co_await async::spawn_blocking(std::move(job),
                                               async::JoinFailure::task(ErrorKind::StorageError, "control mqtt load"));
  // Only a pool that is shutting down refuses; the defaults leave the subscriber idle.
  if (!loaded) co_return ControlMqttConfig{};
  co_return std::move(*loaded);
}

// A change report or the time limit; true for a change (then marked seen).
asio::awaitable<bool> change_or_timeout(ConfigWatch& watch, async::Clock::duration limit) {
  const auto first = co_await async::first_of(watch.pending(), async::sleep_for(limit));
  if (first == 0) {
    watch.consume_change();
    co_return true;
  }
  co_return false;
}

// Sleeps the back-off delay; a change report does not shorten it.
asio::awaitable<void> backoff_wait(Backoff& backoff) { co_await async::sleep_for(backoff.next()); }

asio::awaitable<void> connack_into(ControlMqttSession& session, std::optional<Result<void>>& out) {
  out.emplace(co_await await_connack(session));
}

asio::awaitable<void> event_into(ControlMqttSession& session, async::Clock::time_point deadline,
                                 std::optional<mqtt::Event>& out, bool& timed_out) {
  auto event = co_await session.client->next_event(deadline);
  if (!event) {
    timed_out = true;
    co_return;
  }
  out.emplace(std::move(*event));
}

bool same_settings(const ControlMqttConfig& a, const ControlMqttConfig& b) {
  return a.enabled == b.enabled && a.qos == b.qos && a.broker_url == b.broker_url && a.client_id == b.client_id &&
         a.topic == b.topic && a.token == b.token && a.username == b.username && a.password == b.password;
}

enum class Leave { at_once, with_backoff };

struct Connection {
  const std::shared_ptr<ControlMqttStore>& store;
  const ControlMqttConfig& settings;
  ControlMqttSession& session;
  const InboundContext& context;
  const std::shared_ptr<ctrl::ControlPlane>& control;
};

// Passes of at most five quiet seconds until the connection is to be left.
asio::awaitable<Leave> run_connection(const Connection& c, ConfigWatch& watch) {
  for (;;) {
    const auto deadline = async::Clock::now() + kQuietRecheck;
    std::optional<mqtt::Event> event;
    bool timed_out = false;
    const auto first = co_await async::first_of(watch.pending(), event_into(c.session, deadline, event, timed_out));
    if (first == 0) {
      watch.consume_change();
      co_return Leave::at_once;
    }
    if (timed_out) {
      const ControlMqttConfig stored = co_await load_settings(c.store);
      if (!same_settings(stored, c.settings)) {
        BRENVO_LOG_INFO(kTarget).field("generation", c.store->generation()).msg("control mqtt: config changed; reconnecting");
        co_return Leave::at_once;
      }
      continue;
    }
    if (!event) continue;
    if (const auto* gone = std::get_if<mqtt::Disconnected>(&*event)) {
      BRENVO_LOG_WARN(kTarget)
          .field("error", connection_error_text(gone->error))
          .field("broker", c.session.endpoint)
          .msg("control mqtt: connection lost; reconnecting with backoff");
      co_return Leave::with_backoff;
    }
    if (const auto* message = std::get_if<mqtt::Message>(&*event)) {
      co_await handle_message(c.context, c.store, c.control, *message);
    }
  }
}

void drop_session(ControlMqttStore& store, ControlMqttSession& session) {
  (void)disconnect(session);
  store.connected = false;
}

}  // namespace

asio::awaitable<void> subscriber_task(std::shared_ptr<ControlMqttStore> store, ControlPlaneLookup control_lookup) {
  const auto executor = co_await asio::this_coro::executor;
  store->running = true;
  ConfigWatch watch = store->subscribe_config();
  Backoff backoff;
  bool warned_unsafe = false;
  bool warned_refused = false;

  for (;;) {
    const ControlMqttConfig settings = co_await load_settings(store);
    if (!settings.enabled || text::is_blank(settings.broker_url)) {
      store->idle = true;
      store->connected = false;
      store->set_idle_reason("");
      warned_unsafe = false;
      warned_refused = false;
      co_await change_or_timeout(watch, kIdleRecheck);
      continue;
    }
    // Anyone who can publish on the broker could write to the devices: without a token the broker's
    // own login is the only gate, so one of the two is required.
    if (settings.token.empty() && text::is_blank(settings.username)) {
      store->idle = true;
      store->connected = false;
      store->set_idle_reason(std::string(kUnsafeIdleReason));
      if (!warned_unsafe) {
        BRENVO_LOG_WARN(kTarget).msg("control mqtt: enabled without a token or broker user name; staying idle");
        warned_unsafe = true;
      }
      co_await change_or_timeout(watch, kIdleRecheck);
      continue;
    }
    warned_unsafe = false;
    // Settings no save takes (stored by an earlier build: a client id no CONNECT can carry) would
    // fail the same way on every attempt: idle until they change.
    if (auto fields = validate_fields(settings); !fields) {
      store->idle = true;
      store->connected = false;
      store->set_idle_reason(fields.error().to_string());
      if (!warned_refused) {
        BRENVO_LOG_WARN(kTarget).field("error", fields.error()).msg("control mqtt: settings refused; staying idle");
        warned_refused = true;
      }
      co_await change_or_timeout(watch, kIdleRecheck);
      continue;
    }
    warned_refused = false;
    store->idle = false;
    store->set_idle_reason("");

    auto built = client_settings(settings, executor);
    if (!built) {
      store->connected = false;
      BRENVO_LOG_WARN(kTarget).field("error", built.error()).msg("control mqtt: broker_url invalid; retrying with backoff");
      co_await backoff_wait(backoff);
      continue;
    }
    ControlMqttSession session = std::move(*built);

    std::optional<Result<void>> handshake;
    const auto first = co_await async::first_of(watch.pending(), connack_into(session, handshake));
    // A change wins over a handshake that completed at the same moment.
    if (first == 0 || watch.has_changed()) {
      watch.consume_change();
      drop_session(*store, session);
      continue;
    }
    if (!handshake || !*handshake) {
      store->connected = false;
      BRENVO_LOG_WARN(kTarget)
          .field("error", handshake ? handshake->error() : DaemonError::mqtt("control mqtt connection: no outcome"))
          .field("broker", session.endpoint)
          .msg("control mqtt: connect failed; reconnecting with backoff");
      drop_session(*store, session);
      co_await backoff_wait(backoff);
      continue;
    }
    backoff.reset();
    store->connected = true;
    const std::string topic = normalized_topic(settings);
    BRENVO_LOG_INFO(kTarget)
        .field("broker", session.endpoint)
        .field("topic", topic)
        .msg("control mqtt: connected (CONNACK acknowledged)");

    const bool qos1 = settings.qos == 1;
    auto subscribed = co_await subscribe_and_wait(session, topic, qos1);
    if (!subscribed) {
      BRENVO_LOG_WARN(kTarget)
          .field("error", subscribed.error())
          .field("topic", topic)
          .msg("control mqtt: subscribe failed; reconnecting with backoff");
      drop_session(*store, session);
      co_await backoff_wait(backoff);
      continue;
    }

    const InboundContext context =
        inbound_context(settings.client_id, topic, settings.token, AckPublisher{session.client, qos1});
    const std::shared_ptr<ctrl::ControlPlane> control = control_lookup ? control_lookup() : nullptr;
    const Connection connection{store, settings, session, context, control};
    const Leave leave = co_await run_connection(connection, watch);
    drop_session(*store, session);
    if (leave == Leave::with_backoff) co_await backoff_wait(backoff);
  }
}

}  // namespace brenvo::control_mqtt
