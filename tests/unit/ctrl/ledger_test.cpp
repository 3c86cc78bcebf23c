// The control ledger on a temporary brenvo.db: claims, finishing, loading, history and the
// schema upgrade of tables made before the reason, outcome and value columns.
#include <gtest/gtest.h>

#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/control/writes/ledger.hpp"
#include "tests/support/temp_dir.hpp"

namespace brenvo::ctrl {
namespace {

// Takes a ControlLedger on a real temporary database through the life of a batch: claim reserves a
// key, finish stores its status and commands, and load, load_batch and history read it back. The
// load call returns nothing for a failed delivery, while load_batch still shows its status, detail
// and commands. Some tests open a second connection to the same file to add a trigger, blank a
// column or take a backup. The helper here builds a delivered register write for tests where the
// separate command states do not matter.
CommandOutcome command(std::string device, std::string address) {
  return CommandOutcome{std::move(device), std::string("p"), std::move(address), "write_register", true, "ok"};
}

class LedgerTest : public ::testing::Test {
protected:
  // Declaration order matters: db is built from dir and ledger from db. Destruction runs in
  // reverse, so the fixture lets go of the ledger before the directory object.
  test::TempDir dir{"brenvo-ledger"};
  std::filesystem::path db = dir / "brenvo.db";
  std::shared_ptr<ControlLedger> ledger = ControlLedger::open(db).value();
};

TEST_F(LedgerTest, ClaimIsFirstWriterWins) {
  EXPECT_EQ(ledger->claim("k", "alice", 10, std::string("  first  ")), true);
  // Losing the claim is a false result, not an error, and it writes nothing: actor, time and
  // reason below are still those of the first caller.
  EXPECT_EQ(ledger->claim("k", "bob", 20, std::string("second")), false);
  auto batch = ledger->load_batch("k").value();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->status, "claimed");
  EXPECT_EQ(batch->detail, "");
  EXPECT_EQ(batch->record.actor, "alice");
  EXPECT_EQ(batch->record.submitted_at_ns, 10u);
  // The reason is stored without its surrounding blanks.
  EXPECT_EQ(batch->record.reason, "first");
  // A claimed batch still loads as a record, with no commands.
  auto record = ledger->load("k").value();
  ASSERT_TRUE(record);
  // A record that comes from load answers a key already used, so it is marked as a duplicate.
  EXPECT_TRUE(record->outcome.duplicate);
  EXPECT_TRUE(record->outcome.commands.empty());
  EXPECT_EQ(ledger->load("absent").value(), std::nullopt);
}

TEST_F(LedgerTest, FinishStoresCommandsInOrderAndFailedBatchesDoNotLoad) {
  ASSERT_TRUE(ledger->claim("ok", "a", 1, std::nullopt).value());
  ASSERT_TRUE(ledger->finish("ok", "accepted", "issued", {command("d1", "40001"), command("d2", "40002")}));
  auto record = ledger->load("ok").value();
  ASSERT_TRUE(record);
  ASSERT_EQ(record->outcome.commands.size(), 2u);
  EXPECT_EQ(record->outcome.commands[0].device_id, "d1");
  EXPECT_EQ(record->outcome.commands[1].address, "40002");
  EXPECT_EQ(record->outcome.idempotency_key, "ok");
  EXPECT_EQ(record->reason, std::nullopt);

  ASSERT_TRUE(ledger->claim("bad", "a", 2, std::string("   ")).value());
  ASSERT_TRUE(ledger->finish("bad", "delivery_failed", "device unreachable: x", {command("d1", "40001")}));
  // An empty result from load can mean an unknown key or a failed batch; load_batch tells the two
  // apart.
  EXPECT_EQ(ledger->load("bad").value(), std::nullopt);
  auto failed = ledger->load_batch("bad").value();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "delivery_failed");
  EXPECT_EQ(failed->detail, "device unreachable: x");
  EXPECT_EQ(failed->record.outcome.commands.size(), 1u);
}

// A failing command insert leaves the batch claimed without any command row.
TEST_F(LedgerTest, FinishIsAllOrNothing) {
  {
    auto other = sqlite::Connection::open(db.string()).value();
    // The trigger is stored in the database file, so it also acts on the ledger's own connection.
    // It fires on the third command, when two rows are already inserted, so the empty list below
    // proves that these were rolled back.
    ASSERT_TRUE(other.exec("CREATE TRIGGER refuse_third BEFORE INSERT ON control_command WHEN NEW.device_id = 'd3' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  ASSERT_TRUE(ledger->claim("k", "a", 1, std::nullopt).value());
  auto finished = ledger->finish("k", "accepted", "issued",
                                 {command("d1", "40001"), command("d2", "40002"), command("d3", "40003")});
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind(), ErrorKind::StorageError);
  EXPECT_TRUE(finished.error().message().starts_with("control ledger insert cmd: ")) << finished.error().message();
  auto batch = ledger->load_batch("k").value();
  ASSERT_TRUE(batch);
  // The status must not move to accepted on its own, or the batch would claim a success without
  // its commands.
  EXPECT_EQ(batch->status, "claimed");
  EXPECT_TRUE(batch->record.outcome.commands.empty());
}

// The history lists every batch that wrote or may have written, newest first: accepted ones, one
// stopped after a command was written (with every command's outcome), one still claimed, and rows
// an older build stored (no outcome kept: delivered means written, else unconfirmed); never one
// that failed before writing anything.
TEST_F(LedgerTest, HistoryListsEveryBatchThatWroteOrMayHaveWritten) {
  using S = CommandState;
  // The delivered flag follows from the state: only written sets it, so refused, not_sent and
  // unconfirmed all store false.
  const auto outcome = [](std::string address, S state) {
    return CommandOutcome{"d", std::nullopt, std::move(address), "write_register", state == S::written, "r", state};
  };
  struct Batch {
    const char* key;
    int at;
    const char* status;  // "": left claimed
    std::vector<CommandOutcome> commands;
  };
  // Times are deliberately out of insertion order (a 100, b 300, c 200), so that sorting by time
  // differs from sorting by insertion or key.
  const std::vector<Batch> batches = {
      {"a", 100, "accepted", {outcome("a", S::written)}},
      {"b", 300, "accepted", {outcome("b", S::written)}},
      {"c", 200, "accepted", {outcome("c", S::written)}},
      {"d", 400, "internal", {outcome("d1", S::written), outcome("d2", S::refused), outcome("d3", S::not_sent)}},
      {"f", 450, "delivery_failed", {outcome("f1", S::refused), outcome("f2", S::not_sent)}},
      {"e", 500, "", {}},
      {"old-failed", 50, "delivery_failed", {outcome("o1", S::written)}},
      {"old-unconfirmed", 60, "unconfirmed", {outcome("u1", S::written), outcome("u2", S::unconfirmed)}},
  };
  for (const Batch& b : batches) {
    ASSERT_TRUE(ledger->claim(b.key, "op", b.at, std::string(" r ")).value());
    // Tests the first character: an empty status ends at once, so finish is skipped and the batch
    // stays claimed.
    if (*b.status) {
      ASSERT_TRUE(ledger->finish(b.key, b.status, "x", b.commands));
    }
  }
  {
    auto conn = sqlite::Connection::open(db.string()).value();
    // Blanking the outcome makes these rows look like those of an older build, leaving only the
    // delivered flag to go by.
    ASSERT_TRUE(conn.exec("UPDATE control_command SET outcome = '' WHERE idempotency_key LIKE 'old-%'"));
  }
  // By time the newest are e (500), f (450) and d (400). Because f wrote nothing, it must be left
  // out before the limit is applied; otherwise only e would come back.
  auto two = ledger->history(2).value();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].idempotency_key, "e");
  EXPECT_EQ(two[0].status, "claimed");
  EXPECT_TRUE(two[0].result.commands.empty());
  EXPECT_EQ(two[0].reason, "r");
  EXPECT_EQ(two[1].idempotency_key, "d");
  EXPECT_EQ(two[1].status, "internal");
  EXPECT_EQ(two[1].result.commands, batches[3].commands);
  // Each row is the write made under its key, never a repeat (a repeat leaves no row).
  EXPECT_FALSE(two[0].result.duplicate);
  EXPECT_FALSE(two[1].result.duplicate);

  std::vector<std::string> keys;
  const auto all = ledger->history(10).value();
  for (const auto& e : all) keys.push_back(e.idempotency_key);
  // Both f and old-failed have the status delivery_failed, so status alone does not decide:
  // old-failed has a delivered command and is listed, while f has only refused and unsent ones.
  EXPECT_EQ(keys, (std::vector<std::string>{"e", "d", "b", "c", "a", "old-unconfirmed", "old-failed"}));
  const auto old = ledger->load_batch("old-unconfirmed").value();
  ASSERT_TRUE(old);
  // The states are rebuilt from the delivered flag: u1 was delivered and reads as written, u2 was
  // not and reads as unconfirmed, which equals what was first stored.
  EXPECT_EQ(old->record.outcome.commands, batches[7].commands);
}

TEST_F(LedgerTest, NegativeStoredTimeReadsAsZero) {
  // The claim accepts a signed time and stores it; the readers turn a negative one into zero, as a
  // number in load and as text in history.
  ASSERT_TRUE(ledger->claim("k", "a", -5, std::nullopt).value());
  ASSERT_TRUE(ledger->finish("k", "accepted", "issued", {}));
  EXPECT_EQ(ledger->load("k").value()->submitted_at_ns, 0u);
  EXPECT_EQ(ledger->history(1).value().at(0).submitted_at_ns, "0");
}

// Uses no fixture, because LedgerTest would already have created the tables in their current form.
TEST(LedgerOpen, AddsReasonColumnToOldTables) {
  test::TempDir dir{"brenvo-ledger"};
  const auto db = dir / "brenvo.db";
  {
    auto conn = sqlite::Connection::open(db.string()).value();
    // The batch table lacks the reason column, and the command table lacks outcome and value; open
    // has to add them while keeping the rows.
    ASSERT_TRUE(conn.exec("CREATE TABLE control_batch (idempotency_key TEXT PRIMARY KEY, actor TEXT NOT NULL, "
                          "submitted_at_ns INTEGER NOT NULL, status TEXT NOT NULL, detail TEXT NOT NULL);"
                          "INSERT INTO control_batch VALUES ('old', 'a', 1, 'accepted', 'issued');"
                          "CREATE TABLE control_command (idempotency_key TEXT NOT NULL, device_id TEXT NOT NULL, "
                          "point_id TEXT, address TEXT NOT NULL, op TEXT NOT NULL, delivered INTEGER NOT NULL, "
                          "reason TEXT NOT NULL);"
                          "INSERT INTO control_command VALUES ('old', 'd', NULL, '40001', 'write_register', 1, 'ok');"));
  }
  auto ledger = ControlLedger::open(db);
  ASSERT_TRUE(ledger) << ledger.error().to_string();
  auto record = (*ledger)->load("old").value();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->reason, std::nullopt);
  // Its command was kept without the value it wrote, and says so.
  ASSERT_EQ(record->outcome.commands.size(), 1u);
  EXPECT_EQ(record->outcome.commands[0].state, CommandState::written);
  EXPECT_EQ(record->outcome.commands[0].value, "");
  // This resets the shared pointer inside the result, dropping this handle so that the next open
  // starts from the upgraded file.
  ledger->reset();
  EXPECT_TRUE(ControlLedger::open(db)) << "a second open changes nothing further";

  // A missing directory is not created, and open returns an error instead of a substitute ledger.
  auto refused = ControlLedger::open(dir / "missing-dir" / "brenvo.db");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("control ledger open ")) << refused.error().message();
}

// A restore carries the keys used since the backup, and the outcome of one still claimed in the
// backup, into the restored ledger with their commands; a key both hold alike is left; carrying
// again changes nothing.
TEST_F(LedgerTest, ARestoredLedgerTakesOverTheKeysUsedSinceTheBackup) {
  ASSERT_TRUE(ledger->claim("before", "a", 1, std::nullopt).value());
  ASSERT_TRUE(ledger->finish("before", "accepted", "issued", {command("d1", "40001")}));
  // Still claimed when the backup is taken, so the restored copy knows this key but not its
  // outcome.
  ASSERT_TRUE(ledger->claim("during", "a", 2, std::nullopt, "hash-during").value());
  const auto restored = dir / "restored.db";
  {
    auto live = sqlite::Connection::open(db.string()).value();
    ASSERT_TRUE(sqlite::backup_to(live, restored.string()));
  }
  ASSERT_TRUE(ledger->finish("during", "accepted", "issued", {command("d2", "40002")}));
  ASSERT_TRUE(ledger->claim("after", "b", 3, std::string("night"), "hash-after").value());
  ASSERT_TRUE(ledger->finish("after", "accepted", "issued", {command("d3", "40003"), command("d3", "40004")}));

  // The target comes first, the source second. The two counted are during, which gains its
  // outcome, and after, which is new; before is alike in both. An error becomes 99, which matches
  // neither expected count.
  EXPECT_EQ(carry_ledger(restored, db).value_or(99), 2u);
  EXPECT_EQ(carry_ledger(restored, db).value_or(99), 0u);
  auto carried = ControlLedger::open(restored).value();
  // The live ledger serves as the reference, so the carried batches must match it in status,
  // fingerprint, reason and command order.
  for (const std::string key : {"before", "during", "after"}) {
    const auto want = ledger->load_batch(key).value();
    const auto got = carried->load_batch(key).value();
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(got->status, want->status) << key;
    EXPECT_EQ(got->fingerprint, want->fingerprint) << key;
    EXPECT_EQ(got->record.reason, want->record.reason) << key;
    EXPECT_EQ(got->record.outcome.commands, want->record.outcome.commands) << key;
  }
}

}  // namespace
}  // namespace brenvo::ctrl
