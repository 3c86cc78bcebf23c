// The update manager: fetch the manifest, download and check the package, stage it in the pending
// slot, and at start-up promote or roll back what the previous run staged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/mutex.hpp"
#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/error.hpp"
#include "daemon/config/model.hpp"
#include "daemon/ota/manifest.hpp"
#include "daemon/ota/store.hpp"

namespace brenvo::ota {

enum class OtaState { Idle, Downloading, Verifying, ReadyToApply, Applied, Failed, RolledBack };
std::string_view state_name(OtaState s);

enum class OtaEventKind : int {
  CheckStarted = 0,
  FetchFailed = 1,
  ManifestAccepted = 2,
  Staged = 3,
  Error = 4,
  Applied = 5,
  WrongState = 6,
  BootPromoted = 7,
  BootRolledBack = 8,
};

struct OtaEvent {
  OtaEventKind kind;
  std::vector<std::string> texts;
  std::uint64_t ts_ns = 0;
};

// The platform the manifest request names, and the notices of a package for another one.
inline constexpr std::string_view kPlatform = "linux";

// A manifest endpoint must not make the gateway hold more than this; an inline package rides in it.
inline constexpr std::size_t kMaxManifestBytes = 64u * 1024u * 1024u;
inline constexpr std::chrono::seconds kOtaHttpTimeout{30};

// The newest events the manager keeps: one check a poll interval must not grow the process for
// the rest of its life.
inline constexpr std::size_t kMaxOtaHistory = 256;

// Everything behind the manager's lock.
struct OtaManagerState {
  OtaManagerState(std::shared_ptr<OtaStore> s, crypto::Ed25519PublicKey key, std::uint64_t running)
      : store(std::move(s)), verifying_key(key), running_version(running) {}

  std::vector<OtaEvent> history;  // oldest first, at most kMaxOtaHistory
  std::optional<OtaManifest> staged;
  std::chrono::nanoseconds http_timeout = kOtaHttpTimeout;
  std::shared_ptr<OtaStore> store;
  crypto::Ed25519PublicKey verifying_key;
  std::uint64_t running_version = 0;
  // The version this start rolled back: offered again, it is not staged again before a restart
  // (an update that never came up healthy would otherwise be installed and dropped in a loop).
  std::optional<std::uint64_t> rolled_back_version;
  OtaState state = OtaState::Idle;

  void record_event(OtaEventKind kind, std::vector<std::string> texts);
  boost::asio::awaitable<Result<void>> apply();
};

struct FetchAlreadyStaged {
  std::string pending_version;
};
struct FetchNoUpdate {
  std::string notice;
};
struct FetchUpdate {
  OtaManifest manifest;
};
using ManifestFetch = std::variant<FetchAlreadyStaged, FetchNoUpdate, FetchUpdate>;

struct OutcomeNoUpdate {
  std::string notice;
};
struct OutcomeAlreadyStaged {
  std::string pending_version;
};
struct OutcomeStaged {
  std::uint64_t version = 0;
};
struct OutcomeFailed {
  std::string text;
};
using DownloadOutcome = std::variant<OutcomeNoUpdate, OutcomeAlreadyStaged, OutcomeStaged, OutcomeFailed>;

struct BootNoPending {};
struct BootPromoted {
  std::uint64_t version = 0;
};
struct BootRolledBack {
  std::uint64_t version = 0;
};
using OtaBootOutcome = std::variant<BootNoPending, BootPromoted, BootRolledBack>;

class OtaManager {
public:
  OtaManager(std::shared_ptr<OtaStore> store, crypto::Ed25519PublicKey key, std::uint64_t running)
      : state_(std::move(store), key, running) {}

  // The state may be touched only while the guard lives.
  boost::asio::awaitable<async::AsyncMutex::Guard> lock() { return mutex_.lock(); }
  OtaManagerState& state() { return state_; }

  static boost::asio::awaitable<DownloadOutcome> download_and_stage(std::shared_ptr<OtaManager> self,
                                                                    std::string endpoint);

private:
  async::AsyncMutex mutex_;
  OtaManagerState state_;
};

bool is_ready(const config::OtaSection& ota);
Result<std::shared_ptr<OtaManager>> boot_signing_key(const config::OtaSection& ota,
                                                     const std::filesystem::path& dir);
// The caller holds the manager's lock for the whole call. The error is the failure as text.
boost::asio::awaitable<std::expected<ManifestFetch, std::string>> fetch_manifest(
    OtaManagerState& state, std::string endpoint);
boost::asio::awaitable<Result<OtaBootOutcome>> boot_decide(std::shared_ptr<OtaManager> manager,
                                                           bool previous_healthy);

}  // namespace brenvo::ota
