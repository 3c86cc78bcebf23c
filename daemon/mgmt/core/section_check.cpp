// The replies and texts of a section validator's refusal.
#include "daemon/mgmt/core/section_check.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/mgmt/core/errors.hpp"

namespace brenvo::mgmt {

namespace {

// The reply's members, or none for a reply that is not a validation refusal.
struct SectionReplyParts {
  std::string field;
  std::string reason;
  std::string allowed;
};
std::optional<SectionReplyParts> section_reply_parts(const Response& reply) {
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  const auto text = [&](const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("error") != "validation_failed") return std::nullopt;
  return SectionReplyParts{text("field"), text("reason"), text("allowed")};
}

}  // namespace

Response named_section_reply(const SectionProblem& problem, std::string_view source) {
  // A setting of a section is named by its field alone ("storage.max_size_mb"), as its route does.
  if (problem.record.empty()) return problem.reply;
  const auto parts = section_reply_parts(problem.reply);
  if (!parts) return problem.reply;
  const std::string where = source.empty() ? problem.record : fmt::format("{} in {}", problem.record, source);
  return validation_failed_response(parts->field, fmt::format("{}: {}", where, parts->reason), parts->allowed);
}

std::string section_problem_text(const SectionProblem& problem) {
  const auto parts = section_reply_parts(problem.reply);
  const std::string what = parts ? fmt::format("{}: {}", parts->field, parts->reason) : problem.detail;
  return problem.record.empty() ? what : fmt::format("{}: {}", problem.record, what);
}

}  // namespace brenvo::mgmt
