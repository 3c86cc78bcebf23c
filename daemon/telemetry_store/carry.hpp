// The history across a restore: the rows the current telemetry.db recorded since the backup are
// carried into the restored file before it replaces the current one, so that a restore of an
// older backup keeps every value recorded since.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "daemon/common/error.hpp"

namespace brenvo::telemetry_store {

// One history file with what opens its rows: the key material of its telemetry.key (as
// read_key_file returns it) and the gateway id its configuration names.
struct HistoryFile {
  std::filesystem::path db;
  std::string key_material;
  std::string gateway_id;
};

struct HistoryCarry {
  std::uint64_t carried = 0;  // rows this run wrote into the restored file
  std::uint64_t dropped = 0;  // rows recorded since the backup that could not be carried
};

// The largest seq of a history file (0 when it holds none): the restored file's own rows lie at
// or below it before anything is carried, and every carried row above it.
Result<std::int64_t> newest_seq(const std::filesystem::path& db);
// How many rows of a history file lie above `seq`.
Result<std::uint64_t> rows_above(const std::filesystem::path& db, std::int64_t seq);

// Writes into `restored` every row of `current` that it does not hold (the same device, point and
// time), in the order recorded and above its own rows: a row keeps its seq where that is above the
// restored file's newest, else takes the next one. A row keeps its sealed value where both files
// share their key and its seq; otherwise it is opened under the current file's keys and sealed
// again under the restored file's. A row that cannot be opened, or not written (a full disk ends
// the carry there), is counted as dropped. The file may pass its size cap for a while: the store
// trims it to the cap, oldest rows first, when it opens it. `backup_newest` is newest_seq of the
// restored file before anything was carried into it: run again, the carry looks at every row
// since the backup once more, writes only what an earlier run did not, and counts again what it
// cannot carry. StorageError when either file cannot be read.
Result<HistoryCarry> carry_history(const HistoryFile& restored, const HistoryFile& current, std::int64_t backup_newest,
                                   std::int64_t now_ns);

}  // namespace brenvo::telemetry_store
