// The outlets' section validator, and the runtime's and the TLS files' checks the forwarder routes
// share with it.
#include "daemon/mgmt/forwarders/outlet_section.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/common/mqtt/tls.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"
#include "daemon/north/runtime.hpp"
#include "daemon/north/settings.hpp"

namespace brenvo::mgmt::forwarders {

namespace {

// Judges the outlets of a proposed configuration and stops at the first one refused. An outlet
// that differs from the one in force passes through the forwarder routes' field rules, then
// through the runtime's settings check, and last through a trial load of its TLS files. The two
// runtime checks start from the same conversion of the outlet into north settings and word their
// messages through outlet_echoes_cut. Whatever refuses, outlet_problem pairs the outlet's quoted
// name with an audit detail and a ready reply.
constexpr std::string_view kOutletRuntimeAllowed =
    "settings the north runtime can start: a broker host and port 1-65535, TLS files, server_name and alpn only "
    "on an mqtts:// broker, server_name equal to the broker host, topic_prefix without + or #";
constexpr std::string_view kOutletTlsFileAllowed =
    "a readable PEM file: CA certificates for ca_cert_path, the client certificate and its private key for "
    "client_cert_path / client_key_path";

// The runtime's and the TLS check's messages quote what they refuse as it was given (a port, an
// ALPN entry): cut, but for the TLS files, which the operator must be able to find.
std::string outlet_echoes_cut(std::string_view message, const config::OutletConfig& outlet) {
  // The views borrow the strings inside `outlet`, so they hold only for the duration of this call.
  std::vector<std::string_view> paths;
  // Iterating over pointers avoids copying the optionals; a path that is not set is skipped, since
  // dereferencing an empty optional is undefined.
  for (const auto* path : {&outlet.ca_cert_path, &outlet.client_cert_path, &outlet.client_key_path}) {
    if (*path) paths.emplace_back(**path);
  }
  return mgmt::cut_quotes(message, paths);
}

// The outlet's credentials and files as a create body would give them: the route's own rule
// judges them.
ForwarderUpsertBody outlet_credentials_body(const config::OutletConfig& outlet) {
  // Only credentials and file paths are filled in. Name, broker and the other members keep their
  // defaults, so this body suits the credential rule and not a full create.
  ForwarderUpsertBody body;
  body.ca_cert_path = outlet.ca_cert_path;
  body.client_cert_path = outlet.client_cert_path;
  body.client_key_path = outlet.client_key_path;
  body.username = outlet.username;
  body.password = outlet.password;
  return body;
}

std::optional<SectionProblem> outlet_problem(const config::OutletConfig& outlet, std::string detail, Response reply) {
  return SectionProblem{fmt::format("outlet {}", text::Quoted{outlet.name}), std::move(detail), std::move(reply)};
}
// Credential refusals carry no audit detail of their own, which is when `fallback` steps in. The
// two runtime refusals below set a detail in every case, so their callers pass an empty fallback.
std::optional<SectionProblem> outlet_problem(const config::OutletConfig& outlet, ForwarderRefusal refusal,
                                             std::string_view fallback) {
  return outlet_problem(outlet, refusal.detail.value_or(std::string(fallback)), std::move(refusal.reply));
}

}  // namespace

std::optional<ForwarderRefusal> outlet_runtime_refusal(const config::OutletConfig& outlet) {
  auto settings = north::runtime::validate_outlet_config(outlet);
  // Conversion and validation are two stages with one outcome: when the outlet cannot be
  // converted, that error is carried over and validate() is not run.
  Result<void> valid = settings ? settings->validate() : std::unexpected(settings.error());
  if (valid) return std::nullopt;
  const std::string message = outlet_echoes_cut(valid.error().message(), outlet);
  return ForwarderRefusal{fmt::format("outlet refused by the north runtime: {}", message),
                          validation_failed_response("outlet", message, kOutletRuntimeAllowed)};
}

// No refusal here does not mean that the outlet can start. Settings that fail to convert also give
// none, because outlet_runtime_refusal is the one to report them; call that first.
std::optional<ForwarderRefusal> outlet_tls_refusal(const config::OutletConfig& outlet) {
  auto settings = north::runtime::validate_outlet_config(outlet);
  if (!settings || !settings->tls) return std::nullopt;
  auto fault = mqtt::check_tls_files(*settings->tls);
  if (!fault) return std::nullopt;
  const std::string message = outlet_echoes_cut(fault->error.message(), outlet);
  return ForwarderRefusal{fmt::format("outlet refused by the north runtime: {}", message),
                          validation_failed_response(fault->field, message, kOutletTlsFileAllowed)};
}

std::optional<SectionProblem> check_outlet_section(const config::GatewayConfig& in_force,
                                                   const config::GatewayConfig& next) {
  for (const config::OutletConfig& outlet : next.outlets) {
    const auto was = std::ranges::find(in_force.outlets, outlet.name, &config::OutletConfig::name);
    // Unchanged outlets are passed over before any rule runs. One whose certificate file has since
    // disappeared therefore does not block a commit that leaves it as it was.
    if (was != in_force.outlets.end() && *was == outlet) continue;
    if (std::ranges::count(next.outlets, outlet.name, &config::OutletConfig::name) > 1) {
      return outlet_problem(outlet, fmt::format("duplicate outlet {}", Excerpt{outlet.name}),
                            validation_failed_response("name", fmt::format("outlet {} already exists", Excerpt{outlet.name}),
                                                       "unique outlet name (charset [A-Za-z0-9_-])"));
    }
    // The name rule applies to new names only, so an outlet already in force can be edited without
    // its name being judged again.
    if (was == in_force.outlets.end()) {
      if (auto valid = validate_outlet_name(outlet.name); !valid) {
        return outlet_problem(outlet, "invalid outlet name", std::move(valid.error()));
      }
    }
    if (auto tls = validate_broker_url(outlet.broker, outlet.tls); !tls) {
      return outlet_problem(outlet, "invalid broker / tls", std::move(tls.error()));
    }
    // The rule reads the JSON value of a request body, so the stored number is wrapped to fit.
    if (auto qos = parse_qos(nlohmann::json(outlet.qos)); !qos) {
      return outlet_problem(outlet, "invalid qos", std::move(qos.error()));
    }
    if (auto creds = validate_outlet_credentials(outlet_credentials_body(outlet)); !creds) {
      return outlet_problem(outlet, "invalid outlet credentials or TLS files", std::move(creds.error()));
    }
    // The runtime takes a user name only with its password, and judges it there; one kept alone
    // must still be one a client could send.
    if (outlet.username && !outlet.password) {
      if (auto refusal = devices::mqtt_text_refusal("username", "username", *outlet.username, false)) {
        return outlet_problem(outlet, "invalid username", std::move(*refusal));
      }
    }
    // Keep this order: the TLS check is silent about settings that do not convert, and it is the
    // step that loads files.
    if (auto refused = outlet_runtime_refusal(outlet)) return outlet_problem(outlet, std::move(*refused), "");
    if (auto refused = outlet_tls_refusal(outlet)) return outlet_problem(outlet, std::move(*refused), "");
  }
  return std::nullopt;
}

}  // namespace brenvo::mgmt::forwarders
