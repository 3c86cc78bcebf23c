// The backup policy routes and the configuration-file backups beside the configuration file.
#include "daemon/mgmt/ops_api/backup_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/mgmt/errors.hpp"
#include "daemon/mgmt/pages/config_files.hpp"
#include "daemon/mgmt/pipeline.hpp"
#include "daemon/mgmt/rbac.hpp"
#include "daemon/mgmt/state.hpp"
#include "daemon/mgmt/writeapi.hpp"
#include "daemon/migrations/backup.hpp"

namespace brenvo::ops_api {

namespace {

namespace fs = std::filesystem;

// Serves the backup policy, changes it through the configuration-write pipeline, and copies the
// configuration file on request or at intervals. Manual and periodic backups share run_backup,
// which copies and then prunes on the blocking pool, so file work stays off the io threads. The
// periodic task reads the policy afresh on each tick, so a stored change takes effect without a
// restart. last_periodic_backup_ms is process-wide and must be set before the task starts, which
// spawn_periodic_backup does. The policy write and the manual backup both hold the configuration
// write lock.
constexpr std::string_view kOpsTarget = "daemon::mgmt::ops_api";
constexpr std::string_view kPolicyAllowed = "object {auto_before_write?, retention_count?, interval_min?, reason, note?}";
constexpr std::string_view kNoConfigFileMessage =
    "配置已落库 SQLite，config.toml 不再生成（v2 起）；请使用数据库级备份（POST /api/system/backup）";
// One minute of `interval_min`, checked twice per minute. BRENVO_BACKUP_MINUTE_MS, a positive
// number of milliseconds, shortens that minute for tests, so they need not wait a real one.
std::chrono::milliseconds backup_interval_minute() {
  // The text must be a number to its last character: "500" makes a minute of 500 ms, while
  // "500ms", "0", "-3" and an empty value fall back to the real minute.
  if (const char* raw = std::getenv("BRENVO_BACKUP_MINUTE_MS")) {
    char* end = nullptr;
    const long long ms = std::strtoll(raw, &end, 10);
    if (end != raw && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::minutes(1);
}
// A name taken between choosing it and creating it is chosen again.
constexpr int kPolicyCopyAttempts = 8;

// Set at the task's start and whenever a periodic backup falls due; not persisted.
std::atomic<std::uint64_t> last_periodic_backup_ms{0};

// A clock before the epoch reads as 0, which the periodic task takes as "no usable time" and does
// not act on.
std::uint64_t policy_wall_ms() {
  const auto ms = clock::system_clock()->now_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string policy_errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Closes its descriptor when the scope ends, so early returns need no cleanup; -1 means nothing to
// close. Do not copy an instance: both would close the same number.
struct PolicyFd {
  int fd = -1;
  ~PolicyFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because write may take less than it was given: if 4 of 10 bytes are accepted, the next
// call starts at the fifth byte with 6 left. An interrupted call is repeated, and any other error
// returns its system text.
std::expected<void, std::string> policy_write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(policy_errno_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Streams the open source into the new file; flushed to disk before it counts.
std::expected<std::uint64_t, std::string> policy_copy_into(int source, int target) {
  // The 64 KiB buffer sits on the stack and is reused for each round. With full reads, a file of
  // 150000 bytes goes through as 65536, 65536 and 18928.
  char buffer[65536];
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(source, buffer, sizeof buffer);
    // Zero bytes means the end of the file, so an empty source gives a valid copy of 0 bytes.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(policy_errno_text(errno));
    }
    if (auto written = policy_write_all(target, buffer, static_cast<std::size_t>(n)); !written) {
      return std::unexpected(std::move(written.error()));
    }
    total += static_cast<std::uint64_t>(n);
  }
  // Without the flush the copy could be reported as good, and an older one pruned, while its data
  // was still only in memory.
  if (::fsync(target) != 0) return std::unexpected(policy_errno_text(errno));
  return total;
}

bool policy_config_file_present(const fs::path& path) {
  std::error_code ec;
  static_cast<void>(fs::status(path, ec));
  // Any error from the status query counts as absent, whatever its cause; callers learn no more
  // than yes or no.
  return !ec;
}

std::string policy_backup_name(const fs::path& path) {
  std::string name = path.filename().native();
  // The name goes into JSON replies, and nlohmann's dump throws on invalid UTF-8 by default. Such
  // a name becomes an empty string; the backup itself is not affected.
  return text::is_valid_utf8(name) ? name : std::string();
}

mgmt::Response policy_forbidden(const rbac::AuthRejection& rejection) { return rbac::auth_error_response(rejection); }

// Both numbers go out as decimal text, for example "30" for 30. parse_u32_field takes text as well
// as numbers, so a client can send these values back unchanged.
nlohmann::json policy_json(const config::BackupPolicy& policy) {
  return nlohmann::json{{"auto_before_write", policy.auto_before_write},
                        {"interval_min", std::to_string(policy.interval_min)},
                        {"retention_count", std::to_string(policy.retention_count)}};
}

std::uint32_t policy_retention_of(const std::shared_ptr<mgmt::MgmtState>& state) {
  auto snapshot = state->shared()->config_snapshot();
  // Before a configuration is loaded the default policy's count applies, so pruning still has a
  // limit to work with.
  return snapshot ? snapshot->settings.backup_policy.retention_count : config::BackupPolicy{}.retention_count;
}

// Copy then prune, off the io threads.
struct BackupOutcome {
  // Holds the error text when no copy was made; pruned then stays 0.
  std::expected<BackupCopy, std::string> copy;
  std::size_t pruned = 0;
};
// The job captures the path and the count by value, so the pool thread does not depend on the
// coroutine that started it. keep is handed to prune_backups after the new copy already exists in
// the folder.
std::function<BackupOutcome()> backup_job(fs::path config_path, std::uint32_t keep) {
  return [config_path = std::move(config_path), keep] {
    BackupOutcome outcome{copy_config_file(config_path), 0};
    // Only a copy that exists may push an older one out.
    if (outcome.copy) outcome.pruned = migrations::prune_backups(config_path, keep);
    return outcome;
  };
}
std::function<bool()> presence_job(fs::path config_path) {
  return [config_path = std::move(config_path)] { return policy_config_file_present(config_path); };
}
std::function<std::size_t()> count_job(fs::path config_path) {
  return [config_path = std::move(config_path)] { return migrations::count_backups(config_path); };
}

boost::asio::awaitable<BackupOutcome> run_backup(fs::path config_path, std::uint32_t keep) {
  auto joined = co_await async::spawn_blocking(backup_job(std::move(config_path), keep),
                                               async::JoinFailure::task(ErrorKind::StorageError, "config backup"));
  // A job that could not be run is turned into a failed copy, so callers have a single error path
  // to handle.
  if (!joined) co_return BackupOutcome{std::unexpected(joined.error().to_string()), 0};
  co_return std::move(*joined);
}

boost::asio::awaitable<bool> config_present(fs::path config_path) {
  auto joined = co_await async::spawn_blocking(presence_job(std::move(config_path)),
                                               async::JoinFailure::task(ErrorKind::StorageError, "config stat"));
  // A failed job reads as absent: the periodic task then skips this round, and the manual route
  // answers as it does for a missing file.
  co_return joined && *joined;
}

boost::asio::awaitable<std::size_t> backups_counted(fs::path config_path) {
  auto joined = co_await async::spawn_blocking(count_job(std::move(config_path)),
                                               async::JoinFailure::task(ErrorKind::StorageError, "backup count"));
  co_return joined ? *joined : 0;
}

}  // namespace

std::expected<std::uint32_t, mgmt::Response> parse_u32_field(const nlohmann::json& value) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
  if (value.is_string()) {
    std::string_view digits = text::trim(value.get_ref<const std::string&>());
    // At most one plus sign is dropped. A second one, or a minus, meets the digit test below and
    // is refused.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool ok = !digits.empty();
    std::uint64_t parsed = 0;
    for (const char c : digits) {
      // The limit is tested before multiplying, so the 64-bit sum cannot wrap however long the
      // text is. For "99999999999" the first ten digits give 9999999999, already past the limit,
      // and the eleventh ends the loop.
      if (c < '0' || c > '9' || parsed >= kLimit) {
        ok = false;
        break;
      }
      parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The loop can end with a value just past the limit, as "4294967296" does on its last digit,
    // so the range is tested once more.
    if (ok && parsed < kLimit) return static_cast<std::uint32_t>(parsed);
  } else if (value.is_number_unsigned()) {
    const auto parsed = value.get<std::uint64_t>();
    if (parsed < kLimit) return static_cast<std::uint32_t>(parsed);
  }
  return std::unexpected(mgmt::validation_failed_response("value", fmt::format("not a valid u32: {}", value.dump()),
                                                          "integer >= 0 (u32); string or number"));
}

// Makes one new backup beside the configuration file and returns its path and size, or an error
// text. It blocks on disk work, so the routes and the task reach it through run_backup. Pruning is
// not done here.
std::expected<BackupCopy, std::string> copy_config_file(const fs::path& config_path) {
  const pages::ConfigFileLocation where = pages::config_file_location(config_path);
  // Opened once, before any name is chosen, so a missing or unreadable source leaves no empty
  // backup behind. Retries can reuse it because nothing is read until a target has been created.
  PolicyFd source{::open(config_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (source.fd < 0) return std::unexpected(policy_errno_text(errno));
  for (int attempt = 0; attempt < kPolicyCopyAttempts; ++attempt) {
    auto target = migrations::next_backup_path(where.dir, where.file_name);
    if (!target) return std::unexpected(target.error().to_string());
    // Exclusive and owner-only: never over another file, and the copy may hold credentials.
    PolicyFd copy{::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    // Another backup took the name between next_backup_path and open. A new name is asked for;
    // other errors would not go away by retrying and end the call.
    if (copy.fd < 0 && errno == EEXIST) continue;
    if (copy.fd < 0) return std::unexpected(policy_errno_text(errno));
    auto copied = policy_copy_into(source.fd, copy.fd);
    // Closed by hand because some file systems report a failed write only here. Exchanging in -1
    // first keeps the destructor from closing the same number again, which might by then belong to
    // another file.
    if (copied && ::close(std::exchange(copy.fd, -1)) != 0) copied = std::unexpected(policy_errno_text(errno));
    if (!copied) {
      // A half-written file must never be taken for a backup.
      std::error_code ignored;
      fs::remove(*target, ignored);
      return std::unexpected(std::move(copied.error()));
    }
    // The size is the number of bytes actually copied, not the source's size on disk, so it stays
    // right if the source changed while being read.
    return BackupCopy{std::move(*target), *copied};
  }
  return std::unexpected(std::string("every backup name of this second is taken"));
}

boost::asio::awaitable<mgmt::Response> get_backup_policy(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request&) {
  auto snapshot = state->shared()->config_snapshot();
  // Without a loaded configuration the reply shows the default policy instead of an error.
  const config::BackupPolicy policy = snapshot ? snapshot->settings.backup_policy : config::BackupPolicy{};
  nlohmann::json reply = policy_json(policy);
  // Only this reply carries "source". put_backup_policy does not know the field, so a client that
  // edits and returns the reply must drop it.
  reply["source"] = "config";
  co_return mgmt::json_response(200, reply);
}

// Changes only the fields present in the body. Permission, body shape and values are settled
// before the write lock is taken, so a refused request neither waits for other writers nor changes
// part of the policy.
boost::asio::awaitable<mgmt::Response> put_backup_policy(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  constexpr auto action = mgmt::OpsAction::backup_policy_write;
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  const std::string actor = principal->sub;
  if (auto denied = rbac::require(*principal, auth_jwt::Permission::DeviceWrite)) {
    co_await writeapi::write_audit_record(state, actor, action, false, "denied", denied->to_string());
    co_return policy_forbidden(*denied);
  }
  // The lambda captures the locals by reference and returns an awaitable, so each call must be
  // awaited here, while those locals still exist.
  auto refuse = [&](std::string detail, mgmt::Response reply) {
    return writeapi::refuse(state, actor, action, std::move(detail), std::move(reply));
  };
  // Exceptions are switched off for this parse: malformed text gives a discarded value, which the
  // next test refuses together with arrays, strings and other non-objects.
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    auto reply = co_await refuse("malformed json body",
                                 mgmt::validation_failed_response("body", "body must be a JSON object", kPolicyAllowed));
    co_return reply;
  }
  // Names are checked before any value, so a misspelt field such as "retention" is refused instead
  // of being silently ignored.
  for (const auto& [name, value] : body.items()) {
    if (name == "auto_before_write" || name == "retention_count" || name == "interval_min" || name == "reason" ||
        name == "note") {
      continue;
    }
    auto reply = co_await refuse(
        "body carries unknown fields",
        mgmt::validation_failed_response(fmt::format("body.{}", name), fmt::format("unknown field {}", name),
                                         "allowed fields: auto_before_write | retention_count | interval_min | reason | note"));
    co_return reply;
  }
  const auto text_member = [&](const char* name) {
    const auto it = body.find(name);
    // A reason or note that is missing or not a string reads as empty; unlike the policy fields,
    // it does not cause a refusal.
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string reason = mgmt::reason_or_default(text_member("reason"));
  const std::string note(text::trim(text_member("note")));

  // Empty means that the client left the field out and the stored value stays. A field that is
  // present with null is not left out: it fails its type check.
  std::optional<bool> auto_before_write;
  std::optional<std::uint32_t> retention_count;
  std::optional<std::uint32_t> interval_min;
  if (const auto it = body.find("auto_before_write"); it != body.end()) {
    if (!it->is_boolean()) {
      auto reply = co_await refuse("auto_before_write is not a boolean",
                                   mgmt::validation_failed_response("auto_before_write", "must be a boolean", "true | false"));
      co_return reply;
    }
    auto_before_write = it->get<bool>();
  }
  if (const auto it = body.find("retention_count"); it != body.end()) {
    auto parsed = parse_u32_field(*it);
    if (!parsed) {
      auto reply = co_await refuse("retention_count is not a valid u32", std::move(parsed.error()));
      co_return reply;
    }
    retention_count = *parsed;
  }
  if (const auto it = body.find("interval_min"); it != body.end()) {
    auto parsed = parse_u32_field(*it);
    if (!parsed) {
      auto reply = co_await refuse("interval_min is not a valid u32", std::move(parsed.error()));
      co_return reply;
    }
    interval_min = *parsed;
  }

  // Held until the reply is returned. The snapshot must be taken after this line: two writers
  // starting from the same older snapshot would each overwrite the other's change.
  auto guard = co_await mgmt::config_write_lock();
  auto snapshot = state->shared()->config_snapshot();
  if (!snapshot) co_return mgmt::internal_error_response("configuration not loaded");
  // A full copy is edited, so readers of the current snapshot do not see a half-changed
  // configuration and a failed write leaves it as it was.
  config::GatewayConfig next = *snapshot;
  auto& policy = next.settings.backup_policy;
  if (auto_before_write) policy.auto_before_write = *auto_before_write;
  if (retention_count) policy.retention_count = *retention_count;
  if (interval_min) policy.interval_min = *interval_min;
  // policy refers into next, which is moved into the pipeline below, so the reply needs its own
  // copy of the stored values.
  const config::BackupPolicy stored = policy;
  std::string detail = note.empty() ? fmt::format("persist backup policy (reason: {})", reason)
                                    : fmt::format("persist backup policy (reason: {}; note: {})", reason, note);
  const auto config_path = state->config_path();
  std::size_t before = 0;
  // Counted under the lock and right before the write, so that the comparison afterwards covers as
  // little other activity as possible.
  if (config_path) before = co_await backups_counted(*config_path);
  auto committed = co_await mgmt::persist_config_and_reply(state, std::move(next), actor, action, std::move(detail));
  // The pipeline's error is already a complete reply and goes out as it is. The reload event below
  // is published only for a version that was really committed.
  if (!committed) co_return std::move(committed.error());
  state->publish_event(mgmt::ConfigReloaded{*committed});
  // The write pipeline makes no backup and removes none: the count is what actually left the
  // directory while the policy was written, never a removal that did not happen.
  std::size_t pruned = 0;
  if (config_path) {
    const std::size_t after = co_await backups_counted(*config_path);
    // The counts are unsigned, so the comparison guards the subtraction: 5 before and 3 after
    // gives 2, while 3 before and 4 after gives 0 instead of a huge number.
    pruned = before > after ? before - after : 0;
  }
  auto reply = mgmt::json_response(200, nlohmann::json{{"accepted", true},
                                                       {"backup_policy", policy_json(stored)},
                                                       {"config_version", std::to_string(*committed)},
                                                       {"pruned", std::to_string(pruned)}});
  // The version is also set on the response object, apart from the text form in the JSON body.
  reply.config_version = *committed;
  co_return reply;
}

// Makes a backup at once, whatever interval_min says. It does not touch last_periodic_backup_ms,
// so the next periodic backup keeps its time.
boost::asio::awaitable<mgmt::Response> manual_backup(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  constexpr auto action = mgmt::OpsAction::settings_write;
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  const std::string actor = principal->sub;
  if (auto denied = rbac::require(*principal, auth_jwt::Permission::DeviceWrite)) {
    co_await writeapi::write_audit_record(state, actor, action, false, "denied", denied->to_string());
    co_return policy_forbidden(*denied);
  }
  // Keeps put_backup_policy and a second manual backup out while the file is copied and older
  // copies are pruned.
  auto guard = co_await mgmt::config_write_lock();
  const auto config_path = state->config_path();
  if (!config_path) {
    co_await writeapi::write_audit_record(state, actor, action, false, "bad_request",
                                          "config path not configured; manual backup refused");
    co_return mgmt::internal_error_response("config file path not configured; backup refused (fail-closed)");
  }
  // Checked ahead of the copy so that an absent file gets its own 404 and a hint at the database
  // backup, instead of a plain open error.
  const bool present = co_await config_present(*config_path);
  if (!present) {
    co_await writeapi::write_audit_record(state, actor, action, true, "accepted",
                                          "manual backup skipped: config.toml is absent (SQLite-only storage); "
                                          "database-level backup available via POST /api/system/backup");
    co_return mgmt::json_response(404, nlohmann::json{{"error", "no_config_file"}, {"message", kNoConfigFileMessage}});
  }
  // The retention count is read under the same lock, so a policy change that is waiting for the
  // lock does not affect this run.
  BackupOutcome outcome = co_await run_backup(*config_path, policy_retention_of(state));
  if (!outcome.copy) {
    co_await writeapi::write_audit_record(state, actor, action, false, "bad_request",
                                          fmt::format("manual backup failed: {}", outcome.copy.error()));
    co_return mgmt::internal_error_response(outcome.copy.error());
  }
  // May be empty for a file name that is not valid UTF-8; the size and the pruned count are still
  // reported.
  const std::string name = policy_backup_name(outcome.copy->path);
  co_await writeapi::write_audit_record(state, actor, action, true, "accepted",
                                        fmt::format("manual backup created {} ({} bytes); retention pruned {}", name,
                                                    outcome.copy->bytes, outcome.pruned));
  co_return mgmt::json_response(200, nlohmann::json{{"accepted", true},
                                                    {"backup", name},
                                                    {"bytes", std::to_string(outcome.copy->bytes)},
                                                    {"pruned", std::to_string(outcome.pruned)}});
}

async::TaskHandle spawn_periodic_backup(std::shared_ptr<mgmt::MgmtState> state, const boost::asio::any_io_executor& executor) {
  // Set before the task starts, so the first backup comes one interval after startup. Left at 0,
  // the elapsed time would count from the epoch and a backup would be due on the first check.
  last_periodic_backup_ms.store(policy_wall_ms());
  // The task is tied to the returned handle by OnDrop::abort, so the caller has to keep the handle
  // for as long as backups should run.
  return async::spawn(executor, periodic_backup_task(std::move(state)), async::OnDrop::abort);
}

// Runs without end: each pass decides whether a backup is due, makes it and logs the result. A
// failed backup does not stop the loop.
boost::asio::awaitable<void> periodic_backup_task(std::shared_ptr<mgmt::MgmtState> state) {
  const auto minute = backup_interval_minute();
  const auto minute_ms = static_cast<std::uint64_t>(minute.count());
  // Half a minute normally. The lower bound matters for a test minute of 1 ms, whose half is 0 in
  // whole milliseconds and would make the loop spin without a pause.
  const auto tick = std::max(minute / 2, std::chrono::milliseconds(1));
  for (bool first = true;; first = false) {
    // The wait is at the top so that each continue below leads to it; at the bottom, a skipped
    // pass would go round again at once.
    if (!first) co_await async::sleep_for(tick);
    auto snapshot = state->shared()->config_snapshot();
    const config::BackupPolicy policy = snapshot ? snapshot->settings.backup_policy : config::BackupPolicy{};
    const std::uint64_t now = policy_wall_ms();
    const std::uint64_t last = last_periodic_backup_ms.load();
    // If the clock was set back behind the last backup, the unsigned difference would wrap to a
    // huge value and trigger a backup; here it counts as no time passed.
    const std::uint64_t since = now > last ? now - last : 0;
    // An interval of 0 turns periodic backups off. With 10 the threshold is 10 * 60000 = 600000
    // ms; as the test runs every 30 seconds, a backup can start up to about half a minute late.
    if (policy.interval_min == 0 || now == 0 || since < std::uint64_t{policy.interval_min} * minute_ms) continue;
    // Due: whatever follows, the next attempt comes one full interval later.
    last_periodic_backup_ms.store(now);
    const auto config_path = state->config_path();
    if (!config_path) {
      BRENVO_LOG_WARN(kOpsTarget, "periodic backup: config path not bound; skipped");
      continue;
    }
    const bool present = co_await config_present(*config_path);
    // An absent file is skipped without a log line or an audit record, unlike an unbound path,
    // which logs a warning. The interval has been used up in both cases.
    if (!present) continue;
    // Uses the policy read at the start of this pass, so the interval test and the retention count
    // come from the same snapshot.
    BackupOutcome outcome = co_await run_backup(*config_path, policy.retention_count);
    if (!outcome.copy) {
      BRENVO_LOG_WARN(kOpsTarget)
          .field("error", outcome.copy.error())
          .msg("periodic backup failed; will retry next interval");
      // There is no request behind this work, so the audit records carry the fixed actor
      // "system-periodic" and a failure goes into the audit as well as the log.
      co_await writeapi::write_audit_record(state, "system-periodic", mgmt::OpsAction::settings_write, true, "failed",
                                            fmt::format("periodic backup failed: {}", outcome.copy.error()));
      continue;
    }
    const std::string name = policy_backup_name(outcome.copy->path);
    BRENVO_LOG_INFO(kOpsTarget)
        .field("backup", name)
        .field("bytes", outcome.copy->bytes)
        .field("pruned", outcome.pruned)
        .msg("periodic backup created");
    co_await writeapi::write_audit_record(state, "system-periodic", mgmt::OpsAction::settings_write, true, "accepted",
                                          fmt::format("periodic backup created {} ({} bytes); retention pruned {}",
                                                      name, outcome.copy->bytes, outcome.pruned));
  }
}

}  // namespace brenvo::ops_api
