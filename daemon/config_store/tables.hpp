// Rows of the devices, points, users and oem tables of brenvo.db: how each record maps to its
// columns and back. Each writer reuses one cached statement per table for every row.
//
// Unsigned 64-bit fields are stored as the signed integer with the same bits. Failures are
// StorageErrors carrying SQLite's description alone (for a bad column: its index, name and what
// it holds); the JSON texts give ConfigErrors ("config_store: serialize devices.custom: {}",
// "config_store: deserialize oem: {}").
#pragma once

#include <optional>
#include <vector>

#include "daemon/common/error.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/config/model.hpp"

namespace brenvo::config_store {

// Rows in storage order (the order of insertion); the whole read fails on one bad row.
Result<std::vector<config::DeviceConfig>> read_devices(sqlite::Connection& conn);
Result<std::vector<config::PointConfig>> read_points(sqlite::Connection& conn);
Result<std::vector<config::MgmtAuthUser>> read_users(sqlite::Connection& conn);
// The branding of the first row; none when the table is empty.
Result<std::optional<config::OemConfig>> read_oem(sqlite::Connection& conn);

// INSERT OR REPLACE: a row of the same key is replaced as a whole.
Result<void> insert_device_row(sqlite::Connection& conn, const config::DeviceConfig& device);
Result<void> insert_point_row(sqlite::Connection& conn, const config::PointConfig& point);
Result<void> insert_user_row(sqlite::Connection& conn, const config::MgmtAuthUser& user);

// The row of the record's key rewritten in place, so that it keeps its place in storage order
// (a replacement would move it to the end); false when the table has no row of that key.
Result<bool> update_device_row(sqlite::Connection& conn, const config::DeviceConfig& device);
Result<bool> update_point_row(sqlite::Connection& conn, const config::PointConfig& point);
// The row of the record's key removed; false when the table has none.
Result<bool> delete_device_row(sqlite::Connection& conn, const config::DeviceConfig& device);
Result<bool> delete_point_row(sqlite::Connection& conn, const config::PointConfig& point);

// A wrapper error ("sqlite: {}") as SQLite's description alone.
DaemonError sqlite_description(const DaemonError& error);
inline std::unexpected<DaemonError> described(const DaemonError& error) {
  return std::unexpected(sqlite_description(error));
}

}  // namespace brenvo::config_store
