// Crash safety: a child process appending to the offline queue is killed with SIGKILL; after
// reopening, every batch it had seen persisted (and not acknowledged) is there, intact, and no
// seq is handed out twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "daemon/offline_queue/queue.hpp"
#include "tests/unit/offline_queue/fixture.hpp"
#include "tests/unit/offline_queue/kill_test/protocol.hpp"

// POSIX leaves this declaration to the program. It must stay at global scope, outside the
// namespaces, to name the C library's variable.
extern char** environ;

namespace brenvo::offline_queue {
namespace {

// Reads whole records until `enough` persisted ones arrived, the pipe ends or 60 s pass.
void read_reports(int fd, std::vector<kill_test::Record>& out, std::size_t enough) {
  // Holds bytes across reads, because one read can end in the middle of a record.
  std::string buffer;
  std::size_t persisted = 0;
  // Only polls that deliver nothing count as idle: 600 of them at 100 ms make the 60 s. The count
  // is not reset when data arrives.
  for (int idle = 0; idle < 600 && persisted < enough;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready <= 0) {
      ++idle;
      continue;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
    while (buffer.size() >= sizeof(kill_test::Record)) {
      kill_test::Record r{};
      // Copying the bytes out avoids reading a Record at an unaligned address in the buffer. The
      // writer must use the same layout.
      std::memcpy(&r, buffer.data(), sizeof r);
      buffer.erase(0, sizeof r);
      out.push_back(r);
      // Other kinds are stored too but do not count towards the target. A chunk is always unpacked
      // to its last whole record, so out can end up with more than was asked for.
      if (r.kind == kill_test::kPersisted) ++persisted;
    }
  }
}

class KillTest : public test::QueueTest {};

TEST_F(KillTest, NoPersistedBatchIsLostWhenTheWriterIsKilled) {
  std::filesystem::create_directories(db_path().parent_path());
  int fds[2];
  // Close-on-exec keeps both original descriptors out of the child; the duplicate made by the
  // spawn action does not carry the flag, so the child keeps just kReportFd.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kill_test::kReportFd);
  std::string child_path = OFFLINE_QUEUE_KILL_CHILD;
  std::string db = db_path().string();
  char* argv[] = {child_path.data(), db.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, child_path.c_str(), &actions, nullptr, argv, environ);
  // The parent's write end is closed right after this, before any assertion. While it stayed open,
  // the final read could never see the end of the pipe.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ASSERT_EQ(spawned, 0);

  std::vector<kill_test::Record> records;
  read_reports(fds[0], records, 3000);
  ::kill(pid, SIGKILL);
  int status = 0;
  // Reaping the child first guarantees that its write end is closed, so the second read, whose
  // target is unreachable, finishes at the end of the pipe.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
  // Whatever the child wrote before dying is still in the pipe.
  read_reports(fds[0], records, std::size_t(-1));
  ::close(fds[0]);

  // Highest seq the child announced it would acknowledge. The kill may fall before or after the
  // acknowledgement itself, so rows up to here may or may not remain.
  std::uint64_t ack_bound = 0;
  std::uint64_t max_seq = 0;
  std::map<std::uint64_t, std::uint64_t> persisted;  // seq -> counter
  for (const auto& r : records) {
    if (r.kind == kill_test::kAckIntent) ack_bound = std::max(ack_bound, r.seq);
    if (r.kind == kill_test::kPersisted) persisted[r.seq] = r.counter;
    max_seq = std::max(max_seq, r.seq);
  }
  // Reading also stops on silence or a closed pipe; this makes sure the target was really reached.
  ASSERT_GE(persisted.size(), 3000u);
  ASSERT_GT(ack_bound, 0u);

  auto q = open();
  const auto rows = *q->peek_after(kill_test::kOutlet, 1u << 24);
  // Points into rows, which must outlive the map and stay unmodified.
  std::map<std::uint64_t, const QueueRow*> on_disk;
  for (const auto& row : rows) on_disk[row.seq] = &row;
  std::size_t checked = 0;
  for (const auto& [seq, counter] : persisted) {
    // With a bound of 2000, seq 2000 is skipped and 2001 must be on disk.
    if (seq <= ack_bound) continue;
    auto it = on_disk.find(seq);
    ASSERT_NE(it, on_disk.end()) << "persisted batch " << seq << " is missing";
    // The expected bytes are rebuilt from the reported counter, so damaged or swapped payloads
    // show up without being sent through the pipe.
    EXPECT_EQ(it->second->payload, kill_test::payload_for(counter)) << "batch " << seq;
    EXPECT_EQ(it->second->gateway_id, "gw-kill");
    ++checked;
  }
  // Fails if the acknowledgement bound covered every batch, which would leave the loop proving
  // nothing.
  EXPECT_GT(checked, 0u);
  auto next = q->enqueue(kill_test::kOutlet, test::payload_of(4, 0));
  ASSERT_TRUE(next);
  // Greater, not exactly one more: the child may have stored batches it had no time to report.
  EXPECT_GT(*next, max_seq);
}

}  // namespace
}  // namespace brenvo::offline_queue
