// One validator per section of the configuration, whatever commits it: its own route, the points
// CSV import, a rollback, a restore. The validators live beside their sections' routes; every
// commit runs them through the hook the route table sets (MgmtState::section_check).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {

// A setting a section's validator refuses in a configuration about to be committed.
struct SectionProblem {
  // The record that holds it, as a reason names it (`outlet "o1"`, `point "d1/40001"`); empty for
  // a setting of the section itself.
  std::string record;
  // What the refusal's audit record says.
  std::string detail;
  // The 400 the section's own route answers.
  Response reply;
};

// The problem's 400 with its record named before the reason, and where the record was found after
// it (`backup "x"`): "{record} in {source}: {reason}", the words of a commit that is not the
// record's own route. A section's own setting is named by its field alone.
Response named_section_reply(const SectionProblem& problem, std::string_view source = {});
// "{record}: {field}: {reason}", for a log line or an error that is no reply.
std::string section_problem_text(const SectionProblem& problem);

// The checks every configuration commit runs before anything is stored: each section's records
// and settings that differ from `in_force` are judged by their section's validator, as their own
// routes judge them; what `in_force` holds already is in force and never refused again. `next`
// stays alive while the check runs.
using SectionCheck = boost::asio::awaitable<std::optional<SectionProblem>> (*)(
    std::shared_ptr<const config::GatewayConfig> in_force, const config::GatewayConfig& next);

}  // namespace brenvo::mgmt
