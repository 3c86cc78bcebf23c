// The device-broker connection of control writes and probes.
#include "daemon/driver/mqtt_out/connect.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace brenvo::driver::mqtt_out {

namespace asio = boost::asio;
namespace link = ::brenvo::mqtt;

// Makes a single attempt to reach a broker and hands the connected client to the caller.
// connect_broker fills in the options, creates the client, awaits the handshake and turns each
// failure into a fixed text, in which limit_text writes the time limit: 90000 ms reads "90s", 2500
// ms reads "2500ms".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// The strings are taken by value because the coroutine suspends: references to a caller's
// temporaries could dangle by the time it resumes.
asio::awaitable<Result<link::Client>> connect_broker(std::string host, std::uint16_t port, std::string client_id,
                                                     std::optional<std::string> username,
                                                     std::optional<std::string> password, std::uint16_t keep_alive_s,
                                                     std::chrono::milliseconds limit) {
  link::ClientOptions options;
  options.host = std::move(host);
  options.port = port;
  options.client_id = std::move(client_id);
  // In MQTT a keep-alive of 0 turns the mechanism off, so 0 is raised to 1 s.
  options.keep_alive = std::chrono::seconds(std::max<std::uint16_t>(keep_alive_s, 1));
  options.clean_session = true;
  // A user name alone is not sent: the broker would take it as an anonymous login with a name.
  if (username && password) {
    options.username = std::move(username);
    options.password = std::move(password);
  }
  auto created = link::Client::create(co_await asio::this_coro::executor, std::move(options));
  if (!created) {
    co_return std::unexpected(
        DaemonError::network(fmt::format("mqtt broker connection failed: {}", created.error().message())));
  }
  link::Client client = std::move(*created);
  // An overflowing deadline is taken as the far future by the client.
  const auto connected = co_await client.connect(limit);
  if (!connected) {
    const link::LinkError& e = connected.error();
    if (e.kind == link::LinkError::Kind::timeout) {
      co_return std::unexpected(
          DaemonError::network(fmt::format("mqtt broker handshake timed out after {}", limit_text(limit))));
    }
    // Here the broker did answer, so this is a protocol error carrying the CONNACK name, while the
    // failures around it are network errors.
    if (e.kind == link::LinkError::Kind::refused) {
      co_return std::unexpected(DaemonError::protocol(
          fmt::format("mqtt broker refused the connection: connack {}", link::connack_name(e.connack_code))));
    }
    co_return std::unexpected(DaemonError::network(fmt::format("mqtt broker connection failed: {}", e.describe())));
  }
  co_return client;
}

}  // namespace brenvo::driver::mqtt_out
