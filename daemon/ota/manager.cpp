// The update pipeline and the boot decision of the update manager.
#include "daemon/ota/manager.hpp"

#include <fmt/format.h>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/ota/http.hpp"

namespace brenvo::ota {

namespace {

std::uint64_t manager_now_ns() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// A package reply carries its head as well; the body itself may not exceed the declared size.
constexpr std::size_t kPackageHeadAllowance = 64u * 1024u;

std::size_t package_cap(std::uint64_t declared_size) {
  if (declared_size >= kMaxHttpResponseBytes - kPackageHeadAllowance) return kMaxHttpResponseBytes;
  return static_cast<std::size_t>(declared_size) + kPackageHeadAllowance;
}

// The staged package against what the signed manifest said of it when it was staged.
Result<void> check_pending(const std::optional<PendingCheck>& recorded, const std::string& pending_text,
                           std::uint64_t pending, const Bytes& bytes, const crypto::Ed25519PublicKey& key) {
  if (!recorded) {
    return fail(ErrorKind::SecurityError, "ota commit: no signed record of the pending package (pending.json)");
  }
  if (recorded->version != pending_text) {
    return fail(ErrorKind::SecurityError,
                fmt::format("ota commit: signed record names version {}, meta names {}",
                            text::quote(recorded->version), text::quote(pending_text)));
  }
  const std::string actual = text::hex_encode(crypto::sha256(bytes));
  if (actual != recorded->payload_sha256) {
    return fail(ErrorKind::SecurityError, fmt::format("ota commit: pending package sha256 {} != signed {}",
                                                      actual, recorded->payload_sha256));
  }
  OtaManifest signed_facts;
  signed_facts.version = pending;
  signed_facts.payload_sha256 = recorded->payload_sha256;
  signed_facts.sig_b64 = recorded->sig_b64;
  return verify_manifest_signature(signed_facts, key);
}

// A blocking job's own outcome, or the pool's failure to run it.
template <typename T>
Result<T> flatten(Result<Result<T>> joined) {
  if (!joined) return std::unexpected(std::move(joined.error()));
  return std::move(*joined);
}

// The digest over a whole package (up to 256 MiB) runs on the blocking pool, off the io threads.
// The job is built outside the coroutine (g++ 12 and lambdas with captures made inside one).
auto check_pending_job(std::optional<PendingCheck> recorded, std::string pending_text, std::uint64_t pending,
                       std::shared_ptr<const Bytes> bytes, crypto::Ed25519PublicKey key) {
  return [recorded = std::move(recorded), pending_text = std::move(pending_text), pending,
          bytes = std::move(bytes), key] { return check_pending(recorded, pending_text, pending, *bytes, key); };
}

// Drops the pending package and its record; the metadata keeps `current_version` and names no
// pending version.
boost::asio::awaitable<Result<void>> clear_pending(OtaManagerState& s, std::string current_version) {
  auto d = co_await s.store->delete_slot(std::string(kSlotPending));
  if (!d) co_return std::unexpected(std::move(d.error()));
  auto dc = co_await s.store->delete_pending_check();
  if (!dc) co_return std::unexpected(std::move(dc.error()));
  OtaMeta kept_meta;
  kept_meta.current_version = std::move(current_version);
  kept_meta.updated_ts_ns = std::to_string(manager_now_ns());
  co_return co_await s.store->write_meta(std::move(kept_meta));
}

// A version meta.json records as current above the running one was promoted by an earlier run:
// it is the current version from then on, whatever the configuration still names, so that an
// older (or the same) signed manifest is never taken for an update.
void adopt_recorded_version(OtaManagerState& s, const OtaMeta& meta) {
  const auto recorded = parse_version_u64(meta.current_version);
  if (recorded && *recorded > s.running_version) s.running_version = *recorded;
}

// meta.json is where a promoted version outlives the configuration's `current_version`: while it
// cannot be read, the installed version is unknown, and a manifest older than it could pass as
// new. Nothing is fetched or staged until the file reads again (or is removed by hand).
DaemonError unreadable_meta(const DaemonError& cause) {
  return DaemonError::storage(fmt::format(
      "ota meta.json is unreadable ({}); the installed version is unknown, so no update is checked or staged "
      "until the file is repaired or removed",
      cause.message()));
}

// The metadata as the update checks need it: none, or one whose current version reads as a number.
Result<std::optional<OtaMeta>> readable_meta(Result<std::optional<OtaMeta>> read) {
  if (!read) return std::unexpected(unreadable_meta(read.error()));
  if (*read && !parse_version_u64((*read)->current_version)) {
    return std::unexpected(unreadable_meta(DaemonError::storage(fmt::format(
        "current_version {} is not a valid u64", text::quote((*read)->current_version)))));
  }
  return read;
}

}  // namespace

std::string_view state_name(OtaState s) {
  switch (s) {
    case OtaState::Idle: return "Idle";
    case OtaState::Downloading: return "Downloading";
    case OtaState::Verifying: return "Verifying";
    case OtaState::ReadyToApply: return "ReadyToApply";
    case OtaState::Applied: return "Applied";
    case OtaState::Failed: return "Failed";
    case OtaState::RolledBack: return "RolledBack";
  }
  return "Idle";
}

void OtaManagerState::record_event(OtaEventKind kind, std::vector<std::string> texts) {
  history.push_back(OtaEvent{kind, std::move(texts), manager_now_ns()});
  if (history.size() > kMaxOtaHistory) {
    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kMaxOtaHistory));
  }
}

boost::asio::awaitable<Result<void>> OtaManagerState::apply() {
  if (state != OtaState::ReadyToApply) {
    const std::string name(state_name(state));
    record_event(OtaEventKind::WrongState, {"apply", name});
    co_return fail(ErrorKind::ProtocolError,
                   fmt::format("ota apply requires state ReadyToApply, got {}", name));
  }
  if (!staged) {
    co_return fail(ErrorKind::ProtocolError, "ota staged manifest missing in ReadyToApply state");
  }
  // The package moves on into the store: a second copy of up to 256 MiB would be made only to be
  // dropped, and nothing reads the staged bytes once they are in the pending slot.
  auto written = co_await store->write_slot(std::string(kSlotPending), std::move(staged->payload));
  if (!written) co_return std::unexpected(std::move(written.error()));
  PendingCheck check;
  check.version = std::to_string(staged->version);
  check.payload_sha256 = staged->payload_sha256;
  check.sig_b64 = staged->sig_b64;
  auto check_written = co_await store->write_pending_check(std::move(check));
  if (!check_written) co_return std::unexpected(std::move(check_written.error()));
  OtaMeta meta{std::to_string(running_version), std::to_string(manager_now_ns()),
               std::to_string(staged->version)};
  auto meta_written = co_await store->write_meta(std::move(meta));
  if (!meta_written) co_return std::unexpected(std::move(meta_written.error()));
  record_event(OtaEventKind::Applied, {std::to_string(staged->version)});
  state = OtaState::Applied;
  co_return Result<void>{};
}

bool is_ready(const config::OtaSection& ota) {
  return ota.enabled && manifest_endpoint(ota).has_value() && ota.signing_key_b64 &&
         !text::is_blank(*ota.signing_key_b64);
}

Result<std::shared_ptr<OtaManager>> boot_signing_key(const config::OtaSection& ota,
                                                     const std::filesystem::path& dir) {
  auto key = parse_signing_key(text::trim(ota.signing_key_b64.value_or(std::string())));
  if (!key) return std::unexpected(std::move(key.error()));
  return std::make_shared<OtaManager>(std::make_shared<OtaFileStore>(dir), *key,
                                      ota.current_version);
}

boost::asio::awaitable<std::expected<ManifestFetch, std::string>> fetch_manifest(
    OtaManagerState& state, std::string endpoint) {
  auto meta = readable_meta(co_await state.store->read_meta());
  if (!meta) {
    std::string text = meta.error().to_string();
    state.record_event(OtaEventKind::Error, {text});
    co_return std::unexpected(std::move(text));
  }
  if (*meta) adopt_recorded_version(state, **meta);
  if (*meta && (*meta)->pending_version && !text::is_blank(*(*meta)->pending_version)) {
    co_return ManifestFetch{FetchAlreadyStaged{*(*meta)->pending_version}};
  }
  state.record_event(OtaEventKind::CheckStarted, {endpoint});
  const std::string url = fmt::format("{}{}platform={}", endpoint,
                                      endpoint.find('?') != std::string::npos ? "&" : "?", kPlatform);
  auto body = co_await http_get(url, state.http_timeout, kMaxManifestBytes);
  if (!body) {
    std::string text = body.error().to_string();
    state.record_event(OtaEventKind::FetchFailed, {endpoint, text});
    co_return std::unexpected(std::move(text));
  }
  // Parsing, decoding, hashing and the signature check of a reply of up to 64 MiB run on the
  // blocking pool; the lock stays held, as for the request itself.
  auto checked = co_await checked_manifest_reply(state.running_version, state.verifying_key, std::move(*body));
  if (!checked) {
    std::string text = checked.error().to_string();
    state.record_event(OtaEventKind::Error, {text});
    co_return std::unexpected(std::move(text));
  }
  if (auto* none = std::get_if<ManifestUnavailable>(&*checked)) {
    co_return ManifestFetch{FetchNoUpdate{std::move(none->reason)}};
  }
  if (const auto* nn = std::get_if<ManifestNotNewer>(&*checked)) {
    co_return ManifestFetch{FetchNoUpdate{fmt::format(
        "授权端最新版本（{}）不高于本机已装版本（{}），当前没有待安装的新版本；如需下发升级，请在授权端将更新包版本号设为大于 {} 的值。",
        nn->offered, nn->running, nn->running)}};
  }
  if (const auto* other = std::get_if<ManifestOtherPlatform>(&*checked)) {
    co_return ManifestFetch{FetchNoUpdate{
        fmt::format("授权端最新版本（{}）为 {} 类型升级包，不适用于当前 {} 平台，已忽略。",
                    other->offered, other->package_type, kPlatform)}};
  }
  OtaManifest offered = std::move(std::get<ManifestUpdate>(*checked).manifest);
  if (state.rolled_back_version == offered.version) {
    co_return ManifestFetch{FetchNoUpdate{fmt::format(
        "the latest version on offer ({}) was rolled back at this start (not confirmed healthy, or its check "
        "failed) and is not staged again in this run: restart the gateway to retry, or publish a higher "
        "version",
        offered.version)}};
  }
  co_return ManifestFetch{FetchUpdate{std::move(offered)}};
}

boost::asio::awaitable<DownloadOutcome> OtaManager::download_and_stage(
    std::shared_ptr<OtaManager> self, std::string endpoint) {
  OtaManifest manifest;
  std::chrono::nanoseconds timeout{};
  {
    auto guard = co_await self->lock();
    OtaManagerState& s = self->state();
    auto fetched = co_await fetch_manifest(s, endpoint);
    if (!fetched) co_return DownloadOutcome{OutcomeFailed{std::move(fetched.error())}};
    if (auto* none = std::get_if<FetchNoUpdate>(&*fetched)) {
      co_return DownloadOutcome{OutcomeNoUpdate{std::move(none->notice)}};
    }
    if (auto* staged = std::get_if<FetchAlreadyStaged>(&*fetched)) {
      co_return DownloadOutcome{OutcomeAlreadyStaged{std::move(staged->pending_version)}};
    }
    manifest = std::move(std::get<FetchUpdate>(*fetched).manifest);
    s.record_event(OtaEventKind::ManifestAccepted,
                   {std::to_string(manifest.version), std::to_string(manifest.payload.size())});
    timeout = s.http_timeout;
  }

  // The download runs without the lock, so a check or a key update is not held up by it.
  std::vector<std::pair<OtaEventKind, std::vector<std::string>>> events;
  std::optional<DaemonError> failure;
  if (manifest.download_url) {
    const std::string& raw = *manifest.download_url;
    auto candidates = resolve_download_url(endpoint, raw);
    if (!candidates) {
      events.push_back({OtaEventKind::FetchFailed, {raw, candidates.error().to_string()}});
      failure = std::move(candidates.error());
    } else {
      std::vector<std::string> failures;
      bool got = false;
      for (const std::string& candidate : *candidates) {
        auto body = co_await http_get(candidate, timeout, package_cap(manifest.size));
        if (!body) {
          const std::string text = body.error().to_string();
          events.push_back({OtaEventKind::FetchFailed,
                            {candidate, fmt::format("raw download_url=\"{}\" resolved_from_manifest_url=\"{}\" to \"{}\"; HTTP fetch failed: {}",
                                                    raw, endpoint, candidate, text)}});
          failures.push_back(fmt::format("\"{}\": HTTP fetch failed ({})", candidate, text));
          continue;
        }
        auto package = co_await checked_package(std::move(*body), manifest.size, manifest.payload_sha256);
        if (!package) {
          const std::string text = package.error().to_string();
          events.push_back({OtaEventKind::Error, {fmt::format("candidate url \"{}\": {}", candidate, text)}});
          failures.push_back(fmt::format("\"{}\": size/sha256 mismatch ({})", candidate, text));
          continue;
        }
        manifest.payload = std::move(*package);
        got = true;
        break;
      }
      if (!got) {
        std::string joined;
        for (const std::string& f : failures) {
          if (!joined.empty()) joined += "; ";
          joined += f;
        }
        const std::string message = fmt::format(
            "ota download failed: manifest `download_url`=\"{}\" resolved from `manifest_url`=\"{}\" "
            "into {} candidate url(s), all failed: [{}]",
            raw, endpoint, candidates->size(), joined);
        events.push_back({OtaEventKind::FetchFailed, {candidates->front(), message}});
        failure = DaemonError::protocol(message);
      }
    }
  }

  auto guard = co_await self->lock();
  OtaManagerState& s = self->state();
  for (auto& [kind, texts] : events) s.record_event(kind, std::move(texts));
  if (failure) {
    s.record_event(OtaEventKind::Error, {failure->message()});
    s.state = OtaState::Failed;
    co_return DownloadOutcome{OutcomeFailed{failure->to_string()}};
  }
  s.record_event(OtaEventKind::Staged, {std::to_string(manifest.version)});
  const std::uint64_t version = manifest.version;
  s.staged = std::move(manifest);
  s.state = OtaState::ReadyToApply;
  auto applied = co_await s.apply();
  if (!applied) {
    s.state = OtaState::Failed;
    co_return DownloadOutcome{OutcomeFailed{applied.error().to_string()}};
  }
  co_return DownloadOutcome{OutcomeStaged{version}};
}

boost::asio::awaitable<Result<OtaBootOutcome>> boot_decide(std::shared_ptr<OtaManager> manager,
                                                           bool previous_healthy) {
  auto guard = co_await manager->lock();
  OtaManagerState& s = manager->state();
  auto read = co_await s.store->read_meta();
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read) co_return OtaBootOutcome{BootNoPending{}};
  OtaMeta meta = std::move(**read);

  // The installed version is the higher of the configured and the recorded one: a promotion
  // leaves `current_version` behind, which is allowed, and must not cost the next update.
  if (const auto recorded = parse_version_u64(meta.current_version);
      recorded && *recorded != s.running_version) {
    adopt_recorded_version(s, meta);
    meta.current_version = std::to_string(s.running_version);
  }
  if (!meta.pending_version) co_return OtaBootOutcome{BootNoPending{}};
  const std::string pending_text = *meta.pending_version;
  const auto pending = parse_version_u64(pending_text);
  if (!pending) {
    co_return fail(ErrorKind::StorageError, fmt::format("ota meta pending_version {} is not a valid u64",
                                                        text::quote(pending_text)));
  }
  // Staging took only versions above the installed one; a pending version below it now (the
  // configuration was raised past it) would be a downgrade. It is dropped, so that the checks
  // neither report it as staged nor wait on it.
  if (*pending < s.running_version) {
    auto cleared = co_await clear_pending(s, meta.current_version);
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    s.record_event(OtaEventKind::BootRolledBack, {pending_text});
    co_return OtaBootOutcome{BootNoPending{}};
  }

  if (previous_healthy) {
    auto bytes = co_await s.store->read_slot(std::string(kSlotPending));
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (!*bytes) {
      co_return fail(ErrorKind::StorageError,
                     fmt::format("ota commit: pending slot {} missing for version {}",
                                 text::quote(kSlotPending), pending_text));
    }
    // The package may have changed on disk since it was staged: it becomes current only when its
    // digest and signature still hold; otherwise it is dropped as a rollback drops it.
    auto recorded = co_await s.store->read_pending_check();
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    auto package = std::make_shared<Bytes>(std::move(**bytes));
    auto check = check_pending_job(std::move(*recorded), pending_text, *pending, package, s.verifying_key);
    auto joined = co_await async::spawn_blocking(std::move(check),
                                                 async::JoinFailure::task(ErrorKind::SecurityError, "ota commit check"));
    const Result<void> checked = flatten(std::move(joined));
    if (!checked) {
      const std::string why = checked.error().to_string();
      auto cleared = co_await clear_pending(s, meta.current_version);
      if (!cleared) co_return std::unexpected(std::move(cleared.error()));
      const std::string text = fmt::format(
          "ota commit: pending version {} not promoted ({}); pending slot cleared, previous version retained",
          pending_text, why);
      s.record_event(OtaEventKind::Error, {text});
      s.record_event(OtaEventKind::BootRolledBack, {pending_text});
      s.state = OtaState::RolledBack;
      s.rolled_back_version = *pending;
      co_return fail(ErrorKind::SecurityError, text);
    }
    // The check's job is done with the package: it moves on into the current slot.
    auto w = co_await s.store->write_slot(std::string(kSlotCurrent), std::move(*package));
    if (!w) co_return std::unexpected(std::move(w.error()));
    // The metadata stops naming the pending version before its file goes: a failure between the
    // two leaves a stray file that the next staging overwrites, never a pending version whose
    // package is gone (which would refuse every later check and fail every later start).
    OtaMeta promoted;  // named: g++ 12 mis-destroys a braced temporary passed to a coroutine
    promoted.current_version = pending_text;
    promoted.updated_ts_ns = std::to_string(manager_now_ns());
    auto m = co_await s.store->write_meta(std::move(promoted));
    if (!m) co_return std::unexpected(std::move(m.error()));
    s.running_version = *pending;
    s.record_event(OtaEventKind::BootPromoted, {pending_text});
    s.state = OtaState::Applied;
    auto d = co_await s.store->delete_slot(std::string(kSlotPending));
    if (!d) co_return std::unexpected(std::move(d.error()));
    auto dc = co_await s.store->delete_pending_check();
    if (!dc) co_return std::unexpected(std::move(dc.error()));
    co_return OtaBootOutcome{BootPromoted{*pending}};
  }

  auto cleared = co_await clear_pending(s, meta.current_version);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  s.record_event(OtaEventKind::BootRolledBack, {pending_text});
  s.state = OtaState::RolledBack;
  s.rolled_back_version = *pending;
  const auto kept = parse_version_u64(meta.current_version);
  if (!kept) {
    co_return fail(ErrorKind::StorageError, fmt::format("ota meta current_version {} is not a valid u64",
                                                        text::quote(meta.current_version)));
  }
  co_return OtaBootOutcome{BootRolledBack{*kept}};
}

}  // namespace brenvo::ota
