// Forwarders: the management API's name for the northbound outlets. Request bodies, field rules,
// views, and the list, create, update, delete and reachability-test routes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::forwarders {

// A rule's accepted value, or its finished 400 reply.
template <class T>
using Rule = std::expected<T, mgmt::Response>;

struct ForwarderUpsertBody {
  std::string name;
  std::string broker;  // also read under the name `target`
  std::vector<std::string> alpn;
  std::optional<std::string> topic_prefix;
  std::optional<std::string> encoding;
  std::optional<std::string> ca_cert_path;
  std::optional<std::string> client_cert_path;
  std::optional<std::string> client_key_path;
  std::optional<std::string> server_name;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> device_filter;
  std::optional<std::vector<std::string>> device_ids;
  std::optional<nlohmann::json> qos;
  std::optional<bool> tls;
};

struct ForwarderDangerBody {
  std::string reason;
  std::string note;
  std::string confirm;
};

// The reader's message ("… at line L column C") on refusal. A password of the wrong JSON type is
// named by its type only: the message reaches the reply, the journal and the audit log.
std::expected<ForwarderUpsertBody, std::string> decode_upsert_body(std::string_view body);
std::expected<ForwarderDangerBody, std::string> decode_forwarder_danger_body(std::string_view body);

// ---- Field rules (each the first failing check, as its 400 reply) ----
Rule<void> validate_outlet_name(std::string_view trimmed_name);
// The effective tls: true exactly for mqtts://.
Rule<bool> validate_broker_url(std::string_view broker, std::optional<bool> tls);
Rule<std::uint8_t> parse_qos(const std::optional<nlohmann::json>& qos);
Rule<config::PayloadEncoding> parse_encoding(const std::optional<std::string>& encoding);
Rule<void> validate_outlet_credentials(const ForwarderUpsertBody& body);

config::OutletConfig outlet_from_upsert(std::string trimmed_name, const ForwarderUpsertBody& body, bool tls,
                                        std::uint8_t qos, config::PayloadEncoding encoding);
std::optional<std::string> non_empty_string(const std::optional<std::string>& text);
std::string default_all(const std::optional<std::string>& text);
std::vector<std::string> clone_vec_or_default(const std::optional<std::vector<std::string>>& given,
                                              const std::vector<std::string>& fallback);

// A refused write: its audit detail (none for the credential rules, which are not recorded) and
// its reply.
struct ForwarderRefusal {
  std::optional<std::string> detail;
  mgmt::Response reply;
};
// The outlet an update body makes of the stored one (its name never changes), or the refusal.
std::expected<config::OutletConfig, ForwarderRefusal> merge_update(const config::OutletConfig& current,
                                                                  const ForwarderUpsertBody& body);

// ---- Views (no credentials, TLS files, server name or ALPN) ----
nlohmann::json forwarder_json(const config::OutletConfig& outlet);
nlohmann::json forwarder_list_item(const config::OutletConfig& outlet);

// ---- Reachability test building blocks ----
struct BrokerTarget {
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const BrokerTarget&) const = default;
};
std::optional<BrokerTarget> split_broker_url(std::string_view url);
// The host:port text an endpoint is resolved as, or none when it cannot name one.
std::optional<std::string> endpoint_with_port(std::string_view endpoint, std::uint16_t default_port);
struct ResolvedEndpoint {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};
// The first address the endpoint resolves to; names are resolved on the blocking pool.
boost::asio::awaitable<std::optional<ResolvedEndpoint>> resolve_endpoint(std::string endpoint,
                                                                         std::uint16_t default_port);
mgmt::Response probe_failure_json(std::string_view error_kind, std::string_view reason);
mgmt::Response probe_timeout_json(std::string_view error_kind, std::string_view reason, std::string_view elapsed_ms);
// The budget of a `timeout_ms` query value: 3000 when absent, clamped to 100..=10000; none when
// the value is not an unsigned decimal integer.
std::optional<std::uint64_t> probe_budget_ms(const std::optional<std::string>& value);

// ---- Routes ----
boost::asio::awaitable<mgmt::Response> list_forwarders(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> create_forwarder(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> update_forwarder(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> delete_forwarder(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> test_forwarder(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::forwarders
