// Crash safety: a process appending to the audit log is killed with SIGKILL mid-stream; every
// entry it saw committed must be there afterwards and the chain must still verify.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "tests/unit/audit/test_support.hpp"

namespace brenvo::audit::testing {
namespace {

// Appends until killed, reporting each committed seq on the pipe (8-byte writes are atomic).
[[noreturn]] void child_append_forever(const std::filesystem::path& db, int out_fd) {
  auto log = AuditLog::open(db, bytes("kill-test-secret"));
  if (!log) ::_exit(3);
  for (std::uint64_t i = 0;; ++i) {
    auto e = (*log)->append("child", AuditEventType::control_command, "accepted",
                            fmt::format("batch {}", i));
    if (!e) ::_exit(4);
    const std::uint64_t seq = e->seq;
    if (::write(out_fd, &seq, sizeof seq) != static_cast<ssize_t>(sizeof seq)) ::_exit(5);
  }
}

// Reads reported seqs until `want` more have arrived or the pipe ends; gives up after 60 s of
// silence so that a stuck child cannot hang the test.
bool read_reports(int fd, std::vector<std::uint64_t>& out, std::size_t want) {
  const std::size_t target = out.size() + want;
  while (out.size() < target) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return false;
    std::uint64_t seq = 0;
    const ssize_t n = ::read(fd, &seq, sizeof seq);
    if (n == 0) return false;
    if (n != static_cast<ssize_t>(sizeof seq)) return false;
    out.push_back(seq);
  }
  return true;
}

void drain(int fd, std::vector<std::uint64_t>& out) {
  std::uint64_t seq = 0;
  while (::read(fd, &seq, sizeof seq) == static_cast<ssize_t>(sizeof seq)) out.push_back(seq);
}

using AuditKill = AuditFixture;

TEST_F(AuditKill, SigkillMidStreamLosesNoReportedEntryAndKeepsTheChain) {
  std::vector<std::uint64_t> reported;
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_append_forever(db(), fds[1]);
    }
    ::close(fds[1]);
    const bool got = read_reports(fds[0], reported, 40);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    drain(fds[0], reported);
    ::close(fds[0]);
    ASSERT_TRUE(got) << "child stopped reporting in round " << round << ", status " << status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    auto log = open_log(bytes("kill-test-secret"));
    auto report = log->verify_chain();
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_TRUE(report->ok) << "round " << round << ", broken at "
                            << report->first_broken_seq.value_or(0);
    const auto entries = all_entries(*log);
    std::set<std::uint64_t> stored;
    for (const auto& e : entries) stored.insert(e.seq);
    for (std::uint64_t seq : reported) {
      EXPECT_TRUE(stored.contains(seq)) << "reported seq " << seq << " lost in round " << round;
    }
    EXPECT_EQ(report->total, entries.size());
  }
}

}  // namespace
}  // namespace brenvo::audit::testing
