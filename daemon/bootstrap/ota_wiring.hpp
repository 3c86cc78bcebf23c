// Start-up steps of the update module: the boot marker, the update manager and its boot decision.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "daemon/bootstrap/hooks.hpp"
#include "daemon/config/model.hpp"

namespace brenvo::ota {
class OtaManager;
}

namespace brenvo::bootstrap {

class DaemonShared;

// Reads the previous run's health, then writes the attempt marker; the health read first.
bool ota_mark_attempt(const std::filesystem::path& dir);
// Writes the healthy marker once the daemon runs.
void ota_mark_healthy(const std::filesystem::path& dir);
// Builds and stores the update manager when the update settings are usable; logs either way.
void wire_ota_manager(DaemonShared& shared, const config::OtaSection& ota,
                      const std::filesystem::path& dir);
// No hook without a manager; otherwise the boot decision for that manager and health flag.
OtaBootHook make_ota_boot_commit_hook(std::shared_ptr<ota::OtaManager> manager, bool previous_healthy);

}  // namespace brenvo::bootstrap
