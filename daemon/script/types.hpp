// The records that travel between an asynchronous caller and a script worker: the request a pre
// script rewrites, the response a post script reads, the job, its outcome and its failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/script/targets.hpp"

namespace brenvo::script {

enum class ScriptPhase : std::uint8_t { Pre = 0, Post = 1 };

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RequestParts {
  std::string method;
  std::string url;
  HeaderList headers;  // duplicates allowed, in order
  std::string body;    // bytes

  bool operator==(const RequestParts&) const = default;
};

struct ResponseParts {
  std::uint16_t status = 0;
  HeaderList headers;  // in the order received
  std::string body;    // bytes
};

using ScriptPayload = std::variant<RequestParts, ResponseParts>;

// A post script's point values, by point id.
using PointValues = std::map<std::string, double>;

using ScriptOutcome = std::variant<RequestParts, PointValues>;

class ScriptError {
public:
  enum class Kind : std::uint8_t { Script, Timeout, Internal };

  static ScriptError script(std::string message) { return {Kind::Script, std::move(message)}; }
  static ScriptError timeout() { return {Kind::Timeout, {}}; }
  static ScriptError internal(std::string message) { return {Kind::Internal, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "script error: {}", "script timeout", "script engine internal error: {}".
  std::string to_string() const;

  bool operator==(const ScriptError&) const = default;

private:
  ScriptError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

using ScriptReply = std::expected<ScriptOutcome, ScriptError>;

// Limits of one job, the same for every device.
inline constexpr std::size_t kHeapCapBytes = 32 * 1024 * 1024;
inline constexpr std::uint64_t kMaxLoopIterations = 1'000'000;
inline constexpr std::size_t kMaxConvertedArray = 100'000;
inline constexpr int kMaxConvertedDepth = 64;
inline constexpr std::size_t kVarsCapBytes = 1024 * 1024;
// The wait of a job beyond the device's own HTTP time-out.
inline constexpr std::chrono::seconds kBudgetGrace{7};
// Limit of one http.request call.
inline constexpr std::chrono::seconds kHttpRequestTimeout{5};

}  // namespace brenvo::script
