// Opening a store's database: the steps every store of brenvo.db takes, with the store's own texts.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "daemon/common/sqlite/sqlite.hpp"

namespace brenvo::sqlite {

// How a store names the steps of opening its database in its error texts, each the start of a
// StorageError message: "{create_dir} {folder}: {cause}", "{open} {path}: {cause}",
// "{busy_timeout}: {cause}", "{schema}: {cause}". An empty `create_dir` leaves the folder alone
// (it must exist); an empty `busy_timeout` lets the store run on when the pragma fails.
struct StoreTexts {
  std::string_view create_dir;
  std::string_view open;
  std::string_view busy_timeout;
  std::string_view schema;
};

// Opens a store's database the way every store does: the folder (with its missing ancestors), the
// file (read-write, created owner-only when missing), the busy timeout, then the store's schema
// statements. The first failure ends the attempt.
Result<Connection> open_store(const std::filesystem::path& path, std::string_view schema, const StoreTexts& texts,
                              std::chrono::milliseconds busy_timeout, OpenFlags flags = {});

}  // namespace brenvo::sqlite
