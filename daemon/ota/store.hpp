// The update directory: the package slots, meta.json and the boot marker, each written
// atomically (temporary file, flush, rename) so that a reader never sees half a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/error.hpp"

namespace brenvo::ota {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kSlotCurrent = "current";
inline constexpr std::string_view kSlotPending = "pending";

struct OtaMeta {
  std::string current_version;
  std::string updated_ts_ns;
  std::optional<std::string> pending_version;
  bool operator==(const OtaMeta&) const = default;

  static Result<std::string> to_json(const OtaMeta& meta);
  static Result<OtaMeta> from_json(std::string_view bytes);
};

// The signed facts of the staged package, kept beside it (pending.json) so that the package is
// checked again, digest and signature, before it is promoted: the disk may change after staging.
struct PendingCheck {
  std::string version;
  std::string payload_sha256;
  std::string sig_b64;
  bool operator==(const PendingCheck&) const = default;

  static Result<std::string> to_json(const PendingCheck& check);
  static Result<PendingCheck> from_json(std::string_view bytes);
};

class OtaStore {
public:
  virtual ~OtaStore() = default;
  virtual boost::asio::awaitable<Result<void>> write_slot(std::string slot, Bytes bytes) = 0;
  virtual boost::asio::awaitable<Result<std::optional<Bytes>>> read_slot(std::string slot) = 0;
  virtual boost::asio::awaitable<Result<void>> delete_slot(std::string slot) = 0;
  virtual boost::asio::awaitable<Result<void>> write_meta(OtaMeta meta) = 0;
  virtual boost::asio::awaitable<Result<std::optional<OtaMeta>>> read_meta() = 0;
  virtual boost::asio::awaitable<Result<void>> write_pending_check(PendingCheck check) = 0;
  virtual boost::asio::awaitable<Result<std::optional<PendingCheck>>> read_pending_check() = 0;
  virtual boost::asio::awaitable<Result<void>> delete_pending_check() = 0;
};

class OtaFileStore final : public OtaStore {
public:
  explicit OtaFileStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }

  boost::asio::awaitable<Result<void>> write_slot(std::string slot, Bytes bytes) override;
  boost::asio::awaitable<Result<std::optional<Bytes>>> read_slot(std::string slot) override;
  boost::asio::awaitable<Result<void>> delete_slot(std::string slot) override;
  boost::asio::awaitable<Result<void>> write_meta(OtaMeta meta) override;
  boost::asio::awaitable<Result<std::optional<OtaMeta>>> read_meta() override;
  boost::asio::awaitable<Result<void>> write_pending_check(PendingCheck check) override;
  boost::asio::awaitable<Result<std::optional<PendingCheck>>> read_pending_check() override;
  boost::asio::awaitable<Result<void>> delete_pending_check() override;

  // The same operations as plain calls that block on the disk: what the coroutines above run on
  // the blocking pool, for callers that are off the io threads already.
  Result<void> write_slot_now(std::string_view slot, std::span<const std::uint8_t> bytes) const;
  Result<std::optional<Bytes>> read_slot_now(std::string_view slot) const;
  Result<void> delete_slot_now(std::string_view slot) const;
  Result<void> write_meta_now(const OtaMeta& meta) const;
  Result<std::optional<OtaMeta>> read_meta_now() const;
  Result<void> write_pending_check_now(const PendingCheck& check) const;
  Result<std::optional<PendingCheck>> read_pending_check_now() const;
  Result<void> delete_pending_check_now() const;

private:
  Result<std::filesystem::path> slot_path(std::string_view slot) const;
  std::filesystem::path dir_;
};

std::filesystem::path boot_dir(const std::optional<std::string>& data_dir,
                               const std::filesystem::path& config_path);
Result<void> atomic_write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

bool read_boot_marker(const std::filesystem::path& dir);
Result<void> write_boot_marker(const std::filesystem::path& dir, bool healthy);

boost::asio::awaitable<Result<std::optional<std::string>>> pending_version(OtaStore& store);

}  // namespace brenvo::ota
