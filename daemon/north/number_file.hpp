// Where the outlets' batch numbers are stored ahead of use: a small file of its own beside
// brenvo.db, rewritten in place and synced. A block overwritten in place needs no new space, so
// a full disk does not refuse a store, and no other program holds a lock on it.
//
// The file holds two slots of one size; each store writes every outlet's number, with a
// generation one above the newest whole slot and a checksum, into the other slot. A write torn by
// a power cut leaves the other slot whole: the numbers it holds are the last ones synced, and no
// number above them was given out before this write's sync returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/common/error.hpp"

namespace brenvo::north {

class NumberFile {
public:
  static constexpr std::string_view kFileName = "batch_numbers";
  // Each slot's size in a new file; a file whose numbers outgrow it is made again with larger ones.
  static constexpr std::uint64_t kSlotBytes = 4096;

  explicit NumberFile(std::filesystem::path path);
  ~NumberFile();
  NumberFile(const NumberFile&) = delete;
  NumberFile& operator=(const NumberFile&) = delete;

  // Reads the file once (a missing file holds no number; it is made by the first store). A file
  // with no whole slot is set aside as "<name>.damaged" and counts as missing, with an ERROR.
  // StorageError when it cannot be read. Blocks.
  Result<void> load();
  // The number synced last for the outlet (none: none stored).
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
  // Writes `records` into the slot after the newest (write_mutex_ held).
  Result<void> write(const Records& records);
  Result<void> make_file(std::uint64_t slot_bytes, const std::string& slot);

  const std::filesystem::path path_;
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
  std::uint64_t asked_ = 0;  // stores asked for so far
};

}  // namespace brenvo::north
