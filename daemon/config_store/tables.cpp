// Row readers and writers of the devices, points, users and oem tables.
#include "daemon/config_store/tables.hpp"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <string>

#include "daemon/config/codec.hpp"

namespace brenvo::config_store {
namespace {

using CustomMap = std::map<std::string, std::string>;

// write_device binds its values by position, so the numbers here, in kUpdateDevice and in its
// argument list have to agree: ?1 is the key and ?9 is secret_binding. A replace deletes the old
// row first, so a column missing from this list would fall back to its default instead of keeping
// its old value.
constexpr std::string_view kInsertDevice =
    "INSERT OR REPLACE INTO devices (device_id, name, enabled, protocol, group_id, endpoint, "
    "poll_interval_ms, custom_json, secret_binding) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
// ?1 and ?2 together are the key; the 21 values come from write_point in this order.
constexpr std::string_view kInsertPoint =
    "INSERT OR REPLACE INTO points (device_id, point_id, protocol, address, endpoint, "
    "frequency_ms, push_enabled, name, data_type, byte_order, unit, deadband, target_key, "
    "point_type, formula, sim_enabled, sim_mode, sim_min, sim_max, sim_dec, sim_period_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21)";
// The parameters of the inserts, so that one list of values binds either.
constexpr std::string_view kUpdateDevice =
    "UPDATE devices SET name = ?2, enabled = ?3, protocol = ?4, group_id = ?5, endpoint = ?6, "
    "poll_interval_ms = ?7, custom_json = ?8, secret_binding = ?9 WHERE device_id = ?1";
// The changed columns start at ?3 because ?1 and ?2 are the key and stand only in the WHERE
// clause. This keeps the numbering of kInsertPoint, where protocol is ?3 as well.
constexpr std::string_view kUpdatePoint =
    "UPDATE points SET protocol = ?3, address = ?4, endpoint = ?5, frequency_ms = ?6, "
    "push_enabled = ?7, name = ?8, data_type = ?9, byte_order = ?10, unit = ?11, deadband = ?12, "
    "target_key = ?13, point_type = ?14, formula = ?15, sim_enabled = ?16, sim_mode = ?17, "
    "sim_min = ?18, sim_max = ?19, sim_dec = ?20, sim_period_ms = ?21 "
    "WHERE device_id = ?1 AND point_id = ?2";
constexpr std::string_view kDeleteDevice = "DELETE FROM devices WHERE device_id = ?1";
constexpr std::string_view kDeletePoint = "DELETE FROM points WHERE device_id = ?1 AND point_id = ?2";
constexpr std::string_view kInsertUser =
    "INSERT OR REPLACE INTO users (name, password_hash, role, display_name, status, "
    "created_at_ms, last_login_at_ms, generation) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// read_devices reads these columns by index from 0, so a column's index is its parameter number in
// the insert less one: custom_json is ?8 there and 7 here.
constexpr std::string_view kSelectDevices =
    "SELECT device_id, name, enabled, protocol, group_id, endpoint, poll_interval_ms, "
    "custom_json, secret_binding FROM devices";
// The order is fixed by the indexes in read_points, from device_id at 0 to sim_period_ms at 20. A
// column put in the middle shifts each index after it.
constexpr std::string_view kSelectPoints =
    "SELECT device_id, point_id, protocol, address, endpoint, frequency_ms, push_enabled, name, "
    "data_type, byte_order, unit, deadband, target_key, point_type, formula, sim_enabled, "
    "sim_mode, sim_min, sim_max, sim_dec, sim_period_ms FROM points";
constexpr std::string_view kSelectUsers =
    "SELECT name, password_hash, role, display_name, status, created_at_ms, last_login_at_ms, "
    "generation FROM users";

// Unsigned fields travel as the signed integer with the same 64 bits.
std::int64_t as_i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }
// Absent stays absent instead of turning into 0, which opt_u64 would read back as a set value. The
// largest unsigned value, 18446744073709551615, travels as -1.
std::optional<std::int64_t> as_i64(const std::optional<std::uint64_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

// Reads the columns of one row by their kinds, keeping the first failure.
class Columns {
public:
  explicit Columns(const sqlite::Statement& s) : s_(s) {}

  // A failed read gives an empty string here, so the value means something only once error() has
  // been found empty. The other readers fall back in the same way, to false, 0 or absent.
  std::string text(int c) { return take<std::string>(c).value_or(std::string()); }
  std::optional<std::string> opt_text(int c) {
    // take returns two layers: the outer one is empty when the read failed, the inner one when the
    // column is NULL. value_or folds both into absent, and error() is what tells them apart.
    return take<std::optional<std::string>>(c).value_or(std::nullopt);
  }
  bool flag(int c) { return take<std::int64_t>(c).value_or(0) != 0; }
  // The cast undoes as_i64, so a stored -1 comes back as 18446744073709551615.
  std::uint64_t u64(int c) { return static_cast<std::uint64_t>(take<std::int64_t>(c).value_or(0)); }
  std::optional<std::uint64_t> opt_u64(int c) {
    auto v = take<std::optional<std::int64_t>>(c).value_or(std::nullopt);
    if (!v) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
  }
  std::optional<std::uint32_t> opt_u32(int c) {
    auto v = opt_u64(c);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);  // the low 32 bits
  }
  std::optional<double> opt_f64(int c) {
    return take<std::optional<double>>(c).value_or(std::nullopt);
  }

  // NULL or empty text: absent; other text: a JSON object of strings.
  std::optional<CustomMap> custom(int c) {
    // After an earlier failure opt_text gives absent, so no JSON is parsed then and the first
    // error stands.
    auto t = opt_text(c);
    if (!t || t->empty()) return std::nullopt;
    auto m = config::from_json_text<CustomMap>(*t);
    if (!m) {
      if (!error_) {
        // The JSON error alone would not tell which column held the bad text, so the index and
        // name are put before it.
        error_ = DaemonError::storage(
            fmt::format("column {} ({}): {}", c, s_.column_name(c), m.error().to_string()));
      }
      return std::nullopt;
    }
    return std::move(*m);
  }

  const std::optional<DaemonError>& error() const { return error_; }

private:
  // Once a column has failed, later calls return without reading the statement. That lets the row
  // readers below list their fields without a check after each, and the error reported is that of
  // the first bad column.
  template <class T>
  std::optional<T> take(int c) {
    if (error_) return std::nullopt;
    auto v = s_.get<T>(c);
    if (!v) {
      error_ = sqlite_description(v.error());
      return std::nullopt;
    }
    return std::move(*v);
  }

  // Borrowed from the caller: the object describes the row the statement stands on and must not be
  // used after the next step.
  const sqlite::Statement& s_;
  std::optional<DaemonError> error_;
};

// Steps the cached statement to its end and hands each row to read_row. A failure at any row
// returns the error in place of the rows already gathered, so a caller never takes a partial table
// for a whole one.
template <class T, class ReadRow>
Result<std::vector<T>> read_all(sqlite::Connection& conn, std::string_view sql, ReadRow read_row) {
  auto stmt = conn.cached(sql);
  if (!stmt) return described(stmt.error());
  std::vector<T> out;
  while (true) {
    auto s = (*stmt)->step();
    if (!s) return described(s.error());
    if (*s == sqlite::Step::Done) break;
    // A new object for each row, so that its error starts empty.
    Columns cols(**stmt);
    T record = read_row(cols);
    // Checked before the record is kept, since after a failure its remaining fields hold fallback
    // values.
    if (cols.error()) return std::unexpected(*cols.error());
    out.push_back(std::move(record));
  }
  return out;
}

// The rows the statement changed.
template <class... Args>
Result<std::int64_t> write_row(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  auto r = conn.execute(sql, args...);
  if (!r) return described(r.error());
  return *r;
}

// The count is dropped for inserts: one that did not fail has put its row in, whether it was new
// or replaced another.
Result<void> written(Result<std::int64_t> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

// A count of 0 is an answer and not an error: it tells the caller that no row had the key.
Result<bool> one_row(Result<std::int64_t> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

}  // namespace

// The kind is kept and one leading prefix is cut: "sqlite: disk I/O error" becomes "disk I/O
// error", and a message without the prefix passes unchanged.
DaemonError sqlite_description(const DaemonError& error) {
  constexpr std::string_view kPrefix = "sqlite: ";
  // A view into the error's own text; it is copied into the new error before the function returns.
  std::string_view m = error.message();
  if (m.starts_with(kPrefix)) m.remove_prefix(kPrefix.size());
  return DaemonError(error.kind(), std::string(m));
}

Result<std::vector<config::DeviceConfig>> read_devices(sqlite::Connection& conn) {
  return read_all<config::DeviceConfig>(conn, kSelectDevices, [](Columns& c) {
    config::DeviceConfig d;
    d.device_id = c.text(0);
    d.name = c.opt_text(1);
    d.enabled = c.flag(2);
    d.protocol = c.opt_text(3);
    d.group_id = c.opt_text(4);
    d.endpoint = c.opt_text(5);
    d.poll_interval_ms = c.opt_u64(6);
    d.custom = c.custom(7);
    d.secret_binding = c.opt_text(8);
    return d;
  });
}

Result<std::vector<config::PointConfig>> read_points(sqlite::Connection& conn) {
  return read_all<config::PointConfig>(conn, kSelectPoints, [](Columns& c) {
    config::PointConfig p;
    p.device_id = c.text(0);
    p.point_id = c.text(1);
    p.protocol = c.text(2);
    p.address = c.text(3);
    p.endpoint = c.opt_text(4);
    p.frequency_ms = c.u64(5);
    p.push_enabled = c.flag(6);
    p.name = c.opt_text(7);
    p.data_type = c.opt_text(8);
    p.byte_order = c.opt_text(9);
    p.unit = c.opt_text(10);
    p.deadband = c.opt_f64(11);
    p.target_key = c.opt_text(12);
    p.point_type = c.text(13);
    p.formula = c.opt_text(14);
    p.sim_enabled = c.flag(15);
    p.sim_mode = c.opt_text(16);
    p.sim_min = c.opt_f64(17);
    p.sim_max = c.opt_f64(18);
    p.sim_dec = c.opt_u32(19);
    p.sim_period_ms = c.opt_u64(20);
    return p;
  });
}

Result<std::vector<config::MgmtAuthUser>> read_users(sqlite::Connection& conn) {
  return read_all<config::MgmtAuthUser>(conn, kSelectUsers, [](Columns& c) {
    config::MgmtAuthUser u;
    u.name = c.text(0);
    u.password_hash = c.text(1);
    u.role = c.text(2);
    u.display_name = c.opt_text(3);
    u.status = c.opt_text(4);
    u.created_at_ms = c.opt_u64(5);
    u.last_login_at_ms = c.opt_u64(6);
    u.generation = c.opt_text(7);
    return u;
  });
}

Result<std::optional<config::OemConfig>> read_oem(sqlite::Connection& conn) {
  auto stmt = conn.cached("SELECT data FROM oem LIMIT 1");
  if (!stmt) return described(stmt.error());
  auto s = (*stmt)->step();
  if (!s) return described(s.error());
  // An empty table is no failure, while a row whose text does not parse gives a ConfigError below.
  // The caller can so tell missing branding from broken branding.
  if (*s == sqlite::Step::Done) return std::nullopt;
  auto text = (*stmt)->get<std::string>(0);
  if (!text) return described(text.error());
  auto oem = config::from_json_text<config::OemConfig>(*text);
  if (!oem) {
    return fail(ErrorKind::ConfigError,
                fmt::format("config_store: deserialize oem: {}", oem.error().to_string()));
  }
  return std::move(*oem);
}

namespace {

Result<std::int64_t> write_device(sqlite::Connection& conn, std::string_view sql, const config::DeviceConfig& d) {
  // Stays absent when the device has no custom map, which the reader also gives back as absent.
  std::optional<std::string> custom;
  if (d.custom) {
    // Serializing can throw, while callers of the row writers expect failures in the Result. The
    // exception is turned into an error before anything is written.
    try {
      custom = config::to_json_text(*d.custom);
    } catch (const std::exception& e) {
      return fail(ErrorKind::ConfigError,
                  fmt::format("config_store: serialize devices.custom: {}", e.what()));
    }
  }
  // The order is that of ?1 to ?9 in both device statements; the caller's sql decides whether the
  // row is inserted or updated.
  return write_row(conn, sql, d.device_id, d.name, d.enabled, d.protocol, d.group_id, d.endpoint,
                   as_i64(d.poll_interval_ms), custom, d.secret_binding);
}

Result<std::int64_t> write_point(sqlite::Connection& conn, std::string_view sql, const config::PointConfig& p) {
  // sim_dec goes in without as_i64, since its 32 bits fit into the signed column; the 64-bit
  // fields need the conversion.
  return write_row(conn, sql, p.device_id, p.point_id, p.protocol, p.address, p.endpoint,
                   as_i64(p.frequency_ms), p.push_enabled, p.name, p.data_type, p.byte_order,
                   p.unit, p.deadband, p.target_key, p.point_type, p.formula, p.sim_enabled,
                   p.sim_mode, p.sim_min, p.sim_max, p.sim_dec, as_i64(p.sim_period_ms));
}

}  // namespace

Result<void> insert_device_row(sqlite::Connection& conn, const config::DeviceConfig& d) {
  return written(write_device(conn, kInsertDevice, d));
}

Result<void> insert_point_row(sqlite::Connection& conn, const config::PointConfig& p) {
  return written(write_point(conn, kInsertPoint, p));
}

// Same values as the insert, under the statement that leaves the row where it is. The count tells
// whether the key was found.
Result<bool> update_device_row(sqlite::Connection& conn, const config::DeviceConfig& d) {
  return one_row(write_device(conn, kUpdateDevice, d));
}

Result<bool> update_point_row(sqlite::Connection& conn, const config::PointConfig& p) {
  return one_row(write_point(conn, kUpdatePoint, p));
}

// Just the key of the record is used; its other fields may be out of date.
Result<bool> delete_device_row(sqlite::Connection& conn, const config::DeviceConfig& d) {
  return one_row(write_row(conn, kDeleteDevice, d.device_id));
}

Result<bool> delete_point_row(sqlite::Connection& conn, const config::PointConfig& p) {
  return one_row(write_row(conn, kDeletePoint, p.device_id, p.point_id));
}

Result<void> insert_user_row(sqlite::Connection& conn, const config::MgmtAuthUser& u) {
  return written(write_row(conn, kInsertUser, u.name, u.password_hash, u.role, u.display_name, u.status,
                   as_i64(u.created_at_ms), as_i64(u.last_login_at_ms), u.generation));
}

}  // namespace brenvo::config_store
