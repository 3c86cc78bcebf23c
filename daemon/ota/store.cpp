// File implementation of the update slot store, meta.json, the boot marker and atomic writes.
#include "daemon/ota/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/file/atomic_file.hpp"
#include "daemon/common/json/reader.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"

namespace brenvo::ota {

namespace fs = std::filesystem;

namespace {

// Gives back a string of its own, where strerror may reuse one buffer across threads; the store's
// calls run on several pool threads.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Nanoseconds since 1970 as text, the form timestamps have in these JSON files. A clock set before
// 1970 gives "0" instead of a negative number.
std::string now_ns_text() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns < 0 ? std::string("0") : std::to_string(ns);
}

// The whole file; none when it does not exist; otherwise the system's error text.
std::expected<std::optional<std::string>, std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because the exists call below may change errno.
    const int err = errno;
    std::error_code ec;
    // Only a clear "not there" counts as no file. When the existence test itself fails, for
    // instance on a directory that may not be searched, the caller gets an error and does not
    // mistake the file for missing.
    if (!fs::exists(path, ec) && !ec) return std::optional<std::string>{};
    // The stream need not leave an errno behind; EIO then stands in so that the text is not the
    // one for success.
    return std::unexpected(errno_text(err != 0 ? err : EIO));
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(errno_text(EIO));
  return std::optional<std::string>(std::move(data));
}

// Writes, flushes to the disk and closes; the system's error text on any failure.
std::expected<void, std::string> write_synced(const fs::path& path,
                                              std::span<const std::uint8_t> bytes) {
  // O_TRUNC clears what an interrupted write may have left under the same name, O_CLOEXEC keeps
  // the descriptor out of programs started by the process, and 0600 limits a new file to its
  // owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t done = 0;
  // One write may take only a part. Of 10000 bytes, if the first call takes 4096, the next starts
  // at offset 4096 with 5904 left. Empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal interrupted the call before anything was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 with bytes still left counts as an I/O error; going round again could loop
    // forever.
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  // A late write error can show up only at close, so it fails the write too. The descriptor is not
  // closed a second time.
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

// The ordered object keeps the members in the order they are set here. An exception while building
// or dumping becomes a StorageError, so callers deal with Result alone.
Result<std::string> OtaMeta::to_json(const OtaMeta& meta) {
  try {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["current_version"] = meta.current_version;
    // With no pending version the member is still written, as null; from_json reads null and a
    // missing member alike.
    doc["pending_version"] =
        meta.pending_version ? nlohmann::ordered_json(*meta.pending_version) : nullptr;
    doc["updated_ts_ns"] = meta.updated_ts_ns;
    return json::dump(doc);
  } catch (const std::exception& e) {
    return fail(ErrorKind::StorageError, fmt::format("ota meta serialize: {}", e.what()));
  }
}

// current_version and updated_ts_ns are required strings, while pending_version may be missing or
// null. Any other type is an error, so a damaged file does not pass for "nothing pending".
Result<OtaMeta> OtaMeta::from_json(std::string_view bytes) {
  const auto doc = json::parse_value(bytes);
  if (!doc) {
    return fail(ErrorKind::StorageError,
                fmt::format("ota meta json parse: {}", doc.error().to_string()));
  }
  OtaMeta meta;
  if (doc->is_object()) {
    if (const auto it = doc->find("pending_version"); it != doc->end()) {
      if (it->is_string()) {
        meta.pending_version = it->get<std::string>();
      } else if (!it->is_null()) {
        return fail(ErrorKind::StorageError,
                    "ota meta field \"pending_version\" must be a JSON string or null");
      }
    }
  }
  // A document that is no object passes the block above untouched and fails here on its first
  // name, "current_version".
  for (const std::string_view name : {"current_version", "updated_ts_ns"}) {
    const auto it = doc->is_object() ? doc->find(name) : doc->end();
    if (!doc->is_object() || it == doc->end() || !it->is_string()) {
      return fail(ErrorKind::StorageError,
                  fmt::format("ota meta field {} must be a JSON string", text::quote(name)));
    }
    (name == "current_version" ? meta.current_version : meta.updated_ts_ns) = it->get<std::string>();
  }
  return meta;
}

// All three values are strings, the version too, which is how from_json expects them.
Result<std::string> PendingCheck::to_json(const PendingCheck& check) {
  try {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["payload_sha256"] = check.payload_sha256;
    doc["sig_b64"] = check.sig_b64;
    doc["version"] = check.version;
    return json::dump(doc);
  } catch (const std::exception& e) {
    return fail(ErrorKind::StorageError, fmt::format("ota pending check serialize: {}", e.what()));
  }
}

// There are no optional fields: one missing or non-string member fails the whole record, so a
// caller does not get a half-filled check.
Result<PendingCheck> PendingCheck::from_json(std::string_view bytes) {
  const auto doc = json::parse_value(bytes);
  if (!doc) {
    return fail(ErrorKind::StorageError,
                fmt::format("ota pending check json parse: {}", doc.error().to_string()));
  }
  PendingCheck check;
  for (const std::string_view name : {"payload_sha256", "sig_b64", "version"}) {
    const auto it = doc->is_object() ? doc->find(name) : doc->end();
    if (!doc->is_object() || it == doc->end() || !it->is_string()) {
      return fail(ErrorKind::StorageError,
                  fmt::format("ota pending check field {} must be a JSON string", text::quote(name)));
    }
    // Picks the member to fill by name, and whatever is not matched goes to version. A name added
    // to the list above needs its own branch here, or it would overwrite the version.
    std::string& field = name == "payload_sha256" ? check.payload_sha256
                         : name == "sig_b64"      ? check.sig_b64
                                                  : check.version;
    field = it->get<std::string>();
  }
  return check;
}

// An empty data_dir counts as unset. With data_dir "/data" the answer is "/data/ota"; without it,
// a config path of "gw.conf" has no parent, so "." is used and the answer is "./ota".
fs::path boot_dir(const std::optional<std::string>& data_dir, const fs::path& config_path) {
  if (data_dir && !data_dir->empty()) return fs::path(*data_dir) / "ota";
  fs::path parent = config_path.parent_path();
  if (parent.empty()) parent = ".";
  return parent / "ota";
}

// Writes a temporary file beside the target, syncs it and renames it over the target. A reader
// sees the old file or the new one, not a part of either. The temporary sits in the same directory
// because a rename cannot cross file systems.
Result<void> atomic_write(const fs::path& target, std::span<const std::uint8_t> bytes) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  // Directories that already exist are no error, so the first write into a fresh data directory
  // needs no separate set-up.
  fs::create_directories(dir, ec);
  if (ec) {
    return fail(ErrorKind::StorageError,
                fmt::format("ota atomic write: create dir {}: {}", dir.string(), ec.message()));
  }
  const std::string name = target.has_filename() ? target.filename().string() : std::string("ota");
  // For example "pending.bin.tmp-4711" for process 4711, so two processes do not share a
  // temporary. Within one process the name repeats, so writes to the same target must not overlap.
  const fs::path temp = dir / fmt::format("{}.tmp-{}", name, ::getpid());
  if (auto written = write_synced(temp, bytes); !written) {
    // Clearing up is best effort: the result in ec is not looked at, and the caller gets the write
    // error that came first.
    fs::remove(temp, ec);
    return fail(ErrorKind::StorageError, fmt::format("ota atomic write: write temp {}: {}",
                                                     temp.string(), written.error()));
  }
  // Durable: the directory is flushed after the rename, so a power cut cannot take the rename back.
  if (auto renamed = file::rename_durably(temp, target); !renamed) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(ErrorKind::StorageError,
                fmt::format("ota atomic write: rename {} -> {}: {}", temp.string(),
                            target.string(), renamed.error().message()));
  }
  return {};
}

// The same bytes seen as unsigned, without a copy, for the JSON texts.
Result<void> atomic_write(const fs::path& target, std::string_view bytes) {
  return atomic_write(target, std::span<const std::uint8_t>(
                                  reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The slot name is only compared and does not become part of the path, so nothing but these two
// files can be reached. An unknown name is an error for reading, writing and deleting alike.
Result<fs::path> OtaFileStore::slot_path(std::string_view slot) const {
  if (slot == kSlotCurrent) return dir_ / "current.bin";
  if (slot == kSlotPending) return dir_ / "pending.bin";
  return fail(ErrorKind::StorageError,
              fmt::format("ota file store: unknown slot {} (expected {} or {})", text::quote(slot),
                          text::quote(kSlotCurrent), text::quote(kSlotPending)));
}

Result<void> OtaFileStore::write_slot_now(std::string_view slot,
                                          std::span<const std::uint8_t> bytes) const {
  auto path = slot_path(slot);
  if (!path) return std::unexpected(std::move(path.error()));
  return atomic_write(*path, bytes);
}

// Tells apart three cases: an error when the file cannot be read, none when it does not exist, and
// an empty Bytes when it exists with no content.
Result<std::optional<Bytes>> OtaFileStore::read_slot_now(std::string_view slot) const {
  auto path = slot_path(slot);
  if (!path) return std::unexpected(std::move(path.error()));
  auto data = read_whole(*path);
  if (!data) {
    return fail(ErrorKind::StorageError,
                fmt::format("ota file store: read slot {}: {}", path->string(), data.error()));
  }
  if (!*data) return std::optional<Bytes>{};
  return std::optional<Bytes>(Bytes((*data)->begin(), (*data)->end()));
}

// Deleting a slot that is already empty succeeds, since remove does not set ec for a missing file;
// a caller may repeat the call after an interruption.
Result<void> OtaFileStore::delete_slot_now(std::string_view slot) const {
  auto path = slot_path(slot);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) {
    return fail(ErrorKind::StorageError,
                fmt::format("ota file store: delete slot {}: {}", path->string(), ec.message()));
  }
  return {};
}

// Replaces meta.json as a whole, so the caller passes all fields and not just the changed ones.
Result<void> OtaFileStore::write_meta_now(const OtaMeta& meta) const {
  auto json_text = OtaMeta::to_json(meta);
  if (!json_text) return std::unexpected(std::move(json_text.error()));
  return atomic_write(dir_ / "meta.json", std::string_view(*json_text));
}

// None means that no meta was ever written; a file that does not parse is an error instead.
Result<std::optional<OtaMeta>> OtaFileStore::read_meta_now() const {
  const fs::path path = dir_ / "meta.json";
  auto data = read_whole(path);
  if (!data) {
    return fail(ErrorKind::StorageError,
                fmt::format("ota file store: read meta {}: {}", path.string(), data.error()));
  }
  if (!*data) return std::optional<OtaMeta>{};
  // The first star opens the Result, the second the optional, which the line above has shown to be
  // filled.
  auto meta = OtaMeta::from_json(**data);
  if (!meta) return std::unexpected(std::move(meta.error()));
  return std::optional<OtaMeta>(std::move(*meta));
}

namespace {

// Every store call runs on the blocking pool: a package is written (with fsync) and read whole,
// and the io threads that poll devices and serve the management API must not wait on the disk.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> off_io(F job, std::string_view what) {
  auto joined = co_await async::spawn_blocking(std::move(job),
                                               async::JoinFailure::task(ErrorKind::StorageError, what));
  // The job may fail to deliver, or deliver a failure of its own. Both reach the caller as one
  // Result, which is why each job passed in has to return a Result.
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  co_return std::move(*joined);
}

// The blocking call `Op` on a copy of the store (no more than its directory) and of its arguments,
// on the pool. Not a coroutine itself: g++ 12 mishandles lambdas with captures made inside one.
template <auto Op, typename... Args>
auto store_call(const OtaFileStore& self, std::string_view what, Args... args) {
  // The lambda is not mutable, so the copied store and arguments are const inside it; the blocking
  // methods must therefore be const and take their arguments by value or const reference.
  auto job = [store = self, ... args = std::move(args)] { return (store.*Op)(args...); };
  // The job moves into the coroutine's frame, but only the view of the name does; the characters
  // must outlive the call, as the string literals passed below do.
  return off_io(std::move(job), what);
}

}  // namespace

// These wrappers take their arguments by value and move them into the job, so the caller's buffers
// may go away while the write is under way. The file work itself is in the method ending in _now.
boost::asio::awaitable<Result<void>> OtaFileStore::write_slot(std::string slot, Bytes bytes) {
  return store_call<&OtaFileStore::write_slot_now>(*this, "ota store write slot", std::move(slot), std::move(bytes));
}
boost::asio::awaitable<Result<std::optional<Bytes>>> OtaFileStore::read_slot(std::string slot) {
  return store_call<&OtaFileStore::read_slot_now>(*this, "ota store read slot", std::move(slot));
}
boost::asio::awaitable<Result<void>> OtaFileStore::delete_slot(std::string slot) {
  return store_call<&OtaFileStore::delete_slot_now>(*this, "ota store delete slot", std::move(slot));
}
boost::asio::awaitable<Result<void>> OtaFileStore::write_meta(OtaMeta meta) {
  return store_call<&OtaFileStore::write_meta_now>(*this, "ota store write meta", std::move(meta));
}
boost::asio::awaitable<Result<std::optional<OtaMeta>>> OtaFileStore::read_meta() {
  return store_call<&OtaFileStore::read_meta_now>(*this, "ota store read meta");
}
boost::asio::awaitable<Result<void>> OtaFileStore::write_pending_check(PendingCheck check) {
  return store_call<&OtaFileStore::write_pending_check_now>(*this, "ota store write pending check", std::move(check));
}
boost::asio::awaitable<Result<std::optional<PendingCheck>>> OtaFileStore::read_pending_check() {
  return store_call<&OtaFileStore::read_pending_check_now>(*this, "ota store read pending check");
}
boost::asio::awaitable<Result<void>> OtaFileStore::delete_pending_check() {
  return store_call<&OtaFileStore::delete_pending_check_now>(*this, "ota store delete pending check");
}

// Kept in pending.json, apart from the slot and from meta.json. Each file is replaced atomically
// on its own, but not together, so a stop between two writes can leave one new and one old.
Result<void> OtaFileStore::write_pending_check_now(const PendingCheck& check) const {
  auto json_text = PendingCheck::to_json(check);
  if (!json_text) return std::unexpected(std::move(json_text.error()));
  return atomic_write(dir_ / "pending.json", std::string_view(*json_text));
}

// None when there is no record, an error when one exists but cannot be read or parsed; the caller
// can tell "nothing recorded" from "damaged".
Result<std::optional<PendingCheck>> OtaFileStore::read_pending_check_now() const {
  const fs::path path = dir_ / "pending.json";
  auto data = read_whole(path);
  if (!data) {
    return fail(ErrorKind::StorageError,
                fmt::format("ota file store: read pending check {}: {}", path.string(), data.error()));
  }
  if (!*data) return std::optional<PendingCheck>{};
  auto check = PendingCheck::from_json(**data);
  if (!check) return std::unexpected(std::move(check.error()));
  return std::optional<PendingCheck>(std::move(*check));
}

// A record that is already gone counts as deleted, as with delete_slot_now.
Result<void> OtaFileStore::delete_pending_check_now() const {
  const fs::path path = dir_ / "pending.json";
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    return fail(ErrorKind::StorageError,
                fmt::format("ota file store: delete pending check {}: {}", path.string(), ec.message()));
  }
  return {};
}

// Whether the previous run was confirmed healthy. This must be read before write_boot_marker runs
// in the new start, because that call replaces the answer.
bool read_boot_marker(const fs::path& dir) {
  const auto data = read_whole(dir / "boot.json");
  // A marker that exists but cannot be read, or does not parse below, counts as not healthy; only
  // a missing file gets the benefit of the doubt.
  if (!data) return false;
  if (!*data) return true;  // first start, or a marker removed by hand
  const auto doc = json::parse_value(**data);
  if (!doc || !doc->is_object()) return false;
  const auto it = doc->find("confirmed_healthy");
  // Only the exact string "true" counts, the form write_boot_marker uses; a JSON boolean true
  // reads as not healthy.
  return it != doc->end() && it->is_string() && it->get_ref<const std::string&>() == "true";
}

// The flag is written as the text "true" or "false" to match read_boot_marker. The attempt time is
// stored beside it but plays no part in that decision.
Result<void> write_boot_marker(const fs::path& dir, bool healthy) {
  std::string marker;
  try {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["attempt_ts_ns"] = now_ns_text();
    doc["confirmed_healthy"] = healthy ? "true" : "false";
    marker = json::dump(doc);
  } catch (const std::exception& e) {
    return fail(ErrorKind::StorageError, fmt::format("ota boot marker: {}", e.what()));
  }
  return atomic_write(dir / "boot.json", std::string_view(marker));
}

// The store is taken by reference, so it must live until the awaited call has finished.
boost::asio::awaitable<Result<std::optional<std::string>>> pending_version(OtaStore& store) {
  auto meta = co_await store.read_meta();
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  // The order guards the dereferences: first the meta, then its version, then the text. No meta,
  // no version and a blank version all mean nothing is pending. A version that is not blank is
  // returned as stored, without trimming.
  if (!*meta || !(*meta)->pending_version || text::is_blank(*(*meta)->pending_version)) {
    co_return std::optional<std::string>{};
  }
  co_return std::optional<std::string>(*(*meta)->pending_version);
}

}  // namespace brenvo::ota
