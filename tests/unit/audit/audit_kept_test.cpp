// Records a stop could not write to brenvo.db: kept beside it under a check, and written by the next
// start once, in their order and with their times, ahead of any later record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <tuple>

#include "daemon/common/text/encoding.hpp"
#include "tests/support/eventually.hpp"
#include "tests/unit/audit/test_support.hpp"

namespace brenvo::audit::testing {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::vector<std::string> who_did_what(const std::vector<AuditEntry>& entries) {
  std::vector<std::string> out;
  for (const AuditEntry& e : entries) {
    out.push_back(std::to_string(e.ts_ns) + " " + e.actor + " " + e.event + " " + e.detail);
  }
  return out;
}

class AuditKept : public AuditFixture {
protected:
  fs::path kept() const { return dir_.path() / std::string(kKeptRecordsFile); }

  // A run that wrote one record and then, with every insert into the log refused (as another
  // program holding brenvo.db's lock past the wait would make it), kept two until its stop.
  void run_stopped_with_two_kept() {
    TestClock clock;
    clock.set(1000);
    clock.step = 100;
    auto log = open_log(ikm, clock.fn());
    ASSERT_TRUE(log->append("alice", AuditEventType::login, "accepted", "before the lock"));
    exec("CREATE TRIGGER refuse BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'locked'); END");
    for (auto [actor, event, detail] : {std::tuple{"bob", AuditEventType::authz_failed, "refused while locked"},
                                        std::tuple{"carol", AuditEventType::control_command, ""}}) {
      auto held = log->append_or_hold(actor, event, "denied", detail);
      ASSERT_TRUE(held);
      EXPECT_FALSE(*held);
    }
    EXPECT_EQ(log->write_held(std::chrono::milliseconds(0)), 2u);
    EXPECT_EQ(log->keep_held(kept()), 0u);
    EXPECT_EQ(log->held(), 0u);  // in the file now, and written from there only
    exec("DROP TRIGGER refuse");
  }

  const Bytes ikm = bytes("deployment-secret");
  const std::vector<std::string> all_three{"1000 alice login before the lock",
                                           "1100 bob authz_failed refused while locked",
                                           "1200 carol control_command "};
};

TEST_F(AuditKept, TheNextStartWritesWhatTheStopKeptOnceAndOnlyWhenItsCheckHolds) {
  struct Case {
    const char* name;
    // What happens to the file between the stop and the start.
    std::function<void()> meanwhile;
    bool written;
    bool rejected;
  };
  const std::vector<Case> cases{
      {"as the stop left it", nullptr, true, false},
      {"a record changed in the file",
       [this] {
         std::string content = read_file(kept());
         const auto at = content.find("\t" + text::hex_encode(std::string_view("refused")));
         ASSERT_NE(at, std::string::npos);
         content[at + 1] = content[at + 1] == '7' ? '6' : '7';
         write_file(kept(), content);
       },
       false, true},
      {"written by a start cut short before the file went",
       [this] {
         const std::string content = read_file(kept());
         open_log(ikm)->adopt_kept(kept());
         ASSERT_FALSE(fs::exists(kept()));
         write_file(kept(), content);
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db());
    fs::remove(fs::path(db()) += "-wal");
    fs::remove(fs::path(db()) += "-shm");
    fs::remove(fs::path(kept()) += ".rejected");
    run_stopped_with_two_kept();
    struct stat st {};
    ASSERT_EQ(::stat(kept().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (c.meanwhile) c.meanwhile();

    auto log = open_log(ikm);
    log->adopt_kept(kept());
    EXPECT_EQ(log->held(), 0u);
    const auto entries = all_entries(*log);
    EXPECT_EQ(who_did_what(entries),
              c.written ? all_three : std::vector<std::string>(all_three.begin(), all_three.begin() + 1));
    auto chain = log->verify_chain();
    ASSERT_TRUE(chain);
    EXPECT_TRUE(chain->ok);
    EXPECT_FALSE(fs::exists(kept()));
    EXPECT_EQ(fs::exists(fs::path(kept()) += ".rejected"), c.rejected);
  }
}

TEST_F(AuditKept, AStartWhileTheLockIsStillHeldKeepsThemAheadOfLaterOnesWithoutWaiting) {
  run_stopped_with_two_kept();
  auto other = raw();
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  auto log = open_log(ikm);
  log->adopt_kept(kept());  // would wait the record wait (20 s) if it waited for the lock
  EXPECT_EQ(log->held(), 2u);
  EXPECT_TRUE(fs::exists(kept()));
  ASSERT_TRUE(other.exec("COMMIT"));
  auto later = log->append_or_hold("dave", AuditEventType::config_change, "accepted", "after the start");
  ASSERT_TRUE(later);
  EXPECT_TRUE(*later);
  EXPECT_EQ(log->held(), 0u);
  EXPECT_FALSE(fs::exists(kept()));
  const auto entries = who_did_what(all_entries(*log));
  ASSERT_EQ(entries.size(), 4u) << ::testing::PrintToString(entries);
  EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + 3), all_three);
  EXPECT_TRUE(entries[3].ends_with("dave config_change after the start"));
}

TEST_F(AuditKept, AStopFilesTheRecordsAWriteWaitingForTheLockHoldsAndThatWriteWritesNoneOfThem) {
  TestClock clock;
  clock.set(1000);
  clock.step = 100;
  auto log = open_log(ikm, clock.fn());
  auto other = raw();
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  // Another program holds brenvo.db's write lock: the first record's write waits for it (up to the
  // record wait, 20 s) with the log's connection.
  auto first = std::async(std::launch::async, [&] {
    return log->append_or_hold("bob", AuditEventType::authz_failed, "denied", "refused while locked");
  });
  ASSERT_TRUE(test::eventually([&] { return log->held() == 1; }, std::chrono::seconds(5)));
  // A record made meanwhile is kept at once instead of queueing behind that wait.
  auto second = log->append_or_hold("carol", AuditEventType::login_failed, "denied", "wrong password");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The stop files both without waiting for the write that still waits.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(log->keep_held_by(kept(), now + std::chrono::milliseconds(100), now + std::chrono::milliseconds(600)), 0u);
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(log->held(), 0u);
  ASSERT_TRUE(fs::exists(kept()));

  // The lock comes free while that write still waits: it writes neither, they are in the file.
  ASSERT_TRUE(other.exec("COMMIT"));
  auto written_first = first.get();
  ASSERT_TRUE(written_first);
  EXPECT_FALSE(*written_first);
  EXPECT_TRUE(all_entries(*log).empty());

  // The next start writes them once, in the order they were made.
  auto next = open_log(ikm);
  next->adopt_kept(kept());
  EXPECT_EQ(who_did_what(all_entries(*next)),
            (std::vector<std::string>{"1000 bob authz_failed refused while locked",
                                      "1100 carol login_failed wrong password"}));
  EXPECT_FALSE(fs::exists(kept()));
}

}  // namespace
}  // namespace brenvo::audit::testing
