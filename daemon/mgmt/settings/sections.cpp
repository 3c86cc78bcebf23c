// The sections' validators run in one pass, and the settings' own.
#include "daemon/mgmt/settings/sections.hpp"

#include <functional>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/mgmt/accounts/account_section.hpp"
#include "daemon/mgmt/alerts/alarm_section.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/devices/device_section.hpp"
#include "daemon/mgmt/forwarders/outlet_section.hpp"
#include "daemon/mgmt/groups/group_section.hpp"
#include "daemon/mgmt/ops/scheduled_restart.hpp"
#include "daemon/mgmt/rules/rule_section.hpp"
#include "daemon/mgmt/settings/settings.hpp"

namespace brenvo::mgmt::settings {

namespace {

using SectionValidator = std::optional<SectionProblem> (*)(const config::GatewayConfig&, const config::GatewayConfig&);
// Runs one validator per configuration section over the configuration in force and the next one,
// and returns the first problem found. Commits and restores both go through check_sections, so
// they meet the same checks, and the order of this table decides which problem is reported when
// there are several. The settings validator tests few values itself: it turns the differences into
// the body of a settings write and lets apply_settings judge it.
constexpr SectionValidator kSectionValidators[] = {
    &check_settings_section,          &groups::check_group_section, &devices::check_device_section,
    &forwarders::check_outlet_section, &rules::check_rule_section,   &alerts::check_alarm_section,
    &accounts::check_account_section,
};

// Built outside the coroutine (g++ 12 and captures made inside one); `next` outlives the job.
std::function<std::optional<SectionProblem>()> sections_job(std::shared_ptr<const config::GatewayConfig> in_force,
                                                            const config::GatewayConfig* next) {
  // The closure owns a share of the configuration in force, which keeps it alive until the job
  // ends, even if another one replaces it meanwhile.
  return [in_force = std::move(in_force), next] { return check_sections(*in_force, *next); };
}

}  // namespace

nlohmann::json settings_changes(const config::GatewayConfig& in_force, const config::GatewayConfig& next) {
  const nlohmann::json was = settings_body(in_force);
  const nlohmann::json will = settings_body(next);
  nlohmann::json body = nlohmann::json::object();
  // Both bodies come from settings_body and have the same groups and fields, so at() finds each
  // one. A group appears in the result only once a field differs: retention_days going from 30 to
  // 90 gives `{"storage":{"retention_days":"90"}}`.
  for (const auto& [group, fields] : will.items()) {
    for (const auto& [field, value] : fields.items()) {
      if (was.at(group).at(field) != value) body[group][field] = value;
    }
  }
  return body;
}

std::optional<SectionProblem> check_settings_section(const config::GatewayConfig& in_force,
                                                     const config::GatewayConfig& next) {
  // Most commits change neither: no settings body is built for them.
  if (in_force.gateway != next.gateway || in_force.settings != next.settings) {
    // The configuration apply_settings builds is dropped; only its refusal matters here.
    if (auto settled = apply_settings(in_force, settings_changes(in_force, next)); !settled) {
      return SectionProblem{{}, std::move(settled.error().detail), std::move(settled.error().reply)};
    }
  }
  const std::string& at = next.ops.scheduled_restart_at;
  // An unchanged time is not judged again, and a blank one is not read at all.
  if (at != in_force.ops.scheduled_restart_at && !text::is_blank(at)) {
    auto read = ops::read_scheduled_restart_body(nlohmann::json{{"at", at}}.dump());
    if (!read) {
      return SectionProblem{"the scheduled restart", std::move(read.error().detail),
                            validation_failed_response(read.error().field, read.error().reason, read.error().allowed)};
    }
  }
  return std::nullopt;
}

std::optional<SectionProblem> check_sections(const config::GatewayConfig& in_force, const config::GatewayConfig& next) {
  for (const SectionValidator validator : kSectionValidators) {
    if (auto problem = validator(in_force, next)) return problem;
  }
  return std::nullopt;
}

Result<void> check_restored_configuration(const config::GatewayConfig& restored, const config::GatewayConfig& in_force) {
  // The arguments swap places: check_sections takes the configuration in force first.
  auto problem = check_sections(in_force, restored);
  if (!problem) return {};
  return std::unexpected(DaemonError::config(section_problem_text(*problem)));
}

boost::asio::awaitable<std::optional<SectionProblem>> check_sections_of_commit(
    std::shared_ptr<const config::GatewayConfig> in_force, const config::GatewayConfig& next) {
  if (in_force->outlets == next.outlets) co_return check_sections(*in_force, next);
  // The job reads `next` through a pointer while this coroutine is suspended, so the caller must
  // keep it alive and unchanged until the await returns.
  auto checked = co_await async::spawn_blocking(sections_job(std::move(in_force), &next),
                                                async::JoinFailure::task(ErrorKind::StorageError, "section check"));
  if (checked) co_return std::move(*checked);
  // A job that failed to run is returned as a problem too, so an unchecked configuration does not
  // pass as a good one.
  co_return SectionProblem{{}, fmt::format("configuration check failed: {}", checked.error().to_string()),
                           internal_error_response("the configuration could not be checked; nothing was written")};
}

}  // namespace brenvo::mgmt::settings
