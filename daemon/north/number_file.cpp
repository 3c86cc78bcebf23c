// The batch numbers' own file: two checksummed slots written in turn, in place.
#include "daemon/north/number_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/saturating.hpp"
#include "daemon/common/file/atomic_file.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::north {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNumbersTarget = "daemon::north::runtime";
constexpr std::string_view kSlotMagic{"BRNUMS\x01\x00", 8};
// Magic, generation, body length, four bytes kept zero, then the SHA-256 of all of that and the body.
constexpr std::size_t kDigestAt = 24;
constexpr std::size_t kSlotHeader = kDigestAt + crypto::kSha256Size;
// No file of outlet numbers grows near this; a bigger one is not ours.
constexpr std::uint64_t kLargestFile = 64u << 20;

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

DaemonError file_error(std::string_view step, const fs::path& path, int err) {
  return DaemonError::storage(fmt::format("batch numbers {} {}: {}", step, path.string(), os_error(err)));
}

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  return v;
}

crypto::Sha256Digest slot_digest(std::string_view head, std::string_view body) {
  crypto::Sha256 hash;
  hash.update(head.substr(0, kDigestAt));
  hash.update(body);
  return hash.finish();
}

template <typename Records>
std::string encode_slot(std::uint64_t generation, const Records& records) {
  std::string body;
  for (const auto& [outlet, number] : records) {
    put_le(body, outlet.size(), 4);
    body += outlet;
    put_le(body, number, 8);
  }
  std::string slot(kSlotMagic);
  put_le(slot, generation, 8);
  put_le(slot, body.size(), 4);
  put_le(slot, 0, 4);
  const crypto::Sha256Digest digest = slot_digest(slot, body);
  slot.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return slot + body;
}

struct Slot {
  std::uint64_t generation = 0;
  std::map<std::string, std::uint64_t, std::less<>> records;
};

// The slot's records when it is whole: its magic, its checksum and every record in its body.
std::optional<Slot> decode_slot(std::string_view slot) {
  if (slot.size() < kSlotHeader || slot.substr(0, kSlotMagic.size()) != kSlotMagic) return std::nullopt;
  const std::uint64_t length = get_le(slot, 16, 4);
  if (length > slot.size() - kSlotHeader) return std::nullopt;
  const std::string_view body = slot.substr(kSlotHeader, length);
  const crypto::Sha256Digest digest = slot_digest(slot, body);
  if (std::memcmp(digest.data(), slot.data() + kDigestAt, digest.size()) != 0) return std::nullopt;
  Slot out;
  out.generation = get_le(slot, 8, 8);
  std::size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 4) return std::nullopt;
    const std::uint64_t name = get_le(body, at, 4);
    at += 4;
    if (body.size() - at < name + 8) return std::nullopt;
    const std::string outlet(body.substr(at, name));
    at += name;
    out.records[outlet] = get_le(body, at, 8);
    at += 8;
  }
  return out;
}

Result<std::string> read_whole(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(file_error("stat", path, errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kLargestFile) return std::string();
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(file_error("read", path, errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

NumberFile::NumberFile(fs::path path, ReadCopiedNumbers copied) : path_(std::move(path)), copied_(std::move(copied)) {}

NumberFile::~NumberFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> NumberFile::load() {
  std::lock_guard writing(write_mutex_);
  return load_held();
}

Result<void> NumberFile::load_held() {
  if (loaded_) return {};
  const file::RegularFile opened = file::open_regular(path_, O_RDWR);
  if (opened.missing) {
    if (auto recovered = recover(nullptr, std::string()); !recovered) return recovered;
    loaded_ = true;
    return {};
  }
  if (!opened.other.empty()) {
    if (auto recovered = recover(nullptr, fmt::format("a {} in its place", opened.other)); !recovered) return recovered;
    loaded_ = true;
    return {};
  }
  if (opened.fd < 0) return std::unexpected(file_error("open", path_, opened.error));
  const int fd = opened.fd;
  auto bytes = read_whole(fd, path_);
  if (!bytes) {
    ::close(fd);
    return std::unexpected(bytes.error());
  }
  // Slot 0 at the start holds the even generations, slot 1 in the second half the odd ones. A
  // file of another size (cut short, or grown) still yields the slots that are whole in it.
  const std::string_view all(*bytes);
  const std::uint64_t half = all.size() / 2;
  const bool sized = all.size() % 2 == 0 && half >= kSlotBytes && std::has_single_bit(half);
  std::optional<Slot> even = decode_slot(sized ? all.substr(0, half) : all);
  if (even && even->generation % 2 != 0) even.reset();
  std::optional<Slot> odd;
  for (std::uint64_t at = sized ? half : kSlotBytes; at < all.size() && !odd; at *= 2) {
    odd = decode_slot(all.substr(at));
    if (odd && odd->generation % 2 != 1) odd.reset();
    if (sized) break;
  }
  const bool both_whole = even && odd;
  std::optional<Slot> newest;
  if (both_whole) {
    newest = even->generation > odd->generation ? std::move(even) : std::move(odd);
  } else if (even || odd) {
    newest = even ? std::move(even) : std::move(odd);
  }
  if (!newest) {
    ::close(fd);
    auto recovered = recover(nullptr, all.empty() ? std::string("empty") : std::string("no whole copy of the numbers"));
    if (!recovered) return recovered;
    loaded_ = true;
    return {};
  }
  if (sized) {
    fd_ = fd;
    slot_bytes_ = half;
  } else {
    // Made again whole by the first store.
    ::close(fd);
  }
  generation_ = newest->generation;
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& [outlet, number] : newest->records) {
      wanted_.try_emplace(outlet, number);
      synced_[outlet] = number;
    }
  }
  if (!both_whole) {
    if (auto recovered = recover(&newest->records, sized ? "one of its two copies damaged" : "cut short or grown");
        !recovered) {
      return recovered;
    }
  }
  loaded_ = true;
  return {};
}

Result<void> NumberFile::recover(const Records* whole, const std::string& damage) {
  Records floors;
  std::uint64_t skipped = 0;
  std::size_t known = 0;  // outlets brenvo.db has a number of
  std::string aside;
  if (whole) {
    // The damaged slot may have been the newer one, in use: no store raised a number more than
    // kMaxStep above the other slot's without writing both.
    skipped = kMaxStep;
    for (const auto& [outlet, number] : *whole) floors[outlet] = saturating_add(number, kMaxStep);
  } else {
    CopiedNumbers copied;
    if (copied_) {
      auto read = copied_();
      if (!read) {
        return std::unexpected(DaemonError::storage(
            fmt::format("batch numbers: brenvo.db's copy unreadable: {}", read.error().message())));
      }
      copied = std::move(*read);
    }
    // Not made yet: a first start, or the numbers were kept in brenvo.db alone (an older version),
    // where its copy bounds them.
    if (damage.empty() && !copied.kept_in_file) return {};
    if (!damage.empty()) {
      auto moved = file::set_aside(path_, ".damaged");
      if (!moved) {
        return std::unexpected(DaemonError::storage(fmt::format("batch numbers {}", moved.error().message())));
      }
      aside = moved->string();
    }
    skipped = kLostJump;
    for (const auto& [outlet, number] : copied.numbers) floors[outlet] = saturating_add(number, kLostJump);
    known = copied.numbers.size();
    // An outlet brenvo.db has no copy of (all refused) may have numbers too: under kCopyLead.
    floors[std::string(kEveryOutlet)] = kLostJump;
  }
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& [outlet, number] : floors) {
      floors_[outlet] = number;
      std::uint64_t& wanted = wanted_[outlet];
      wanted = std::max(wanted, number);
    }
  }
  if (whole) {
    BRENVO_LOG_ERROR(kNumbersTarget)
        .field("file", path_.string())
        .field("damage", damage)
        .field("skipped", skipped)
        .msg("north runtime: [ERROR] batch number file damaged in part; the outlets' numbers go on {} above the "
             "whole copy, so that none given before is given again",
             skipped);
  } else if (damage.empty()) {
    BRENVO_LOG_ERROR(kNumbersTarget)
        .field("file", path_.string())
        .field("outlets", known)
        .field("skipped", skipped)
        .msg("north runtime: [ERROR] batch number file missing; the outlets' numbers go on {} above brenvo.db's "
             "copy, so that none given before is given again",
             skipped);
  } else {
    BRENVO_LOG_ERROR(kNumbersTarget)
        .field("file", aside)
        .field("damage", damage)
        .field("outlets", known)
        .field("skipped", skipped)
        .msg("north runtime: [ERROR] batch number file damaged and set aside; the outlets' numbers go on {} above "
             "brenvo.db's copy, so that none given before is given again",
             skipped);
  }
  return {};
}

std::optional<std::uint64_t> NumberFile::stored(std::string_view outlet) const {
  std::lock_guard lock(state_mutex_);
  std::optional<std::uint64_t> out;
  for (const std::string_view name : {outlet, kEveryOutlet}) {
    if (const auto it = synced_.find(name); it != synced_.end()) out = std::max(out.value_or(0), it->second);
    if (const auto it = floors_.find(name); it != floors_.end()) out = std::max(out.value_or(0), it->second);
  }
  return out;
}

Result<void> NumberFile::store(std::string_view outlet, std::uint64_t number) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(state_mutex_);
    wanted_.insert_or_assign(std::string(outlet), number);
    ticket = ++asked_;
  }
  std::lock_guard writing(write_mutex_);
  // A write that began after this store was asked for has synced it already.
  if (written_ >= ticket) return {};
  // Never a write that leaves out the numbers the file holds already.
  if (auto loaded = load_held(); !loaded) return loaded;
  Records records;
  std::uint64_t covers = 0;
  {
    std::lock_guard lock(state_mutex_);
    records = wanted_;
    covers = asked_;
  }
  if (auto r = write(records); !r) return r;
  written_ = covers;
  std::lock_guard lock(state_mutex_);
  synced_ = std::move(records);
  return {};
}

Result<void> NumberFile::write(const Records& records) {
  // Only what the slot synced last bounds a number once this write's slot is damaged.
  bool both = false;
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& [outlet, number] : records) {
      const auto it = synced_.find(outlet);
      if (it == synced_.end() || number > saturating_add(it->second, kMaxStep)) both = true;
    }
  }
  const std::size_t size = encode_slot(generation_ + 2, records).size();
  if (fd_ < 0 || size > slot_bytes_) {
    const std::uint64_t bytes = std::max<std::uint64_t>(kSlotBytes, std::bit_ceil(2 * size));
    return make_file(bytes, records);
  }
  if (auto r = write_slot(generation_ + 1, records); !r) return r;
  generation_ += 1;
  if (!both) return {};
  if (auto r = write_slot(generation_ + 1, records); !r) return r;
  generation_ += 1;
  return {};
}

Result<void> NumberFile::write_slot(std::uint64_t generation, const Records& records) {
  const std::string slot = encode_slot(generation, records);
  const auto at = static_cast<off_t>((generation % 2) * slot_bytes_);
  std::size_t done = 0;
  while (done < slot.size()) {
    const ssize_t n = ::pwrite(fd_, slot.data() + done, slot.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(file_error("write", path_, n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd_) != 0) return std::unexpected(file_error("sync", path_, errno));
  return {};
}

// A new file (the first, or one with larger slots), every byte of it written, so that later
// writes in place find their blocks allocated; it replaces the old one whole or not at all. Both
// slots hold the numbers: whichever is damaged later, the other bounds them.
Result<void> NumberFile::make_file(std::uint64_t slot_bytes, const Records& records) {
  std::string bytes(static_cast<std::size_t>(2 * slot_bytes), '\0');
  for (const std::uint64_t generation : {generation_ + 1, generation_ + 2}) {
    const std::string slot = encode_slot(generation, records);
    bytes.replace(static_cast<std::size_t>((generation % 2) * slot_bytes), slot.size(), slot);
  }
  if (auto written = file::write_atomically(path_, bytes, 0600); !written) {
    return std::unexpected(DaemonError::storage(fmt::format("batch numbers {}", written.error().message())));
  }
  const file::RegularFile opened = file::open_regular(path_, O_RDWR);
  if (opened.fd < 0) {
    return std::unexpected(file_error("open", path_, opened.other.empty() ? opened.error : EINVAL));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = opened.fd;
  slot_bytes_ = slot_bytes;
  generation_ += 2;
  return {};
}

}  // namespace brenvo::north
