// Backup file naming, recognition, ordering and retention.
#include "daemon/migrations/backup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "daemon/common/text/utf8.hpp"
#include "daemon/common/time/civil.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/migrations/log_target.hpp"

namespace brenvo::migrations {
namespace {

namespace fs = std::filesystem;

// Translates between backup file names and times, and uses that to pick free names and delete the
// oldest files. Both name forms are reduced to one 64-bit key in milliseconds, in which a stamp's
// counter fills the last three digits. Names that cannot be dated get the largest key, so pruning
// reaches them last. The directory is read anew on each call and no state is kept, so other
// processes may add or remove files in between. A directory error ends a scan quietly with what
// was found so far.
constexpr std::string_view kBakSuffix = ".bak";
constexpr std::string_view kManualMark = ".manual";
constexpr std::uint32_t kFurtherCandidates = 1000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Value of a run of ASCII digits; none when empty or beyond 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a digit 5 still fits
    // and gives exactly the 64-bit maximum, while a digit 6 is refused.
    if (v > (kUnknownBackupTime - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string_view leading_digits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  return s.substr(0, n);
}

// Puts the counter into the milliseconds: 1700000000 and 7 give 1700000000007. Callers keep the
// counter at 999 or below, so it never runs into the next second. A result beyond 64 bits becomes
// the unknown key and sorts as newest.
std::uint64_t saturating_key(std::uint64_t base, std::uint64_t counter) {
  if (base > (kUnknownBackupTime - counter) / 1000) return kUnknownBackupTime;
  return base * 1000 + counter;
}

// Checks nothing itself: the caller has already made sure that both positions exist and hold
// digits.
int two(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// The stamp "YYYYMMDD-HHmmss" or "YYYYMMDD-HHmmss-NNN" read at UTC+08:00: Unix seconds of the
// instant and the counter; none when the text or a field is out of range or before the epoch.
struct Stamp {
  std::int64_t unix_secs;
  std::uint32_t counter;
};

std::optional<Stamp> read_stamp(std::string_view m) {
  // The fixed length makes the indexing below valid: date at 0 to 7, time at 9 to 14, counter at
  // 16 to 18, with dashes at 8 and 15.
  if (m.size() != 15 && m.size() != 19) return std::nullopt;
  if (!all_digits(m.substr(0, 8)) || m[8] != '-' || !all_digits(m.substr(9, 6))) {
    return std::nullopt;
  }
  std::uint32_t counter = 0;
  if (m.size() == 19) {
    if (m[15] != '-' || !all_digits(m.substr(16, 3))) return std::nullopt;
    counter = static_cast<std::uint32_t>((m[16] - '0') * 100 + two(m, 17));
  }
  const std::int64_t year = two(m, 0) * 100 + two(m, 2);
  const int month = two(m, 4), day = two(m, 6);
  const int hour = two(m, 9), minute = two(m, 11), second = two(m, 13);
  // Second 60 is let through, since that is how a leap second is written.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // The fields are wall time eight hours ahead of UTC, so the offset is taken off:
  // "19700101-080000" is second 0, and one second earlier is negative and refused.
  const std::int64_t secs =
      clock::unix_secs_from_civil(year, month, day, hour, minute, second) - clock::kUtcPlus8;
  if (secs < 0) return std::nullopt;
  return Stamp{secs, counter};
}

// The middle part M of "F.M.bak", when the name has that shape.
std::optional<std::string_view> stamped_middle(std::string_view name, std::string_view file_name) {
  if (!name.starts_with(file_name)) return std::nullopt;
  std::string_view rest = name.substr(file_name.size());
  if (!rest.starts_with('.')) return std::nullopt;
  rest.remove_prefix(1);
  // The dot after the file name is already gone, so plain "F.bak" leaves "bak", too short for the
  // suffix, and is not taken as a stamped name.
  if (rest.size() < kBakSuffix.size() || !rest.ends_with(kBakSuffix)) return std::nullopt;
  std::string_view middle = rest.substr(0, rest.size() - kBakSuffix.size());
  // Dropping the mark lets manual and automatic names be dated by the same code.
  if (middle.ends_with(kManualMark)) middle.remove_suffix(kManualMark.size());
  return middle;
}

// The part after "F.bak-", when the name has the older form's prefix.
std::optional<std::string_view> legacy_suffix(std::string_view name, std::string_view file_name) {
  if (!name.starts_with(file_name)) return std::nullopt;
  std::string_view rest = name.substr(file_name.size());
  if (!rest.starts_with(".bak-")) return std::nullopt;
  return rest.substr(5);
}

// Dates the text after "F.bak-". A number behind "manual-" or "periodic-" is used as it is, while
// an untagged one is multiplied by 1000 and may carry a counter: "manual-5000" and "5" both give
// 5000, and "5-7" gives 5007. Text after the digits is ignored, and a missing or oversized number
// gives the unknown key.
std::uint64_t legacy_key(std::string_view s) {
  for (std::string_view tag : {std::string_view("manual-"), std::string_view("periodic-")}) {
    if (s.starts_with(tag)) {
      return parse_u64(leading_digits(s.substr(tag.size()))).value_or(kUnknownBackupTime);
    }
  }
  const std::string_view d_digits = leading_digits(s);
  const auto d = parse_u64(d_digits);
  if (!d) return kUnknownBackupTime;
  std::uint64_t c = 0;
  const std::string_view after = s.substr(d_digits.size());
  if (after.starts_with('-')) {
    const std::string_view c_digits = leading_digits(after.substr(1));
    if (!c_digits.empty()) c = parse_u64(c_digits).value_or(kUnknownBackupTime);
    // Capped so that a long counter cannot push the key into the next second; one too large for 64
    // bits ends up at 999 as well.
    c = std::min<std::uint64_t>(c, 999);
  }
  return saturating_key(*d, c);
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  // Looks at the link, not its target: a dangling symbolic link still occupies the name, and an
  // exclusive create would fail on it.
  return fs::exists(fs::symlink_status(p, ec));
}

struct FileOf {
  fs::path dir;
  std::string name;
};

// A bare file name has no parent, so "." stands in and the directory can be listed. A name that is
// empty or not valid UTF-8 is replaced by "config".
FileOf split_path(const fs::path& path) {
  FileOf f;
  f.dir = path.parent_path();
  if (f.dir.empty()) f.dir = ".";
  const std::string name = path.filename().native();
  f.name = name.empty() || !text::is_valid_utf8(name) ? "config" : name;
  return f;
}

}  // namespace

// Starts one above the highest counter found for this second instead of filling gaps: with 000 and
// 004 present the next is 005. A later backup therefore does not sort before an earlier one of the
// same second.
Result<fs::path> next_backup_path(const fs::path& dir, std::string_view file_name,
                                  const clock::Clock& clock, bool manual) {
  // A clock before 1970 names the epoch: an earlier stamp could never be listed, pruned or
  // restored.
  const std::int64_t secs = std::max<std::int64_t>(clock.now_secs(), 0);
  const std::string base = fmt::format(
      "{}.{}", file_name,
      clock::format_time("%Y%m%d-%H%M%S", clock::UnixTime::from_secs(secs), clock::kUtcPlus8));
  const std::string prefix = base + "-";

  std::uint32_t counter = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!text::is_valid_utf8(name)) continue;
    // Both kinds share the counter: a second's backups never share a sort key.
    const std::size_t mark = is_manual_backup_name(name, file_name) ? kManualMark.size() : 0;
    // The exact length leaves room for just three characters between prefix and ending, so the
    // digits can be read at fixed positions below.
    if (name.size() != prefix.size() + 3 + mark + kBakSuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(kBakSuffix)) {
      continue;
    }
    const std::string_view digits = std::string_view(name).substr(prefix.size(), 3);
    if (!all_digits(digits)) continue;
    const auto n = static_cast<std::uint32_t>((digits[0] - '0') * 100 + two(digits, 1));
    counter = std::max(counter, n + 1);
  }

  // Probing covers what the scan may have missed, such as a file created since or a listing that
  // broke off early.
  for (std::uint32_t tried = 0; tried <= kFurtherCandidates; ++tried) {
    fs::path candidate = dir / fmt::format("{}{:03}{}{}", prefix, counter, manual ? kManualMark : "", kBakSuffix);
    if (!entry_exists(candidate)) return candidate;
    if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
  }
  return fail(ErrorKind::StorageError,
              fmt::format("backup naming: every backup name of {} for {} in {} is taken", base,
                          file_name, dir.string()));
}

bool is_backup_name(std::string_view name, std::string_view file_name) {
  if (name.find(".tmp") != std::string_view::npos) return false;
  // Any non-empty tail is accepted here, even one without a date, whereas a stamped name has to
  // parse completely.
  if (auto s = legacy_suffix(name, file_name)) return !s->empty();
  if (auto m = stamped_middle(name, file_name)) return read_stamp(*m).has_value();
  return false;
}

// Requires the ".manual.bak" ending. An older name such as "F.bak-manual-5" gives false, so it
// falls under the automatic retention. The substr cannot underflow, because a stamped backup name
// is at least as long as its suffix.
bool is_manual_backup_name(std::string_view name, std::string_view file_name) {
  return is_backup_name(name, file_name) && !legacy_suffix(name, file_name) &&
         name.substr(0, name.size() - kBakSuffix.size()).ends_with(kManualMark);
}

std::uint64_t backup_sort_key(std::string_view name, std::string_view file_name) {
  if (name.find(".tmp") != std::string_view::npos) return kUnknownBackupTime;
  if (auto s = legacy_suffix(name, file_name)) return legacy_key(*s);
  if (auto m = stamped_middle(name, file_name)) {
    if (auto st = read_stamp(*m)) {
      return saturating_key(static_cast<std::uint64_t>(st->unix_secs), st->counter);
    }
  }
  return kUnknownBackupTime;
}

// Different names can compare equivalent: "F.bak-5" and "F.bak-manual-5000" both have the key
// 5000.
std::weak_ordering compare_backup_names(std::string_view a, std::string_view b,
                                        std::string_view file_name) {
  return backup_sort_key(a, file_name) <=> backup_sort_key(b, file_name);
}

std::vector<BackupFile> list_backup_files(const fs::path& dir, std::string_view file_name) {
  std::vector<BackupFile> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code per entry: a file that cannot be examined is skipped, while the loop's
    // own code would end the listing.
    std::error_code st_ec;
    const auto st = fs::status(it->path(), st_ec);
    if (st_ec || !fs::is_regular_file(st)) continue;
    const std::string name = it->path().filename().native();
    if (!text::is_valid_utf8(name) || !is_backup_name(name, file_name)) continue;
    out.push_back({name, backup_sort_key(name, file_name)});
  }
  return out;
}

// Manual backups are included here, unlike in the number prune_backups compares with its limit.
std::size_t count_backups(const fs::path& path) {
  const FileOf f = split_path(path);
  return list_backup_files(f.dir, f.name).size();
}

std::size_t prune_backups(const fs::path& path, std::uint32_t keep) {
  if (keep == 0) return 0;
  const FileOf f = split_path(path);
  std::vector<BackupFile> backups = list_backup_files(f.dir, f.name);
  // Taken out before the count is compared, since manual backups would otherwise use up places
  // meant for automatic ones.
  std::erase_if(backups, [&f](const BackupFile& b) { return is_manual_backup_name(b.name, f.name); });
  if (backups.size() <= keep) return 0;
  std::sort(backups.begin(), backups.end(), [](const BackupFile& a, const BackupFile& b) {
    // The name settles equal keys, so which file is deleted does not depend on the order of the
    // directory listing.
    return a.sort_key != b.sort_key ? a.sort_key < b.sort_key : a.name < b.name;
  });
  std::size_t removed = 0;
  // Cannot underflow, as the early return leaves more than keep: 5 backups with keep 3 remove the
  // first 2 in sorted order.
  const std::size_t excess = backups.size() - keep;
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code ec;
    // Removing a file that has already vanished returns false without an error, so it is logged
    // and not counted. The loop does not pick another file in its place, so after a failed removal
    // more than keep may remain.
    if (fs::remove(f.dir / backups[i].name, ec) && !ec) {
      ++removed;
    } else {
      BRENVO_LOG_WARN(kTarget)
          .field("file", backups[i].name)
          .field("error", ec ? ec.message() : std::string("file vanished before removal"))
          .msg("backup retention: failed to remove oldest backup; skipped");
    }
  }
  return removed;
}

}  // namespace brenvo::migrations
