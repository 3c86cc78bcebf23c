// Every section's validator in one pass, as every configuration commit runs them: the settings
// (the settings write's groups and the scheduled restart), the device groups, the devices and
// points, the outlets, the forwarding rules, the alarm rules and the accounts and roles.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/common/error.hpp"
#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/section_check.hpp"

namespace brenvo::mgmt::settings {

// The settings `next` changes against `in_force`, as the body of a settings write (each group with
// the fields whose values differ): what a commit puts through that write's checks. A value both
// share is in force already (a 0 cap kept from an earlier build, which the history store reads as
// its default) and left out: refusing it would refuse every commit of that installation.
nlohmann::json settings_changes(const config::GatewayConfig& in_force, const config::GatewayConfig& next);

// The settings' section validator: the settings write's checks of what changes, and the scheduled
// restart's time as its route reads it.
std::optional<SectionProblem> check_settings_section(const config::GatewayConfig& in_force,
                                                     const config::GatewayConfig& next);

// Blocking (the outlets' TLS files are read): the first problem any section's validator finds in
// what `next` changes against `in_force`.
std::optional<SectionProblem> check_sections(const config::GatewayConfig& in_force, const config::GatewayConfig& next);

// Blocking: the check of a configuration a system restore brings back, against the one in force: a
// ConfigError naming the record and the member of the first problem.
Result<void> check_restored_configuration(const config::GatewayConfig& restored, const config::GatewayConfig& in_force);

// The same for a commit on the io threads (MgmtState::section_check): on the blocking pool when
// outlets change, in place otherwise.
boost::asio::awaitable<std::optional<SectionProblem>> check_sections_of_commit(
    std::shared_ptr<const config::GatewayConfig> in_force, const config::GatewayConfig& next);

}  // namespace brenvo::mgmt::settings
