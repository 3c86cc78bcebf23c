// Files written by earlier builds, which sealed each start's rows under the gateway id of that
// start and kept no record of it: after the gateway was named, the rows of before are read under
// the id every installation starts with, those of after under the configured one.
#include <gtest/gtest.h>

#include "daemon/logging/capture.hpp"
#include "daemon/telemetry_store/sealing.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"
#include "tests/unit/telemetry_store/test_support.hpp"

namespace brenvo::telemetry_store {
namespace {

using test::kT0;
using test::row;

class EarlierFile : public test::StoreFixture {
protected:
  // telemetry.db as an earlier build left it (its schema, no record of ids) with one row of
  // device "d" per (seq, gateway id the row was sealed under).
  void make(const std::vector<std::pair<std::int64_t, std::string>>& rows) {
    ASSERT_TRUE(open());  // the schema of today, less what earlier builds did not have
    exec_side("DROP TABLE IF EXISTS telemetry_sealing_ids");
    auto side = side_connection();
    for (const auto& [seq, id] : rows) {
      const auto keys = derive_keys(crypto::as_bytes(std::string("key-material-1")), id);
      auto r = side.execute("INSERT INTO telemetry VALUES (?1, 'd', 'p', ?2, ?3, 'GOOD')", seq, kT0 + seq,
                            seal_value(keys, id, seq, "d", "p", kT0 + seq, static_cast<double>(seq)));
      ASSERT_TRUE(r) << r.error().to_string();
    }
  }

  std::vector<std::int64_t> readable(const TelemetryStore& store, std::uint64_t& skipped) const {
    auto page = store.query_range("d", std::nullopt, kT0, kT0 + 100, 100, 0);
    EXPECT_TRUE(page) << page.error().to_string();
    std::vector<std::int64_t> seqs;
    if (!page) return seqs;
    for (const auto& r : page->rows) {
      EXPECT_EQ(r.value, static_cast<double>(r.seq));
      seqs.push_back(r.seq);
    }
    skipped = page->skipped_undecryptable;
    return seqs;
  }
};

TEST_F(EarlierFile, RenamedOnceKeepsTheRowsOfBothIdsThroughLaterRenames) {
  // Rows 1-3 before the gateway was named, 4-5 after; row 6 under an id no record names (a name
  // given and changed again by an earlier build) stays unreadable.
  make({{1, "gw-unset"}, {2, "gw-unset"}, {3, "gw-unset"}, {4, "plant-7"}, {5, "plant-7"}, {6, "plant-0"}});
  const std::vector<std::int64_t> all{1, 2, 3, 4, 5, 7, 8};
  std::int64_t seq = 6;
  logging::ScopedCapture capture;
  for (const char* id : {"plant-7", "plant-8"}) {
    SCOPED_TRACE(id);
    auto store = open(config("key-material-1", id));
    ASSERT_TRUE(store);
    std::uint64_t skipped = 0;
    const auto seqs = readable(*store, skipped);
    EXPECT_EQ(skipped, 1u);
    EXPECT_EQ(seqs, std::vector<std::int64_t>(all.begin(), all.begin() + (seq - 1)));
    ++seq;
    ASSERT_TRUE(store->write_batch({row(seq, "d", "p", kT0 + seq, static_cast<double>(seq))}));
  }
  auto store = open(config("key-material-1", "gw-unset"));
  ASSERT_TRUE(store);
  std::uint64_t skipped = 0;
  EXPECT_EQ(readable(*store, skipped), all);
  EXPECT_EQ(skipped, 1u);
  EXPECT_TRUE(capture.contains("telemetry_store: history of an earlier build; its rows are read under the gateway "
                               "id and the id gw-unset it had before it was named"));
}

}  // namespace
}  // namespace brenvo::telemetry_store
