// Writer threads: OS name and stack, replies in order from many callers, and callers that never
// hang on a writer that stopped, failed or dropped their request.
#include "daemon/common/thread/writer.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace brenvo::thread {
namespace {

using namespace std::chrono_literals;

struct Echo {
  int caller;
  int seq;
  ReplySender<std::pair<int, int>> reply;
};
struct AskName {
  ReplySender<std::string> reply;
};
struct AskStack {
  ReplySender<std::size_t> reply;
};
struct Stop {
  ReplySender<bool> reply;
};
struct Ignore {
  ReplySender<int> reply;  // dropped unanswered
};
struct Crash {};
using Request = std::variant<Echo, AskName, AskStack, Stop, Ignore, Crash>;

struct Served {
  std::vector<std::pair<int, int>> order;  // written by the writer thread only
};

Writer<Request>::Body serve(Served& served) {
  return [&served](RequestReceiver<Request>& rx) {
    while (auto request = rx.receive()) {
      if (auto* echo = std::get_if<Echo>(&*request)) {
        served.order.emplace_back(echo->caller, echo->seq);
        echo->reply.send({echo->caller, echo->seq});
      } else if (auto* ask = std::get_if<AskName>(&*request)) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        ask->reply.send(name);
      } else if (auto* stack = std::get_if<AskStack>(&*request)) {
        pthread_attr_t attr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &size);
          pthread_attr_destroy(&attr);
        }
        stack->reply.send(size);
      } else if (auto* stop = std::get_if<Stop>(&*request)) {
        stop->reply.send(true);
        return;
      } else if (std::holds_alternative<Crash>(*request)) {
        throw std::runtime_error("writer failed");
      }
      // Ignore: falls out of scope here, unanswered.
    }
  };
}

TEST(ThreadName, LongNamesAreCutToFifteenBytesOnACharacterBoundary) {
  EXPECT_EQ(os_thread_name("offline-q-wr"), "offline-q-wr");
  EXPECT_EQ(os_thread_name("telemetry-store-writer"), "telemetry-store");
  EXPECT_EQ(os_thread_name("123456789012345"), "123456789012345");
  // 14 ASCII bytes, then a three-byte character that would straddle the limit.
  EXPECT_EQ(os_thread_name("abcdefghijklmn\xE5\x86\x99x"), "abcdefghijklmn");
  EXPECT_EQ(ThreadName::of("offline-queue-writer", "offline-q-wr").os, "offline-q-wr");
  EXPECT_EQ(ThreadName::of("telemetry-store-writer").os, "telemetry-store");
}

TEST(Writer, RunsUnderItsOsNameWithTheRequestedStack) {
  Served served;
  auto writer = Writer<Request>::start(ThreadName::of("offline-queue-writer", "offline-q-wr"), serve(served));
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(writer->name(), "offline-queue-writer");
  EXPECT_EQ(writer->os_name(), "offline-q-wr");
  EXPECT_TRUE(writer->is_alive());
  auto name = writer->call<std::string>([](auto reply) { return Request(AskName{std::move(reply)}); });
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "offline-q-wr");
  EXPECT_EQ(default_stack_bytes(), kDefaultStackBytes);

  // The platform may hand out a larger cached stack, never a smaller one; a request above its
  // default size shows that the attribute is applied.
  constexpr std::size_t kLarge = 24 * 1024 * 1024;
  Served other;
  auto large = Writer<Request>::start(ThreadName::of("large-stack"), serve(other), kLarge);
  ASSERT_TRUE(large.has_value());
  auto stack = large->call<std::size_t>([](auto reply) { return Request(AskStack{std::move(reply)}); });
  ASSERT_TRUE(stack.has_value());
  EXPECT_GE(*stack, kLarge);
}

// Many callers at once: each gets the answer to its own request, and each caller's requests are
// served in the order it made them.
TEST(Writer, AnswersEveryCallerInOrder) {
  Served served;
  auto writer = Writer<Request>::start(ThreadName::of("telemetry-store-writer", "telemetry-wr"), serve(served));
  ASSERT_TRUE(writer.has_value());
  constexpr int kCallers = 6;
  constexpr int kCalls = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        auto r = writer->call<std::pair<int, int>>([&](auto reply) { return Request(Echo{c, i, std::move(reply)}); });
        if (!r || *r != std::pair{c, i}) ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  writer->stop();  // the served order is read only after the writer has ended
  ASSERT_EQ(served.order.size(), static_cast<std::size_t>(kCallers * kCalls));
  std::vector<int> next(kCallers, 0);
  for (auto [caller, seq] : served.order) {
    EXPECT_EQ(seq, next[static_cast<std::size_t>(caller)]++);
  }
}

TEST(Writer, StoppedOrFailedWriterAnswersWithAnErrorInsteadOfHanging) {
  Served served;
  auto writer = Writer<Request>::start(ThreadName::of("offline-queue-writer", "offline-q-wr"), serve(served));
  ASSERT_TRUE(writer.has_value());

  auto ignored = writer->call<int>([](auto reply) { return Request(Ignore{std::move(reply)}); });
  EXPECT_EQ(ignored, (std::expected<int, CallError>(std::unexpected(CallError::no_reply))));

  auto stopped = writer->call<bool>([](auto reply) { return Request(Stop{std::move(reply)}); });
  ASSERT_TRUE(stopped.has_value());
  for (int i = 0; i < 5000 && writer->is_alive(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(writer->is_alive());
  auto after = writer->call<std::pair<int, int>>([](auto reply) { return Request(Echo{0, 0, std::move(reply)}); });
  EXPECT_EQ(after.error(), CallError::writer_gone);
  EXPECT_FALSE(writer->post(Request(Crash{})));

  // A writer that fails on a request: the callers whose requests were still queued get no_reply,
  // later callers writer_gone; nobody blocks.
  Served other;
  auto failing = Writer<Request>::start(ThreadName::of("failing-writer"), serve(other));
  ASSERT_TRUE(failing.has_value());
  ASSERT_TRUE(failing->post(Request(Crash{})));
  std::vector<std::thread> callers;
  std::atomic<int> errors{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      auto r = failing->call<std::pair<int, int>>([&](auto reply) { return Request(Echo{c, 0, std::move(reply)}); });
      if (!r) ++errors;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(errors.load(), 4);
  for (int i = 0; i < 5000 && failing->is_alive(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(failing->is_alive());
  EXPECT_TRUE(other.order.empty());
}

TEST(Writer, CloseLetsQueuedRequestsBeServedThenEndsTheWriter) {
  Served served;
  auto writer = Writer<Request>::start(ThreadName::of("closing-writer"), serve(served));
  ASSERT_TRUE(writer.has_value());
  std::vector<ReplyReceiver<std::pair<int, int>>> answers;
  for (int i = 0; i < 50; ++i) {
    auto [reply, answer] = reply_channel<std::pair<int, int>>();
    ASSERT_TRUE(writer->post(Request(Echo{0, i, std::move(reply)})));
    answers.push_back(std::move(answer));
  }
  writer->close();
  for (int i = 0; i < 50; ++i) {
    auto a = answers[static_cast<std::size_t>(i)].wait();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->second, i);
  }
  writer->stop();
  EXPECT_FALSE(writer->is_alive());
  EXPECT_EQ(writer->call<int>([](auto reply) { return Request(Ignore{std::move(reply)}); }).error(),
            CallError::writer_gone);
}

}  // namespace
}  // namespace brenvo::thread
