// Which rows of the devices and points tables a save writes: the records the database holds, in
// their storage order, against those of the configuration to store.
#pragma once

#include <cstddef>
#include <vector>

#include "daemon/config/model.hpp"

namespace brenvo::config_store {

// A table holds its rows in the order they were inserted, which is the order a load reads them
// back in: a row changed in place keeps its place, a new one goes to the end. Where that cannot
// give the new order (rows kept in another order, a new row before a kept one, a key given twice),
// the table is written whole, as it always was.
struct RowChanges {
  bool whole = false;
  std::vector<std::size_t> removed;  // indexes into `before`
  std::vector<std::size_t> changed;  // indexes into `after`: the key in both, the record not alike
  std::vector<std::size_t> added;    // indexes into `after`, in order
  bool unique = false;               // the keys of `after` were found each given once

  static RowChanges whole_table() {
    RowChanges all;
    all.whole = true;
    return all;
  }
};

// `before_unique`: the keys of `before` are known to be each given once (a plant's points need not
// be hashed again when a change keeps every key in its place).
RowChanges device_row_changes(const std::vector<config::DeviceConfig>& before,
                              const std::vector<config::DeviceConfig>& after, bool before_unique = false);
RowChanges point_row_changes(const config::SharedList<config::PointConfig>& before,
                             const config::SharedList<config::PointConfig>& after, bool before_unique = false);

}  // namespace brenvo::config_store
