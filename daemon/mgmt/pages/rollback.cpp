// The configuration rollback: a named or the newest backup of the configuration file is read and
// parsed whole, the current file is backed up, and only then is the configuration committed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/record/record.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/config/toml.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/mgmt/errors.hpp"
#include "daemon/mgmt/pages/config_files.hpp"
#include "daemon/mgmt/pipeline.hpp"
#include "daemon/mgmt/state.hpp"
#include "daemon/mgmt/writeapi.hpp"
#include "daemon/migrations/backup.hpp"

namespace brenvo::pages {

// The tag argument only selects this overload by type; its value is not read. RollbackBody is the
// tag's template argument, so argument-dependent lookup finds the function from another namespace.
const record::Table<RollbackBody>& record_table(std::type_identity<RollbackBody>) {
  // Built on the first call and shared afterwards. Each row ties a member to its JSON key, so a
  // new member of RollbackBody needs a row here to be known to the table.
  static const record::Table<RollbackBody> t{"RollbackBody",
                                             {record::field<&RollbackBody::backup>("backup"),
                                              record::field<&RollbackBody::reason>("reason")}};
  return t;
}

namespace {

namespace fs = std::filesystem;
using text::Quoted;

constexpr std::string_view kRollbackTarget = "daemon::mgmt::pages";
constexpr std::string_view kRollbackBodyAllowed = "object {backup?, reason?} (both optional)";
// A name taken for the pre-rollback copy between choosing it and creating it is chosen again.
constexpr int kRollbackCopyAttempts = 8;

// 404 {"error":"no_backup","message":…}, its members in this order.
mgmt::Response no_backup_reply(std::string_view message) {
  return mgmt::json_text_response(404, json::dump(nlohmann::ordered_json{{"error", "no_backup"}, {"message", message}}));
}

// Takes the error number by value, and callers pass errno straight after the failing call, because
// a later library call may overwrite it.
std::string rollback_errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Closes a descriptor on every path.
struct RollbackFd {
  // -1 means nothing to close, which also covers a failed open. A copy of this struct would close
  // the same descriptor twice, so it stays a local here.
  int fd = -1;
  ~RollbackFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole file behind a descriptor.
std::expected<std::string, std::string> rollback_read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return out;
    if (n < 0) {
      // A signal that interrupts the read before any byte arrives is not a failure; the same read
      // is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(rollback_errno_text(errno));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// A backup's text: never through a symbolic link, only from a regular file, only UTF-8.
std::expected<std::string, std::string> read_backup_text(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
  // keeps the open of a FIFO without a writer from hanging the worker thread; the type check below
  // then refuses it.
  RollbackFd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(rollback_errno_text(errno));
  struct stat st {};
  // The type is asked of the open descriptor, not of the path, so a file swapped in after the
  // directory check is still judged by what will actually be read.
  if (::fstat(file.fd, &st) != 0) return std::unexpected(rollback_errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  auto content = rollback_read_all(file.fd);
  // Checked once over the whole text, as a character may straddle two reads. A read error skips
  // this test and is returned unchanged.
  if (content && !text::is_valid_utf8(*content)) return std::unexpected("stream did not contain valid UTF-8");
  return content;
}

bool rollback_plain_file(const fs::path& path) {
  std::error_code ec;
  // The left operand fills `ec` before the right one tests it, so the order matters.
  // symlink_status looks at the link itself, so a link to a regular file counts as not plain.
  return fs::symlink_status(path, ec).type() == fs::file_type::regular && !ec;
}

// What reading the chosen backup gave.
struct RollbackLoad {
  // NotFound belongs to a name the caller gave, NoBackup to a search without a result. Unreadable
  // and NotParseable come with `error` set, and only Loaded comes with `config`.
  enum class Outcome { Loaded, NotFound, NoBackup, Unreadable, NotParseable };
  Outcome outcome = Outcome::NoBackup;
  std::string name;
  std::string error;
  std::optional<config::GatewayConfig> config;
};

// Finds, reads and parses one backup without writing anything. Every early return leaves `config`
// empty, so the caller must test `outcome` before using it. It does blocking file work and
// therefore runs through rollback_load_job.
RollbackLoad load_backup(const ConfigFileLocation& where, const std::optional<std::string>& named) {
  RollbackLoad load;
  if (named) {
    load.name = *named;
    if (!rollback_plain_file(where.dir / *named)) {
      load.outcome = RollbackLoad::Outcome::NotFound;
      return load;
    }
  } else {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(where.dir, ec);
    if (ec) return load;
    while (auto name = next_backup_entry(it, where.file_name)) names.push_back(std::move(*name));
    // max_element over an empty list gives the end iterator, which must not be dereferenced below.
    if (names.empty()) return load;
    // The choice rests on names alone, not on modification times. Among time-stamped names, text
    // order is time order, because the fields have a fixed width and run from the year down:
    // 20250102-090000-000 sorts after 20250101-235959-999.
    load.name = *std::max_element(names.begin(), names.end());
  }
  auto content = read_backup_text(where.dir / load.name);
  if (!content) {
    load.outcome = RollbackLoad::Outcome::Unreadable;
    load.error = std::move(content.error());
    return load;
  }
  auto parsed = config::parse_toml(*content);
  if (!parsed) {
    load.outcome = RollbackLoad::Outcome::NotParseable;
    load.error = parsed.error().to_string();
    return load;
  }
  load.outcome = RollbackLoad::Outcome::Loaded;
  load.config = std::move(*parsed);
  return load;
}

// One write may take only part of the data: if 4096 of 10000 bytes are taken, the loop goes on
// with the remaining 5904. Empty data succeeds without a write.
std::expected<void, std::string> rollback_write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(rollback_errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Copies the configuration file to its next time-stamped backup name, created exclusively and
// owner-only (it may hold credentials); the copy's path, or why there is none.
std::expected<fs::path, std::string> backup_config_file(const fs::path& config_path, const ConfigFileLocation& where) {
  // Unlike a backup, the configuration file may be reached through a symbolic link. Its bytes are
  // copied as they are, with no UTF-8 or TOML check, so even a damaged current file can be kept.
  RollbackFd source{::open(config_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (source.fd < 0) return std::unexpected(rollback_errno_text(errno));
  auto content = rollback_read_all(source.fd);
  if (!content) return std::unexpected(std::move(content.error()));
  // The content is read once before the loop; each round only asks for a new name.
  for (int attempt = 0; attempt < kRollbackCopyAttempts; ++attempt) {
    auto target = migrations::next_backup_path(where.dir, where.file_name);
    if (!target) return std::unexpected(target.error().to_string());
    // O_EXCL lets the create fail with EEXIST rather than overwrite an existing backup, and it
    // closes the gap between choosing the name and creating the file.
    RollbackFd copy{::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (copy.fd < 0 && errno == EEXIST) continue;
    if (copy.fd < 0) return std::unexpected(rollback_errno_text(errno));
    auto written = rollback_write_all(copy.fd, *content);
    // The copy is forced to disk before success is reported, since the caller replaces the
    // configuration on the strength of it.
    if (written && ::fsync(copy.fd) != 0) written = std::unexpected(rollback_errno_text(errno));
    // close can report a late write error, so its result counts too. The exchange sets the member
    // to -1 first, which keeps the destructor from closing the descriptor again. After an earlier
    // error this step is skipped and the destructor closes it.
    if (written && ::close(std::exchange(copy.fd, -1)) != 0) written = std::unexpected(rollback_errno_text(errno));
    if (!written) {
      std::error_code ignored;
      // An incomplete copy must not stay under a valid backup name, where a later rollback could
      // pick it. The first error is the one returned; a failed removal is ignored.
      fs::remove(*target, ignored);
      return std::unexpected(std::move(written.error()));
    }
    return std::move(*target);
  }
  return std::unexpected("every backup name of this second is taken");
}

// The blocking jobs, built outside the coroutine (g++ 12 and init-captures made inside one).
std::function<RollbackLoad()> rollback_load_job(ConfigFileLocation where, std::optional<std::string> named) {
  // The job owns its copies, so the worker thread holds no reference into the coroutine's frame.
  return [where = std::move(where), named = std::move(named)] { return load_backup(where, named); };
}
std::function<std::expected<fs::path, std::string>()> rollback_copy_job(fs::path config_path, ConfigFileLocation where) {
  return [config_path = std::move(config_path), where = std::move(where)] {
    return backup_config_file(config_path, where);
  };
}

}  // namespace

std::expected<RollbackBody, std::string> decode_rollback_body(std::string_view body) {
  // An empty body is a valid request: no backup name and no reason, which means the newest backup.
  // It is handled here because empty text is not valid JSON.
  if (body.empty()) return RollbackBody{};
  auto decoded = record::decode_json<RollbackBody>(body);
  if (!decoded) return std::unexpected(decoded.error().to_string());
  return std::move(*decoded);
}

ConfigFileLocation config_file_location(const fs::path& config_path) {
  ConfigFileLocation where;
  where.dir = config_path.parent_path();
  // A bare file name has no parent path: "config.toml" gives ".", while "/srv/a/config.toml" gives
  // "/srv/a". An empty directory path could not be listed.
  if (where.dir.empty()) where.dir = ".";
  // The name ends up in JSON replies and is matched against backup names as text, so an empty or
  // non-UTF-8 name gives way to a fixed one.
  const std::string name = config_path.filename().native();
  where.file_name = !name.empty() && text::is_valid_utf8(name) ? name : "config.toml";
  return where;
}

// The name is later joined to the configuration directory, so anything that could lead out of it
// is refused before the pattern is tried. The test for two dots is a plain substring search and
// also refuses "a..b".
bool is_rollback_name(std::string_view name, std::string_view file_name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  return migrations::is_backup_name(name, file_name);
}

mgmt::Response no_backup_error(std::string_view file_name) {
  return no_backup_reply(fmt::format("no {}.YYYYMMDD-HHmmss-NNN.bak (or legacy {}.bak-*) backup found; write a "
                                     "config change first (each write creates a pre-write backup)",
                                     file_name, file_name));
}

// Returns one matching name per call and leaves `it` behind that entry, so a caller loops until
// nullopt. The end of the directory and a failed step both give nullopt. Names come in directory
// order, unsorted.
std::optional<std::string> next_backup_entry(fs::directory_iterator& it, std::string_view file_name) {
  std::error_code ec;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::file_type type = it->symlink_status(ec).type();
    // An entry whose type can't be read is skipped, not treated as the end; the loop's increment
    // then sets `ec` afresh.
    if (ec || type != fs::file_type::regular) continue;
    std::string name = it->path().filename().native();
    if (!text::is_valid_utf8(name) || !migrations::is_backup_name(name, file_name)) continue;
    // Advancing before the return keeps the next call from giving the same name again. If the step
    // fails, the name already found is still returned and the iterator is set to the end.
    it.increment(ec);
    if (ec) it = end;
    return name;
  }
  return std::nullopt;
}

boost::asio::awaitable<mgmt::Response> rollback_config(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  constexpr auto action = mgmt::OpsAction::settings_rollback;
  // Authorization comes before the body is decoded, so a caller without the permission learns
  // nothing about the body's validity.
  auto principal = co_await writeapi::authorize(state, request, auth_jwt::Permission::DeviceWrite, action);
  if (!principal) co_return std::move(principal.error());
  const std::string actor = principal->sub;
  auto body = decode_rollback_body(request.body);
  if (!body) {
    auto reply = co_await writeapi::refuse(
        state, actor, action, fmt::format("malformed json body: {}", body.error()),
        mgmt::validation_failed_response("body", fmt::format("malformed JSON: {}", body.error()), kRollbackBodyAllowed));
    co_return reply;
  }

  // Held until the coroutine returns, so choosing the backup, copying the current file and
  // committing form one unit towards other holders of this lock.
  auto guard = co_await mgmt::config_write_lock();
  const auto config_path = state->config_path();
  if (!config_path) {
    co_await writeapi::write_audit_record(state, actor, action, true, "failed",
                                          "config file path not configured (with_config_path wiring missing); rollback refused");
    co_return mgmt::internal_error_response("config file path not configured; rollback refused (fail-closed)");
  }
  const ConfigFileLocation where = config_file_location(*config_path);
  std::optional<std::string> named;
  // A blank name counts as none and selects the newest backup. Otherwise the trimmed name is used
  // from here on, in the check, the lookup and the messages.
  if (body->backup && !text::is_blank(*body->backup)) named = std::string(text::trim(*body->backup));
  if (named && !is_rollback_name(*named, where.file_name)) {
    auto reply = co_await writeapi::refuse(
        state, actor, action, fmt::format("invalid backup name {}", Quoted{*named}),
        mgmt::validation_failed_response(
            "backup", fmt::format("invalid backup name {}", Quoted{*named}),
            fmt::format("backup file name ({}.YYYYMMDD-HHmmss-NNN.bak or legacy {}.bak-*) within the config directory",
                        where.file_name, where.file_name)));
    co_return reply;
  }

  // `where` and `named` are passed as copies because both are needed again below.
  auto joined = co_await async::spawn_blocking(rollback_load_job(where, named),
                                               async::JoinFailure::task(ErrorKind::StorageError, "rollback read"));
  RollbackLoad load;
  if (joined) {
    load = std::move(*joined);
  } else {
    // A job that failed to run is reported as unreadable, an internal error. The default outcome,
    // NoBackup, would wrongly tell the client that none exists.
    load.outcome = RollbackLoad::Outcome::Unreadable;
    load.name = named.value_or("");
    load.error = joined.error().to_string();
  }
  using Outcome = RollbackLoad::Outcome;
  if (load.outcome == Outcome::NotFound) {
    auto reply = co_await writeapi::refuse(
        state, actor, action, fmt::format("backup {} not found", Quoted{load.name}),
        no_backup_reply(fmt::format("backup {} not found in the config directory", Quoted{load.name})));
    co_return reply;
  }
  if (load.outcome == Outcome::NoBackup) {
    auto reply = co_await writeapi::refuse(state, actor, action, "no backup file found", no_backup_error(where.file_name));
    co_return reply;
  }
  if (load.outcome == Outcome::Unreadable) {
    // The detailed error goes into the audit record, while the reply only names the backup. The
    // unparseable case below does the same.
    co_await writeapi::write_audit_record(state, actor, action, true, "failed",
                                          fmt::format("backup {} unreadable: {}", Quoted{load.name}, load.error));
    co_return mgmt::internal_error_response(fmt::format("backup {} unreadable", Quoted{load.name}));
  }
  if (load.outcome == Outcome::NotParseable) {
    co_await writeapi::write_audit_record(state, actor, action, true, "failed",
                                          fmt::format("backup {} not parseable: {}", Quoted{load.name}, load.error));
    co_return mgmt::internal_error_response(
        fmt::format("backup {} failed config validation; nothing was written (fail-closed)", Quoted{load.name}));
  }

  // The reply promises that the rollback can be undone: the configuration file is copied to a
  // backup of its own first, and without that copy nothing is committed.
  auto copied = co_await async::spawn_blocking(rollback_copy_job(*config_path, where),
                                               async::JoinFailure::task(ErrorKind::StorageError, "rollback backup"));
  // Only a placeholder, since the type needs a value; both branches below overwrite it.
  std::expected<fs::path, std::string> copy = std::unexpected(std::string());
  if (copied) {
    copy = std::move(*copied);
  } else {
    copy = std::unexpected(copied.error().to_string());
  }
  if (!copy) {
    co_await writeapi::write_audit_record(
        state, actor, action, true, "failed",
        fmt::format("pre-rollback backup of {} failed: {}", Quoted{where.file_name}, copy.error()));
    co_return mgmt::internal_error_response(
        fmt::format("config file {} could not be backed up before the rollback; nothing was written (fail-closed)",
                    Quoted{where.file_name}));
  }
  // From here on the copy stays on disk, even if the commit below fails.
  BRENVO_LOG_INFO(kRollbackTarget)
      .field("backup", copy->filename().string())
      .msg("rollback: configuration file backed up before the rollback");

  const std::string reason = body->reason ? std::string(text::trim(*body->reason)) : std::string();
  // What is committed is the parsed configuration, not the backup's bytes. `load.config` is
  // certain to hold a value, as every other outcome has returned by now.
  auto committed = co_await mgmt::persist_config_and_reply(
      state, std::move(*load.config), actor, action,
      fmt::format("rollback config to backup {}; reason={}", Quoted{load.name}, Quoted{reason}));
  // The error is already a finished reply and is passed on as it is.
  if (!committed) co_return std::move(committed.error());
  // Published only after the commit succeeded, so listeners never hear of a version that was not
  // stored.
  state->publish_event(mgmt::ConfigReloaded{*committed});

  // The version is sent as a string in the JSON body, while the reply's own field below keeps the
  // number. `restored_from` tells a caller who named no backup which one was chosen.
  auto reply = mgmt::json_response(200, nlohmann::json{{"accepted", true},
                                                       {"config_version", std::to_string(*committed)},
                                                       {"note", kRollbackNote},
                                                       {"restored_from", load.name}});
  reply.config_version = *committed;
  co_return reply;
}

}  // namespace brenvo::pages
