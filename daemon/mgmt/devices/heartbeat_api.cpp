// The heartbeat route: token and "device.view" first, then the body, the device, the tracker.
#include "daemon/mgmt/devices/heartbeat_api.hpp"

#include <functional>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/json/reader.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/health.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/devices/views.hpp"

namespace brenvo::mgmt::devices {

namespace asio = boost::asio;
using mgmt::Response;

namespace {
constexpr std::string_view kHeartbeatTarget = "daemon::mgmt::heartbeat_api";
// Used alone when `t` is not a string, and with an excerpt of the value when the string does not
// parse.
constexpr std::string_view kNotDecimal = "field `t` must be a decimal epoch-millisecond STRING (bignum red line)";

// The HTTP status and the code in the body are separate numbers: a missing device answers 404 with
// code 8000, while a bad request in this route uses 400 for both.
Response coded(unsigned status, std::int64_t code, std::string_view error, std::string_view message) {
  return mgmt::json_response(status, nlohmann::json{{"code", code}, {"error", error}, {"message", message}});
}

// Accepts one leading plus and then digits only, so "+5" gives 5 and "007" gives 7, while an empty
// string, a lone "+", "-1" or " 5" gives nothing.
std::optional<std::uint64_t> beat_digits(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161, a next digit of 5 reaches exactly the 64-bit maximum and passes, and a
    // 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// `status` means something only when `recorded` holds a value and `has_store` is true, so a reader
// has to test the three in that order.
struct BeatOutcome {
  Result<std::uint64_t> recorded;
  bool has_store = false;
  Result<mgmt::BeatStatus> status;
};

BeatOutcome record_and_read(mgmt::HeartbeatTracker& tracker, const std::string& id, std::uint64_t beat_ms) {
  BeatOutcome out{tracker.record_beat(id, beat_ms), false, mgmt::BeatStatus::unknown};
  // `has_store` is still false here although the store was not asked about. The caller must look
  // at `recorded` first, or a failed write would pass for a missing store.
  if (!out.recorded) return out;
  out.has_store = tracker.has_store();
  // Read after the beat is recorded, so the status takes this beat into account, and against a
  // fresh clock reading.
  if (out.has_store) out.status = tracker.status(id, mgmt::now_unix_ms());
  return out;
}
// Built outside the coroutine: g++ 12 mis-destroys the captures of lambdas made inside one.
std::function<BeatOutcome()> beat_job(std::shared_ptr<mgmt::HeartbeatTracker> tracker, std::string id,
                                      std::uint64_t beat_ms) {
  // The job owns its id and a share of the tracker, so it depends on nothing in the coroutine that
  // started it.
  return [tracker = std::move(tracker), id = std::move(id), beat_ms] { return record_and_read(*tracker, id, beat_ms); };
}
}  // namespace

Response bad_request_response(std::string_view message, std::int64_t code) {
  return coded(400, code, "bad_request", message);
}
Response device_not_found_response(std::string_view message) { return coded(404, 8000, "device_not_found", message); }
Response internal_error_response(std::string_view message, std::int64_t code) {
  return coded(500, code, "internal", message);
}
// Shares code 8000 with the unknown device, so clients tell the two apart by the status or the
// error word.
Response unavailable_response(std::string_view message) { return coded(503, 8000, "heartbeat_unavailable", message); }

// The cases stand without a default, which lets a compiler warn when a new kind has no code. A
// value outside the list falls through to the storage code.
std::int64_t error_code(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ProtocolError: return 1000;
    case ErrorKind::ConfigError: return 2000;
    case ErrorKind::AuthError: return 3000;
    case ErrorKind::StorageError: return 4000;
    case ErrorKind::MqttError: return 5000;
    case ErrorKind::NetworkError: return 6000;
    case ErrorKind::SecurityError: return 7000;
    case ErrorKind::AuditKeyDrift: return 7001;
  }
  return 4000;
}

// Has three outcomes: a ready 400 reply, a time, or an empty optional that tells the caller to use
// the time of receipt. Size and encoding are checked before anything is parsed.
std::expected<std::optional<std::uint64_t>, Response> beat_time_from_body(std::string_view body, std::uint64_t now_ms) {
  if (body.size() > kBodyLimit) {
    return std::unexpected(bad_request_response("request body unreadable or too large: length limit exceeded", 400));
  }
  if (!text::is_valid_utf8(body)) return std::unexpected(bad_request_response("request body is not valid UTF-8", 400));
  const std::string_view trimmed = text::trim(body);
  if (trimmed.empty()) return std::optional<std::uint64_t>();
  auto value = json::parse_value(trimmed);
  if (!value) {
    return std::unexpected(
        bad_request_response(fmt::format("body must be a JSON object: {}", value.error().to_string()), 400));
  }
  // Parsed JSON that is no object has no `t` to read, so it counts as a beat without a time, like
  // an empty body or an object lacking the member.
  if (!value->is_object()) return std::optional<std::uint64_t>();
  const auto it = value->find("t");
  if (it == value->end()) return std::optional<std::uint64_t>();
  // A JSON number is refused even if its value would be a valid time, and so is null.
  if (!it->is_string()) return std::unexpected(bad_request_response(kNotDecimal, 400));
  const auto& text = it->get_ref<const std::string&>();
  const auto t = beat_digits(text);
  if (!t) return std::unexpected(bad_request_response(fmt::format("{}, got {}", kNotDecimal, Excerpt{text}), 400));
  // The limit itself is allowed: a beat exactly kFutureSkewMs ahead passes, one millisecond more
  // does not.
  if (*t > now_ms + kFutureSkewMs) {
    return std::unexpected(bad_request_response(
        fmt::format("field `t` is in the future beyond allowed skew; got {} (now≈{})", *t, now_ms), 400));
  }
  if (*t < kEarliestBeatMs) {
    return std::unexpected(
        bad_request_response(fmt::format("field `t` is not a plausible epoch-millisecond timestamp; got {}", *t), 400));
  }
  return std::optional<std::uint64_t>(*t);
}

// Each step answers and ends the request on its own failure, so the tracker is reached only by a
// permitted caller with a valid time and a known device.
asio::awaitable<Response> post_heartbeat(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  const std::string id = request.param("id") ? *request.param("id") : std::string();
  if (auto denied = rbac::require(*principal, auth_jwt::Permission::DeviceView)) {
    co_return rbac::auth_error_response(*denied);
  }
  // One clock reading serves both as the reference for the skew limit and as the beat's time when
  // the body gives none.
  const std::uint64_t now = mgmt::now_unix_ms();
  auto t = beat_time_from_body(request.body, now);
  if (!t) co_return std::move(t.error());
  const std::uint64_t beat_ms = t->value_or(now);
  // A device is deleted under the configuration's write lock, from its snapshot to its commit: the
  // beat is checked and recorded under the same lock, so it never lands for a device that a
  // deletion in flight is removing.
  auto guard = co_await mgmt::config_write_lock();
  // Taken only once the lock is held. An earlier snapshot could still list a device whose deletion
  // was committed during the wait. The guard lives to the end of the coroutine and so covers the
  // recording too.
  const auto config = state->shared()->config_snapshot();
  bool known = false;
  for (const auto& d : config->devices) known = known || d.device_id == id;
  // A device without a record of its own is still known if some point names it.
  for (const auto& p : config->points) known = known || p.device_id == id;
  if (!known) {
    co_return device_not_found_response(
        fmt::format("device {} is not registered and owns no point; heartbeat rejected", Excerpt{id}));
  }
  auto tracker = state->shared()->heartbeat_tracker();
  if (!tracker) co_return internal_error_response("heartbeat read failed: no heartbeat tracker", 4000);
  // Recording may wait on storage, so it runs as a blocking job and does not hold up the thread
  // that serves this coroutine.
  auto job = beat_job(std::move(tracker), id, beat_ms);
  auto done = co_await async::spawn_blocking(std::move(job),
                                             async::JoinFailure::task(ErrorKind::StorageError, "heartbeat"));
  // This failure is about running the job itself. An error of the tracker's own write arrives
  // inside the outcome and is handled next.
  if (!done) co_return internal_error_response(fmt::format("heartbeat persist failed: {}", done.error().to_string()),
                                               error_code(done.error().kind()));
  if (!done->recorded) {
    const auto& e = done->recorded.error();
    BRENVO_LOG_WARN(kHeartbeatTarget).field("error", e.to_string()).field("device", id).msg("heartbeat: persist failed");
    co_return internal_error_response(fmt::format("heartbeat persist failed: {}", e.to_string()), error_code(e.kind()));
  }
  if (!done->has_store) {
    co_return unavailable_response(
        "heartbeat persistent store could not be opened; beat kept in-memory only and will not survive a restart");
  }
  if (!done->status) {
    const auto& e = done->status.error();
    co_return internal_error_response(fmt::format("heartbeat read failed: {}", e.to_string()), error_code(e.kind()));
  }
  // The two millisecond values go out as decimal strings, the same form `t` must have.
  // `last_beat_at` repeats the time recorded by this request and is not read back from the
  // tracker.
  co_return mgmt::json_response(200, nlohmann::json{{"beat_status", mgmt::beat_status_text(*done->status)},
                                                    {"beat_window_ms", std::to_string(mgmt::kBeatWindowMs)},
                                                    {"id", id},
                                                    {"last_beat_at", std::to_string(beat_ms)}});
}

}  // namespace brenvo::mgmt::devices
