// Records a stop could not write to brenvo.db (another program held its lock to the end): kept in a
// small file beside it, checked under the chain key, and written by the next start.
#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <system_error>
#include <optional>
#include <string>
#include <vector>

#include "daemon/audit/audit.hpp"
#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/file/atomic_file.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::audit {
namespace {

constexpr std::string_view kKeptTarget = "daemon::audit";
// The first line of a kept file; the last is "check <hex>", an HMAC under the chain key of every
// byte before it. Each line between is one entry: its time, then its texts as hex, tab-separated.
constexpr std::string_view kKeptHeader = "brenvo audit records kept at a stop v1\n";
constexpr std::string_view kKeptCheck = "check ";

std::string kept_check(const ChainKey& key, std::string_view body) {
  return text::hex_encode(hmac_sha256(key, crypto::as_bytes(body)));
}

std::optional<std::string> unhex(std::string_view hex) {
  auto decoded = text::hex_decode_string(hex);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::optional<AuditEntry> parse_kept_line(std::string_view line) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (parts.size() != 5 || parts[0].empty()) return std::nullopt;
  AuditEntry entry;
  for (const char c : parts[0]) {
    if (c < '0' || c > '9') return std::nullopt;
    entry.ts_ns = entry.ts_ns * 10 + static_cast<std::uint64_t>(c - '0');
  }
  auto actor = unhex(parts[1]);
  auto outcome = unhex(parts[3]);
  auto detail = unhex(parts[4]);
  if (!actor || !AuditEventType::parse(parts[2]) || !outcome || !detail) return std::nullopt;
  entry.actor = std::move(*actor);
  entry.event = parts[2];
  entry.outcome = std::move(*outcome);
  entry.detail = std::move(*detail);
  return entry;
}

// The entries of a kept file and its check; none when the file is not one or fails its check.
std::optional<std::pair<std::vector<AuditEntry>, std::string>> read_kept(std::string_view content,
                                                                         const ChainKey& key) {
  if (!content.starts_with(kKeptHeader) || !content.ends_with('\n')) return std::nullopt;
  const std::size_t last = content.rfind('\n', content.size() - 2);
  const std::string_view body = content.substr(0, last + 1);
  std::string_view check = content.substr(last + 1);
  check.remove_suffix(1);
  if (!check.starts_with(kKeptCheck)) return std::nullopt;
  check.remove_prefix(kKeptCheck.size());
  if (!crypto::constant_time_equal(check, kept_check(key, body))) return std::nullopt;
  std::vector<AuditEntry> entries;
  std::string_view lines = body.substr(kKeptHeader.size());
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    auto entry = parse_kept_line(lines.substr(0, end));
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
    lines.remove_prefix(end + 1);
  }
  return std::pair{std::move(entries), std::string(check)};
}

// The whole content of a regular file opened for reading; closes it.
Result<std::string> read_kept_file(int fd, const std::filesystem::path& file) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(DaemonError::storage(
          fmt::format("read {}: {}", file.string(), std::error_code(err, std::generic_category()).message())));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// How many lines of a file that fails its check read as records: what an operator has to carry
// over by hand, or to account for.
std::size_t record_lines(std::string_view content) {
  std::size_t records = 0;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    if (parse_kept_line(content.substr(0, end))) ++records;
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return records;
}

// Sets a kept file that cannot be written aside, under a name no earlier one has: each is evidence.
// `why` empty: it fails its check; else why it could not be read (no record of it read then).
void reject_kept(const std::filesystem::path& file, const std::string& why, std::size_t records = 0) {
  auto moved = file::set_aside(file, ".rejected");
  const std::string aside = moved ? moved->string() : file.string();
  const std::string error = moved ? std::string() : moved.error().to_string();
  if (why.empty()) {
    BRENVO_LOG_ERROR(kKeptTarget)
        .field("file", aside)
        .field("records", records)
        .field("error", error)
        .msg("audit: [ERROR] the records a stop kept fail their check under this log's chain key; not written");
  } else {
    BRENVO_LOG_ERROR(kKeptTarget)
        .field("file", aside)
        .field("records", records)
        .field("reason", why)
        .field("error", error)
        .msg("audit: [ERROR] the records a stop kept cannot be read; set aside, not written");
  }
}

}  // namespace

std::size_t AuditLog::keep_held(const std::filesystem::path& file) {
  std::lock_guard held(held_mutex_);
  return keep_held_locked(file);
}

std::size_t AuditLog::keep_held_by(const std::filesystem::path& file, std::chrono::steady_clock::time_point write_until,
                                   std::chrono::steady_clock::time_point keep_until) {
  {
    // Once more into brenvo.db if the connection comes free in time; a write of the log still
    // waiting for the lock then is passed by: the entries go to the file without it.
    std::unique_lock conn(mutex_, std::defer_lock);
    if (held() > 0 && conn.try_lock_until(write_until)) {
      const auto now = std::chrono::steady_clock::now();
      if (write_until > now && held() > 0) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(write_until - now);
        const auto written = write_held_locked(std::max(wait, std::chrono::milliseconds(1)));
        if (written && *written > 0) {
          BRENVO_LOG_INFO(kKeptTarget).field("written", *written).msg("audit: kept records written");
        }
      }
    }
  }
  std::unique_lock held(held_mutex_, std::defer_lock);
  if (!held.try_lock_until(keep_until)) {
    const std::size_t lost = unfiled_.load(std::memory_order_relaxed);
    if (lost > 0) {
      BRENVO_LOG_ERROR(kKeptTarget)
          .field("lost", lost)
          .field("error", "a commit of kept audit records still waited for the disk at the stop's deadline")
          .msg("audit: [ERROR] records not written to brenvo.db by the stop are lost");
    }
    return lost;
  }
  return keep_held_locked(file);
}

std::size_t AuditLog::keep_held_locked(const std::filesystem::path& file) {
  if (held_.empty()) return 0;
  std::string body(kKeptHeader);
  for (const Held& kept : held_) {
    const AuditEntry& entry = kept.entry;
    fmt::format_to(std::back_inserter(body), "{}\t{}\t{}\t{}\t{}\n", entry.ts_ns, text::hex_encode(entry.actor),
                   entry.event, text::hex_encode(entry.outcome), text::hex_encode(entry.detail));
  }
  const std::string check = kept_check(chain_key_, body);
  body += fmt::format("{}{}\n", kKeptCheck, check);
  // Those adopted from the file of the last stop are still in it when it cannot be replaced.
  if (auto written = file::write_atomically(file, body); !written) {
    const std::size_t lost = held_.size() - adopted_;
    BRENVO_LOG_ERROR(kKeptTarget)
        .field("lost", lost)
        .field("error", written.error())
        .msg("audit: [ERROR] records not written to brenvo.db by the stop are lost");
    return lost;
  }
  BRENVO_LOG_WARN(kKeptTarget)
      .field("kept", held_.size())
      .field("file", file.string())
      .msg("audit: records not written to brenvo.db by the stop kept for the next start");
  // The file holds them now: a write of kept entries still under way must not write them a second
  // time, and the callers that made them learn they were filed.
  const auto [first, last] = std::ranges::minmax(held_, {}, &Held::id);
  filed_ids_.emplace_back(first.id, last.id);
  ++filed_;
  held_.clear();
  adopted_ = 0;
  count_held();
  return 0;
}

void AuditLog::adopt_kept(const std::filesystem::path& file) {
  // Under other key material nothing is written, and the file waits for the material it was made under.
  if (!append_permitted_) return;
  const file::RegularFile opened = file::open_regular(file, O_RDONLY);
  if (opened.missing) return;
  if (!opened.other.empty()) {
    // Never a file a stop wrote: opening a FIFO would wait for ever, reading a directory fails.
    reject_kept(file, fmt::format("{} is a {}, not a regular file", file.string(), opened.other));
    return;
  }
  if (opened.fd < 0) {
    reject_kept(file, fmt::format("open {}: {}", file.string(),
                                  std::error_code(opened.error, std::generic_category()).message()));
    return;
  }
  auto content = read_kept_file(opened.fd, file);
  if (!content) {
    reject_kept(file, content.error().message());
    return;
  }
  auto kept = read_kept(*content, chain_key_);
  if (!kept) {
    reject_kept(file, std::string(), record_lines(*content));
    return;
  }
  std::lock_guard lock(mutex_);
  auto done = meta_get(conn_, kMetaKeptWritten);
  if (done && *done && **done == kept->second) {
    // Written by a start that was cut short before the file went.
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return;
  }
  {
    std::lock_guard held(held_mutex_);
    // Ahead of any kept already, in their own order.
    std::vector<Held> adopted;
    for (AuditEntry& entry : kept->first) adopted.push_back(Held{++next_held_, std::move(entry)});
    held_.insert(held_.begin(), std::make_move_iterator(adopted.begin()), std::make_move_iterator(adopted.end()));
    adopted_ = kept->first.size();
    count_held();
    adopted_check_ = std::move(kept->second);
    adopted_file_ = file;
  }
  BRENVO_LOG_INFO(kKeptTarget)
      .field("kept", kept->first.size())
      .msg("audit: records a stop kept are written ahead of any later one");
  // Without waiting: while another program holds the lock, the next write of kept entries takes them.
  static_cast<void>(write_held_locked(std::chrono::milliseconds(0)));
}

}  // namespace brenvo::audit
