// Where the outlets' batch numbers are stored ahead of use: a small file of its own beside
// brenvo.db, rewritten in place and synced. A block overwritten in place needs no new space, so
// a full disk does not refuse a store, and no other program holds a lock on it.
//
// The file holds two slots of one size; each store writes every outlet's number, with a
// generation one above the newest whole slot and a checksum, into the other slot. A write torn by
// a power cut leaves the other slot whole: the numbers it holds are the last ones synced, and no
// number above them was given out before this write's sync returned.
//
// The numbers a lost or damaged file held are never given again: a store raises no outlet's
// number more than kMaxStep above the other slot's unless it writes both slots, so one whole slot
// bounds the other; a file lost whole is bounded by brenvo.db's copy, which the outlets' numbers
// never run more than kCopyLead ahead of (BatchNumbers), and a start then goes on kLostJump above
// that copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/common/error.hpp"

namespace brenvo::north {

// What brenvo.db knows of the outlets' numbers, read when the file is missing or damaged.
struct CopiedNumbers {
  // brenvo.db went with a number file (a copy was written since the numbers had one): a missing
  // file was lost, not yet made.
  bool kept_in_file = false;
  // Every outlet's number there: its copy, or a higher one a queued batch carries.
  std::map<std::string, std::uint64_t, std::less<>> numbers;
};
using ReadCopiedNumbers = std::function<Result<CopiedNumbers>()>;

class NumberFile {
public:
  static constexpr std::string_view kFileName = "batch_numbers";
  // Each slot's size in a new file; a file whose numbers outgrow it is made again with larger ones.
  static constexpr std::uint64_t kSlotBytes = 4096;
  // How far one store may raise a number above the other slot's without writing both slots: far
  // above what an outlet stores ahead at once (BatchNumbers::kMaxBlock and the batches it holds).
  static constexpr std::uint64_t kMaxStep = std::uint64_t{1} << 24;
  // How far the numbers may run ahead of brenvo.db's copy (the copy falls behind while brenvo.db
  // refuses writes), and how far above that copy a start goes on when the file is lost: twice
  // the lead, so that a copy a power cut rolled back is still passed.
  static constexpr std::uint64_t kCopyLead = std::uint64_t{1} << 39;
  static constexpr std::uint64_t kLostJump = 2 * kCopyLead;
  // The record under no outlet's name (none has an empty one): where every outlet's numbers go on
  // at least, after a lost file.
  static constexpr std::string_view kEveryOutlet = "";

  // `copied` reads brenvo.db's copy of the numbers (none: brenvo.db knows none).
  explicit NumberFile(std::filesystem::path path, ReadCopiedNumbers copied = {});
  ~NumberFile();
  NumberFile(const NumberFile&) = delete;
  NumberFile& operator=(const NumberFile&) = delete;

  // Reads the file once; a file not made yet holds no number (the first store makes it). What
  // cannot bound the numbers given before is made to, with an ERROR saying how far the numbers
  // skip: one damaged slot (the numbers go on kMaxStep above the whole one); a file lost (missing
  // while brenvo.db went with one) or damaged whole, or anything but a regular file, the latter
  // two set aside as "<name>.damaged" (never replacing one set aside before): the numbers of every
  // outlet brenvo.db knows go on kLostJump above its copy, read only then. StorageError when the
  // file or brenvo.db cannot be read. Blocks.
  Result<void> load();
  // The number a start goes on above: the one synced last for the outlet, or the one a damaged or
  // lost file left it (none: none stored).
  std::optional<std::uint64_t> stored(std::string_view outlet) const;
  // Stores `number` for the outlet, replacing its record (a lower one too), together with every
  // other outlet's, and syncs. Stores asked for while one is written go together in the next
  // write. Blocks.
  Result<void> store(std::string_view outlet, std::uint64_t number);

  const std::filesystem::path& path() const { return path_; }

private:
  using Records = std::map<std::string, std::uint64_t, std::less<>>;
  // load with write_mutex_ held.
  Result<void> load_held();
  // Floors for what cannot bound the numbers given before, with the ERROR that tells them
  // (write_mutex_ held): above `whole` (the one whole slot), else above brenvo.db's copy;
  // `damage` says what was found (empty: the file is missing).
  Result<void> recover(const Records* whole, const std::string& damage);
  // Writes `records` into the slot after the newest, and into the other one too when a number
  // rises more than kMaxStep above the one synced before or is new (write_mutex_ held).
  Result<void> write(const Records& records);
  Result<void> write_slot(std::uint64_t generation, const Records& records);
  Result<void> make_file(std::uint64_t slot_bytes, const Records& records);

  const std::filesystem::path path_;
  const ReadCopiedNumbers copied_;
  // One write at a time; taken before state_mutex_.
  std::mutex write_mutex_;
  int fd_ = -1;
  bool loaded_ = false;
  std::uint64_t slot_bytes_ = 0;  // 0: no file yet
  std::uint64_t generation_ = 0;  // of the newest whole slot
  std::uint64_t written_ = 0;     // stores covered by the last synced write

  mutable std::mutex state_mutex_;
  Records wanted_;  // as asked for, synced or not
  Records synced_;
  Records floors_;  // where a damaged or lost file left the outlets' numbers
  std::uint64_t asked_ = 0;  // stores asked for so far
};

}  // namespace brenvo::north
