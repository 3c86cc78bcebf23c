// The gateway ids a history's values were sealed under. A row's keys (and its nonce) derive from
// the installation's key material and a gateway id, so a file remembers every id it knows of:
// new rows are sealed under the id the file was first opened with, whatever the gateway is
// called since, and each stored row is opened under whichever of the ids authenticates it.
// Renaming the gateway therefore never strands a row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/common/error.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/telemetry_store/sealing.hpp"

namespace brenvo::telemetry_store {

// The id every installation starts with, before it is given its own: the id most rows of a file
// written by an earlier build were sealed under, if it was renamed once.
inline constexpr std::string_view kUnsetGatewayId = "gw-unset";

class KeyRing {
public:
  struct Entry {
    std::string gateway_id;
    TelemetryKeys keys;
  };

  // `ids` as sealing_ids returns them: the one new rows are sealed under first.
  KeyRing(const std::vector<std::string>& ids, std::string_view key_material);

  const Entry& sealing() const { return entries_.front(); }
  const std::vector<Entry>& entries() const { return entries_; }

private:
  std::vector<Entry> entries_;
};

// Opens stored values with a ring, trying first the id that opened the row before: rows come in
// long runs sealed under one id. One per reading thread.
class RowOpener {
public:
  explicit RowOpener(const KeyRing& ring) : ring_(&ring) {}

  // As decrypt_value; when no id authenticates the row, the error is that of the sealing id.
  Result<double> open(std::int64_t seq, std::string_view device_id, std::string_view point_key,
                      std::int64_t ts_ns, std::string_view value_enc);

private:
  const KeyRing* ring_;
  std::size_t hint_ = 0;
};

// The ids of telemetry.db, sealing id first, read from its table of them in `conn` (the writer's
// connection, after the schema is in place). A file without the table gets it: sealed under
// `configured_id`, and, where it already holds rows (a file of an earlier build, whose rows were
// sealed under the id of each start), also opened under kUnsetGatewayId. An id configured later
// is added to the ones a row is opened under, for rows an earlier build sealed under it.
Result<std::vector<std::string>> sealing_ids(sqlite::Connection& conn, std::string_view configured_id,
                                             std::int64_t now_ns);

// Adds `ids` to the ones the rows of telemetry.db in `conn` are opened under (never the one they
// are sealed under): for rows copied in from another file of the same key material.
Result<void> add_opening_ids(sqlite::Connection& conn, const std::vector<std::string>& ids, std::int64_t now_ns);

}  // namespace brenvo::telemetry_store
