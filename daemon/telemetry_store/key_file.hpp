// The per-installation key material of the telemetry store: 32 random bytes kept as hex in
// telemetry.key in the data directory, created once and read on every later start.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/common/error.hpp"

namespace brenvo::telemetry_store {

inline constexpr std::string_view kKeyFileName = "telemetry.key";
inline constexpr std::size_t kKeyBytes = 32;

// Reads <data_dir>/telemetry.key, or creates it (owner-only, published atomically so that two
// starts racing each other end up with the same key). Returns the key as 64 lowercase hex digits,
// the key material for open_for_gateway. A file that exists but is unreadable or malformed is an
// error and is never replaced: a new key would make the stored history unreadable. For the same
// reason no key is made while telemetry.db beside it holds rows (or cannot be checked): the
// caller opens no history then; deleting both files is the deliberate reset.
// StorageError "telemetry key file {path}: {reason}".
Result<std::string> load_or_create_key(const std::filesystem::path& data_dir);

// Reads the key file at `path` (never creates one): the key as load_or_create_key returns it.
Result<std::string> read_key_file(const std::filesystem::path& path);

}  // namespace brenvo::telemetry_store
