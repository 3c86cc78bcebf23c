// Acknowledgement accounting of an outlet, its reconnect back-off and its fingerprint, and how far
// its replay may acknowledge the offline queue while it holds older batches.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>

#include "daemon/logging/capture.hpp"
#include "daemon/metrics/metrics.hpp"
#include "daemon/north/drops.hpp"
#include "daemon/north/outlet.hpp"
#include "daemon/north/tasks.hpp"
#include "tests/support/temp_dir.hpp"

namespace brenvo::north {
namespace {

using Origin = InFlightWindow::Origin;

// An offline queue in `dir` with room for `memory_rows` batches in memory.
std::shared_ptr<offline_queue::OfflineQueue> open_queue(const test::TempDir& dir, std::uint64_t memory_rows = 65536) {
  offline_queue::OfflineQueueConfig c;
  c.db_path = dir.path() / "brenvo.db";
  c.gateway_id = "gw-test";
  c.max_mem_rows = memory_rows;
  return *offline_queue::OfflineQueue::open(c);
}

// Pushes the outlet's next batch, "a:{n}" for the n-th made.
backpressure::PushOutcome push_next(OutletShared& shared, std::uint64_t& made) {
  ++made;
  const std::string t = fmt::format("a:{}", made);
  return shared.queue_push(NorthBatch{Payload(t.begin(), t.end()), 0, 0});
}

std::vector<std::uint64_t> numbers_of(const std::vector<NorthBatch>& batches) {
  std::vector<std::uint64_t> out;
  for (const NorthBatch& b : batches) out.push_back(b.batch_seq);
  return out;
}

TEST(InFlightWindow, LiveAndReplayedPublishesInterleavedReleaseOnlyTheirContiguousPrefix) {
  InFlightWindow w;
  // Publish order: live 10, replayed 5, live 11, replayed 6, replayed 7.
  for (const std::uint64_t seq : {5, 6, 7}) w.track_replay(seq, 0, Payload{static_cast<std::uint8_t>(seq)});
  w.record_publish(1, Origin::live, 10);
  w.record_publish(2, Origin::replayed, 5);
  w.record_publish(3, Origin::live, 11);
  w.record_publish(4, Origin::replayed, 6);
  w.record_publish(5, Origin::replayed, 7);
  EXPECT_EQ(w.in_flight(), 5u);
  EXPECT_EQ(w.free(32), 27u);
  EXPECT_EQ(w.free(4), 0u);

  struct Step {
    std::uint16_t mid;
    std::uint64_t live_released;
    std::uint64_t replay_ack;  // take_replay_ack after the step
  };
  const Step steps[] = {
      {3, 0, 0},   // live 11 before live 10: its copy stays until 10 is acknowledged
      {1, 2, 0},   // both live copies leave, in order
      {4, 0, 0},   // replayed 6 acknowledged, 5 still open: the offline queue keeps both
      {99, 0, 0},  // a packet id nobody waits for changes nothing
      {2, 0, 6},   // 5 completes the prefix through 6
      {2, 0, 0},   // a repeated acknowledgement changes nothing
      {5, 0, 7},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(w.acknowledge(s.mid), s.live_released) << "mid " << s.mid;
    EXPECT_EQ(w.take_replay_ack(), s.replay_ack) << "mid " << s.mid;
  }
  EXPECT_EQ(w.in_flight(), 0u);
  EXPECT_EQ(w.sent(), 5u);
  EXPECT_EQ(w.acked(), 5u);
  EXPECT_EQ(w.tracked_replays(), 0u);
}

TEST(InFlightWindow, AFailedReplayPublishIsRetriedFromMemoryAndHoldsBackTheAcknowledgement) {
  InFlightWindow w;
  for (const std::uint64_t seq : {7, 8, 9}) w.track_replay(seq, 0, Payload{static_cast<std::uint8_t>(seq)});
  w.record_publish(1, Origin::replayed, 7);
  // 8's publish failed: it is offered again, 9 (never published either) after it.
  w.record_publish(3, Origin::replayed, 9);
  const auto retry = w.replay_to_publish(32);
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].seq, 8u);
  EXPECT_EQ(retry[0].payload, std::string_view("\x08", 1));
  EXPECT_EQ(w.replay_waiting(), 1u);
  EXPECT_EQ(w.acknowledge(1), 0u);
  EXPECT_EQ(w.acknowledge(3), 0u);
  EXPECT_EQ(w.take_replay_ack(), 7u) << "9 is acknowledged but 8 below it is not";
  w.record_publish(4, Origin::replayed, 8);
  EXPECT_TRUE(w.replay_to_publish(32).empty());
  w.acknowledge(4);
  EXPECT_EQ(w.take_replay_ack(), 9u);

  // A failed persist hands the point back; the next take returns the highest one.
  w.restore_replay_ack(9);
  w.restore_replay_ack(4);
  EXPECT_EQ(w.take_replay_ack(), 9u);
  EXPECT_EQ(w.take_replay_ack(), 0u);
}

TEST(InFlightWindow, QosZeroPublishesLostWithTheConnectionAreForgottenAndOfferedAgain) {
  InFlightWindow w;
  w.track_replay(3, 0, Payload{3});
  w.record_publish(1, Origin::live, 1);
  w.record_publish(2, Origin::live, 2);
  w.record_publish(3, Origin::replayed, 3);
  // The first one was written (the client reports QoS 0 completion then): it frees its place.
  EXPECT_EQ(w.acknowledge(1), 1u);
  EXPECT_EQ(w.free(3), 1u);
  EXPECT_EQ(w.forget_unwritten(), 1u) << "one live publish was still unwritten";
  EXPECT_EQ(w.in_flight(), 0u);
  const auto again = w.replay_to_publish(32);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].seq, 3u);
  EXPECT_EQ(w.acknowledge(2), 0u) << "a forgotten packet id no longer counts";
}

// A cut-off hands the batches of the open live publishes to the offline queue while the client
// still holds them, and a broker that was frozen acknowledges them when it wakes. Until then the
// replay sends none of them nor anything after them; an acknowledged one is skipped, whether its
// row was read before the acknowledgement or after; once no acknowledgement is awaited any more,
// the rest go out in order.
TEST(InFlightWindow, PublishesMovedAtACutOffHoldTheReplayUntilAcknowledgedOrSettled) {
  InFlightWindow w;
  const auto to_publish = [&w] {
    std::vector<std::uint64_t> out;
    for (const auto& item : w.replay_to_publish(32)) out.push_back(item.seq);
    return out;
  };
  w.track_replay(3, 0, Payload{3});  // read before the cut-off: older than the moved ones
  w.record_publish(1, Origin::live, 5);
  w.record_publish(2, Origin::live, 6);
  w.record_publish(3, Origin::live, 7);
  EXPECT_EQ(w.move_live(), 3u);
  EXPECT_EQ(w.moved_open(), 3u);
  EXPECT_FALSE(w.oldest_open()) << "the outlet waits for none of them: they do not make the link silent";
  for (const std::uint64_t seq : {5, 6}) w.track_replay(seq, 0, Payload{static_cast<std::uint8_t>(seq)});
  EXPECT_EQ(to_publish(), std::vector<std::uint64_t>{3});

  EXPECT_EQ(w.acknowledge(1), 0u) << "a moved publish releases nothing from the send queue";
  EXPECT_EQ(w.acknowledge(3), 0u) << "7's row is not read yet";
  for (const std::uint64_t seq : {7, 8}) w.track_replay(seq, 0, Payload{static_cast<std::uint8_t>(seq)});
  EXPECT_EQ(w.moved_open(), 1u);
  EXPECT_EQ(to_publish(), std::vector<std::uint64_t>{3}) << "6 may still be acknowledged";

  w.move_settled();
  EXPECT_EQ(to_publish(), (std::vector<std::uint64_t>{3, 6, 8})) << "5 and 7 reached the broker already";
  EXPECT_EQ(w.acknowledge(2), 0u);
  EXPECT_EQ(to_publish(), (std::vector<std::uint64_t>{3, 6, 8})) << "an acknowledgement after the wait changes nothing";
  std::uint16_t mid = 10;
  for (const std::uint64_t seq : {3, 6, 8}) w.record_publish(mid++, Origin::replayed, seq);
  for (std::uint16_t m = 10; m < mid; ++m) w.acknowledge(m);
  EXPECT_EQ(w.take_replay_ack(), 8u);
  EXPECT_EQ(w.tracked_replays(), 0u);
  EXPECT_EQ(w.in_flight(), 0u);

  // A client that forgot its copies (a reconnect): nothing left to wait for, nothing to requeue.
  w.record_publish(20, Origin::live, 9);
  EXPECT_EQ(w.move_live(), 1u);
  EXPECT_EQ(w.forget_unwritten(), 0u);
  EXPECT_EQ(w.moved_open(), 0u);
}

// Batches held in memory took their offline seqs before the newer ones that spilled. The broker
// may acknowledge the replay of the spilled ones while older ones are still held (in flight, or
// just handed over by a retirement racing the acknowledgement): the offline queue must not be
// acknowledged past them, or they would count as done once they reached it.
TEST(OutletShared, TheReplayAcknowledgementStaysBelowEveryBatchTheOutletStillHeld) {
  test::TempDir dir;
  auto queue = open_queue(dir);
  OutletShared shared("a", queue, clock::system_clock(), {}, std::make_shared<BatchNumbers>(0, BatchNumbers::kBlock), false,
                      backpressure::SendQueueLimits{});
  const auto text = [](const Payload& p) { return std::string(p.begin(), p.end()); };
  for (std::uint64_t i = 1; i <= 40; ++i) {
    const std::string t = fmt::format("a:{}", i);
    shared.queue_push(NorthBatch{Payload(t.begin(), t.end()), i, 0});
  }
  EXPECT_EQ(shared.queue_counts().queued, 32u) << "the newer 8 spilled";
  EXPECT_EQ(shared.replay_ack_bound(), 0u);
  ASSERT_EQ(shared.queue_drain(32).size(), 32u);
  EXPECT_EQ(shared.queue_release_acked(10), 10u);
  EXPECT_EQ(shared.replay_ack_bound(), 10u) << "the oldest still in flight is the 11th";

  // A retirement takes the 22 in flight before the replay of the 8 is acknowledged: the bound holds.
  std::vector<NorthBatch> retired = shared.queue_take_all();
  ASSERT_EQ(retired.size(), 22u);
  EXPECT_EQ(shared.replay_ack_bound(), 10u);
  ASSERT_TRUE(shared.cursor().ack_through(std::min<std::uint64_t>(40, shared.replay_ack_bound())));
  for (NorthBatch& b : retired) ASSERT_TRUE(queue->enqueue("a", std::move(b.payload), b.queue_seq));

  auto rows = queue->peek_after("a", 100);
  ASSERT_TRUE(rows);
  std::vector<std::string> order;
  for (const auto& row : *rows) order.push_back(text(row.payload));
  std::vector<std::string> expected;
  for (std::uint64_t i = 11; i <= 40; ++i) expected.push_back(fmt::format("a:{}", i));
  EXPECT_EQ(order, expected) << "every batch not yet delivered, in the order it was made";
}

// No number is given beyond the block stored ahead: past it, batches wait unnumbered within the
// offline queue's memory budget, which the memory tier shares (then they are handed back, for want
// of a number), and once a block is stored they are numbered and queued in the order made, ahead
// of every later batch.
TEST(OutletShared, PastTheStoredNumbersBatchesWaitUnnumberedUntilABlockIsStored) {
  test::TempDir dir;
  constexpr int kBudget = 200;
  auto queue = open_queue(dir, kBudget);
  NumberFile file(dir / NumberFile::kFileName);
  auto numbers = std::make_shared<BatchNumbers>(7, 8);
  const backpressure::SendQueueLimits limits{};  // 64 at most
  OutletShared shared("a", queue, clock::system_clock(), {}, numbers, false, limits);
  const auto text = [](const Payload& p) { return std::string(p.begin(), p.end()); };
  const auto push = [&](int i) {
    const std::string t = fmt::format("a:{}", i);
    return shared.queue_push(NorthBatch{Payload(t.begin(), t.end()), static_cast<std::uint64_t>(i), 0});
  };
  for (int i = 1; i <= kBudget + 1; ++i) ASSERT_TRUE(std::holds_alternative<backpressure::Queued>(push(i))) << i;
  const auto back = push(kBudget + 2);
  ASSERT_TRUE(std::holds_alternative<backpressure::Rejected>(back)) << "more held than the budget takes";
  EXPECT_EQ(std::get<backpressure::Rejected>(back).batches.size(), 1u);
  EXPECT_EQ(std::get<backpressure::Rejected>(back).cause, kCauseNoBatchNumber);
  EXPECT_FALSE(queue->enqueue_in_memory("b", Payload{1})) << "the memory tier shares the budget";
  EXPECT_EQ(shared.queue_counts().queued, 1u);
  EXPECT_EQ(shared.queue_counts().unnumbered, static_cast<std::uint64_t>(kBudget));
  EXPECT_EQ(numbers->last(), 8u);

  std::uint64_t returned = 0;
  EXPECT_EQ(shared.number_held(returned), 0u) << "nothing stored beyond 8 yet";
  ASSERT_TRUE(numbers->store_ahead(file, "a", 9));
  EXPECT_EQ(shared.number_held(returned), 1u) << "as far as the stored block reaches";
  ASSERT_TRUE(numbers->store_ahead(file, "a", numbers->store_due(shared.held_unnumbered())));
  EXPECT_TRUE(std::holds_alternative<backpressure::Queued>(push(kBudget + 3))) << "behind the held ones";
  EXPECT_EQ(shared.number_held(returned), static_cast<std::uint64_t>(kBudget));
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(shared.queue_counts().unnumbered, 0u);
  EXPECT_EQ(file.stored("a"), numbers->stored_through());

  // Numbered in the order made, wherever they went (the send queue, or its spill).
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const NorthBatch& b : shared.queue_drain(10000)) out.emplace_back(b.batch_seq, text(b.payload));
  const auto spilled = queue->peek_after("a", 10000);
  ASSERT_TRUE(spilled);
  for (const auto& row : *spilled) out.emplace_back(row.number, text(row.payload));
  std::ranges::sort(out);
  std::vector<std::pair<std::uint64_t, std::string>> expected;
  for (int i = 1; i <= kBudget + 1; ++i) expected.emplace_back(7 + i, fmt::format("a:{}", i));
  expected.emplace_back(8 + kBudget + 1, fmt::format("a:{}", kBudget + 3));
  EXPECT_EQ(out, expected);
}

// An outlet cut off from its broker hands every batch it holds to the offline queue, where a crash
// cannot take them: the published ones the broker never acknowledged first, then the queued ones,
// each under its seq and its number, and spills every later batch until the replay has caught up.
TEST(OutletShared, ACutOffOutletMovesItsHeldBatchesToTheOfflineQueueInOrder) {
  test::TempDir dir;
  auto queue = open_queue(dir);
  OutletShared shared("a", queue, clock::system_clock(), {}, std::make_shared<BatchNumbers>(100, 2000));
  const auto push = [&](int i) {
    const std::string t = fmt::format("a:{}", i);
    return shared.queue_push(NorthBatch{Payload(t.begin(), t.end()), 0, 0});
  };
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(std::holds_alternative<backpressure::Queued>(push(i)));
  ASSERT_EQ(shared.queue_drain(4).size(), 4u);
  EXPECT_FALSE(shared.spilling());

  EXPECT_EQ(shared.spill_held(), 10u);
  EXPECT_TRUE(shared.spilling());
  EXPECT_EQ(shared.queue_counts().queued + shared.queue_counts().in_flight, 0u);
  EXPECT_TRUE(std::holds_alternative<backpressure::Spilled>(push(11)));
  EXPECT_TRUE(shared.stop_spilling());
  EXPECT_FALSE(shared.spilling());
  EXPECT_TRUE(shared.behind()) << "the spilled batches are not read yet";
  EXPECT_TRUE(std::holds_alternative<backpressure::Queued>(push(12)));
  EXPECT_TRUE(shared.queue_drain(100).empty()) << "the 12th waits for the replay of the 11 before it";

  ASSERT_EQ(queue->flush_to_disk(), 11u);
  auto rows = queue->peek_after("a", 100);
  ASSERT_TRUE(rows);
  std::vector<std::string> order;
  std::vector<std::uint64_t> numbers;
  for (const auto& row : *rows) {
    order.push_back(std::string(row.payload.begin(), row.payload.end()));
    numbers.push_back(row.number);
  }
  std::vector<std::string> expected;
  std::vector<std::uint64_t> expected_numbers;
  for (int i = 1; i <= 11; ++i) {
    expected.push_back(fmt::format("a:{}", i));
    expected_numbers.push_back(100 + static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(order, expected);
  EXPECT_EQ(numbers, expected_numbers) << "the numbers given at the push, continuing the outlet's count";

  // The replay has read past what the outlet holds now: moving the 12th behind it would let the
  // replay's acknowledgement delete it unsent, so it stays.
  ASSERT_TRUE(std::holds_alternative<offline_queue::Marked>(shared.cursor().mark_in_flight(1000)));
  EXPECT_EQ(shared.spill_held(), std::nullopt);
  EXPECT_FALSE(shared.spilling());
  EXPECT_EQ(shared.queue_counts().queued, 1u);
}

// A burst beyond the send queue spills its newest batch to the offline queue; the batches made
// after it follow it there, so none reaches the broker before it. The older ones the send queue
// holds still go out live. One the offline queue refuses (its memory tier full) waits in the send
// queue until the replay has read everything spilled before it.
TEST(OutletShared, ABurstBeyondTheSendQueueSpillsAndTheBatchesAfterItFollowTheSpilledOne) {
  test::TempDir dir;
  auto queue = open_queue(dir, 40);
  OutletShared shared("a", queue, clock::system_clock(), {}, std::make_shared<BatchNumbers>(0, BatchNumbers::kBlock), false,
                      backpressure::SendQueueLimits{});
  std::uint64_t made = 0;
  const auto push = [&] { return push_next(shared, made); };
  for (int i = 1; i <= 32; ++i) ASSERT_TRUE(std::holds_alternative<backpressure::Queued>(push()));
  EXPECT_FALSE(shared.spilling());
  EXPECT_TRUE(std::holds_alternative<backpressure::Spilled>(push())) << "the 33rd is above high water";
  EXPECT_TRUE(shared.spilling());
  // Up to the memory tier's 40 rows, then refused: the 73rd stays in the send queue.
  for (int i = 34; i <= 72; ++i) ASSERT_TRUE(std::holds_alternative<backpressure::Spilled>(push())) << i;
  EXPECT_TRUE(std::holds_alternative<backpressure::Queued>(push()));
  EXPECT_EQ(queue->memory_rows(), 40u);

  std::vector<std::uint64_t> first_32(32);
  std::iota(first_32.begin(), first_32.end(), 1);
  EXPECT_EQ(numbers_of(shared.queue_drain(100)), first_32) << "made before the spilled one: they go first";
  EXPECT_TRUE(shared.queue_drain(100).empty()) << "the 73rd waits for the spilled 33rd to 72nd";

  auto read = shared.cursor().read_ahead(100);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 40u);
  EXPECT_EQ(read->front().number, 33u);
  for (const auto& row : *read) shared.cursor().mark_in_flight(row.seq);
  EXPECT_TRUE(shared.queue_drain(100).empty()) << "still spilling: it could overtake one spilled meanwhile";
  EXPECT_TRUE(shared.stop_spilling());
  EXPECT_FALSE(shared.behind());
  EXPECT_EQ(numbers_of(shared.queue_drain(100)), std::vector<std::uint64_t>{73});
  EXPECT_EQ(shared.queue_release_acked(33), 33u);
  EXPECT_TRUE(std::holds_alternative<backpressure::Queued>(push())) << "caught up: live again";
  EXPECT_EQ(shared.queue_counts().admitted, 33u);
}

// Batches keep coming while the replay reads: one spilled after a read began is not in it. The
// outlet still hands over to live sending after that read, and the batches queued from then on
// wait until the replay has read the one spilled meanwhile: each goes out once, in the order made.
TEST(OutletShared, AHandoverWhileBatchesKeepComingKeepsTheOrderMade) {
  test::TempDir dir;
  auto queue = open_queue(dir);
  OutletShared shared("a", queue, clock::system_clock(), {}, std::make_shared<BatchNumbers>(0, BatchNumbers::kBlock), false,
                      backpressure::SendQueueLimits{});
  std::uint64_t made = 0;
  const auto push = [&] { return push_next(shared, made); };
  const auto read = [&] {
    std::vector<std::uint64_t> out;
    auto rows = shared.cursor().read_ahead(100);
    EXPECT_TRUE(rows);
    for (const auto& row : *rows) {
      shared.cursor().mark_in_flight(row.seq);
      out.push_back(row.number);
    }
    return out;
  };
  for (int i = 1; i <= 40; ++i) push();
  ASSERT_TRUE(shared.spilling()) << "33 to 40 spilled";
  std::vector<std::uint64_t> first_32(32);
  std::iota(first_32.begin(), first_32.end(), 1);
  EXPECT_EQ(numbers_of(shared.queue_drain(100)), first_32) << "made before the first spilled one";
  EXPECT_EQ(shared.queue_release_acked(32), 32u);
  EXPECT_EQ(read(), (std::vector<std::uint64_t>{33, 34, 35, 36, 37, 38, 39, 40}));
  EXPECT_TRUE(std::holds_alternative<backpressure::Spilled>(push())) << "the 41st, after the read";

  EXPECT_TRUE(shared.stop_spilling());
  EXPECT_FALSE(shared.spilling());
  EXPECT_TRUE(shared.behind());
  EXPECT_TRUE(std::holds_alternative<backpressure::Queued>(push())) << "the 42nd, live";
  EXPECT_TRUE(shared.queue_drain(100).empty()) << "the 42nd waits for the 41st";
  EXPECT_EQ(read(), std::vector<std::uint64_t>{41});
  EXPECT_FALSE(shared.behind());
  EXPECT_EQ(numbers_of(shared.queue_drain(100)), std::vector<std::uint64_t>{42});
}

// A rebuilt outlet's tasks run before it takes batches; those made meanwhile go to the offline
// queue beside it. A replay that found the queue read up before they came has handed over to
// live sending already: the batches that come live from then on still wait for them.
TEST(OutletShared, BatchesParkedBesideARebuiltOutletGoBeforeItsLiveOnes) {
  test::TempDir dir;
  auto queue = open_queue(dir);
  auto numbers = std::make_shared<BatchNumbers>(6, 6 + BatchNumbers::kBlock);
  OutletShared shared("a", queue, clock::system_clock(), {}, numbers, true, backpressure::SendQueueLimits{});
  auto read = shared.cursor().read_ahead(100);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->empty());
  EXPECT_TRUE(shared.stop_spilling());
  EXPECT_FALSE(shared.behind());

  const std::string text = "parked";
  const auto seq = queue->enqueue_in_memory("a", Payload(text.begin(), text.end()), 0, *numbers->try_issue());
  ASSERT_TRUE(seq);
  shared.spilled_elsewhere(*seq, *seq);
  EXPECT_TRUE(shared.behind());
  std::uint64_t made = 0;
  EXPECT_TRUE(std::holds_alternative<backpressure::Queued>(push_next(shared, made)));
  EXPECT_TRUE(shared.queue_drain(100).empty()) << "the live 8th waits for the parked 7th";

  read = shared.cursor().read_ahead(100);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().number, 7u);
  shared.cursor().mark_in_flight(read->front().seq);
  EXPECT_FALSE(shared.behind());
  EXPECT_EQ(numbers_of(shared.queue_drain(100)), std::vector<std::uint64_t>{8});
}

// A full memory tier (a disk that refuses its rows for long) refuses every later batch: the log
// says so once and then sums the refusals up once a minute, rather than a line per batch.
TEST(OutletShared, RefusedSpillsAreLoggedOnceAndSummedUpAMinuteLater) {
  test::TempDir dir;
  auto queue = open_queue(dir, 4);
  auto clock = std::make_shared<clock::ManualClock>(0, 1);
  OutletShared shared("a", queue, clock, {}, std::make_shared<BatchNumbers>(0, BatchNumbers::kBlock), false,
                      backpressure::SendQueueLimits{2, 100});
  const auto push = [&shared] { return shared.queue_push(NorthBatch{Payload{'x'}, 0, 0}); };
  const auto refusals = [](const logging::ScopedCapture& capture) {
    std::vector<std::uint64_t> out;
    for (const auto& r : capture.records()) {
      if (!r.message.starts_with("slow-consumer spill rejected")) continue;
      const auto* n = r.field("refused");
      out.push_back(n != nullptr && std::holds_alternative<std::uint64_t>(*n) ? std::get<std::uint64_t>(*n) : 0);
    }
    return out;
  };
  logging::ScopedCapture capture;
  // Two queued, four spilled into the tier, then ten refused by the full tier (kept in memory).
  for (int i = 0; i < 16; ++i) ASSERT_FALSE(std::holds_alternative<backpressure::Rejected>(push())) << i;
  EXPECT_EQ(shared.queue_counts().queued, 12u);
  EXPECT_EQ(refusals(capture), std::vector<std::uint64_t>{1}) << "the first refusal at once, then quiet";
  clock->advance(std::chrono::seconds(59));
  ASSERT_FALSE(std::holds_alternative<backpressure::Rejected>(push()));
  EXPECT_EQ(refusals(capture), std::vector<std::uint64_t>{1});
  clock->advance(std::chrono::seconds(1));
  ASSERT_FALSE(std::holds_alternative<backpressure::Rejected>(push()));
  EXPECT_EQ(refusals(capture), (std::vector<std::uint64_t>{1, 11})) << "a minute on: the refusals since, summed";
}

// Batches an outlet could not keep are told per outlet and cause at once, then at most once a
// minute with the count since the last line (also when the drops stopped meanwhile, and all at a
// stop), and counted by cause in the metrics.
TEST(DroppedBatches, AreToldOnceAMinutePerOutletAndCauseAndCountedByCause) {
  auto clock = std::make_shared<clock::ManualClock>(0, 1);
  DroppedBatches drops(clock);
  logging::ScopedCapture capture;
  using Line = std::tuple<std::string, std::string, std::uint64_t, std::uint64_t>;
  const auto told = [&capture] {
    std::vector<Line> out;
    for (const auto& r : capture.records()) {
      if (r.message != "north: [WARN] batches dropped: the outlet could not keep them") continue;
      out.emplace_back(*r.text("outlet"), *r.text("cause"), std::get<std::uint64_t>(*r.field("dropped")),
                       std::get<std::uint64_t>(*r.field("dropped_total")));
    }
    return out;
  };
  const auto counted = [] {
    const auto by_cause = metrics::global().snapshot()["north"]["dropped_by_cause"];
    return std::stoull(by_cause.value(std::string(kCauseNoBatchNumber), std::string("0")));
  };
  const std::uint64_t before = counted();
  drops.dropped("a", kCauseNoBatchNumber, "held", 1);
  drops.dropped("a", kCauseNoBatchNumber, "held", 4);
  drops.dropped("b", kCauseNoBatchNumber, "held", 2);
  drops.dropped("a", kCauseOutletGone, "gone", 1);
  std::vector<Line> expected{{"a", "no_batch_number", 1, 1}, {"b", "no_batch_number", 2, 2},
                             {"a", "outlet_not_running", 1, 1}};
  EXPECT_EQ(told(), expected) << "each outlet and cause at once, then quiet";
  clock->advance(std::chrono::seconds(59));
  drops.tell_due();
  EXPECT_EQ(told(), expected);
  clock->advance(std::chrono::seconds(1));
  drops.tell_due();
  expected.emplace_back("a", "no_batch_number", 4, 5);
  EXPECT_EQ(told(), expected) << "a minute on, the drops since, though none came meanwhile";
  drops.dropped("a", kCauseNoBatchNumber, "held", 3);
  drops.tell_due(true);
  expected.emplace_back("a", "no_batch_number", 3, 8);
  EXPECT_EQ(told(), expected) << "a stop tells the rest at once";
  EXPECT_EQ(counted() - before, 10u);
  EXPECT_EQ(drops.total(), 11u);
}

// A drop line's reason tells what refused the batches, never the refusal's own claim that they went
// back to a caller who keeps them: the caller dropped them.
TEST(DroppedBatches, TheReasonToldNeverSaysTheBatchesWereKept) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"send queue at hard limit (64/64) and spill sink rejected the batch (12 bytes); data returned to caller, never "
       "silently dropped",
       "send queue at hard limit (64/64) and spill sink rejected the batch (12 bytes)"},
      {"send queues' shared budget full (900 of 1000 bytes) and spill sink rejected the batch (12 bytes); data "
       "returned to caller, never silently dropped",
       "send queues' shared budget full (900 of 1000 bytes) and spill sink rejected the batch (12 bytes)"},
      {"enqueue rejected: memory queue at hard limit (batch_seq 5 overflowed, data returned to caller)",
       "enqueue rejected: memory queue at hard limit (batch_seq 5 overflowed)"},
      {refuse_unnumbered(NorthBatch{}).reason,
       "north: batch held for a batch number, and the batches held so fill the offline queue's memory budget"},
      {"north runtime: unknown outlet `x` (started: [])", "north runtime: unknown outlet `x` (started: [])"},
  };
  auto clock = std::make_shared<clock::ManualClock>(0, 1);
  for (const auto& [refusal, reason] : cases) {
    SCOPED_TRACE(refusal);
    DroppedBatches drops(clock);
    logging::ScopedCapture capture;
    drops.dropped("a", kCauseNoBatchNumber, refusal, 1);
    std::vector<std::string> told;
    for (const auto& r : capture.records()) {
      if (r.message != "north: [WARN] batches dropped: the outlet could not keep them") continue;
      told.push_back(*r.text("reason"));
    }
    EXPECT_EQ(told, std::vector<std::string>{reason});
  }
}

TEST(OutletBackoff, DoublesToTheCeilingAndStartsOverAfterAConnection) {
  using std::chrono::milliseconds;
  Backoff b(milliseconds(1000), milliseconds(60000), 2);
  EXPECT_FALSE(b.take_pending());
  std::vector<long> waits;
  for (int i = 0; i < 8; ++i) {
    b.on_failure();
    waits.push_back(b.take_pending()->count());
  }
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
  b.on_failure();
  b.on_connected();
  EXPECT_FALSE(b.take_pending()) << "a connection drops the pending delay";
  b.on_failure();
  EXPECT_EQ(b.take_pending(), milliseconds(1000));

  Backoff edge(milliseconds(0), milliseconds(0), 0);
  EXPECT_EQ(edge.floor(), milliseconds(1));
  EXPECT_EQ(edge.ceiling(), milliseconds(1));
  edge.on_failure();
  edge.on_failure();
  EXPECT_EQ(edge.take_pending(), milliseconds(1)) << "factor 0 acts as 1";

  Backoff huge(milliseconds(std::chrono::milliseconds::max().count() / 2 + 1), milliseconds::max(), 3);
  huge.on_failure();
  huge.on_failure();
  EXPECT_EQ(huge.current(), milliseconds::max()) << "the delay saturates";
}

TEST(OutletFingerprint, CoversTheConnectionFieldsOnly) {
  config::OutletConfig base;
  base.name = "up";
  base.broker = "mqtt://b";
  base.alpn = {"a", "b"};
  const std::string print = OutletFingerprint::of(base);
  EXPECT_EQ(print, "up\x1fmqtt://b\x1ftelemetry\x1f" "1\x1f" "0\x1f\x1f\x1f\x1f\x1f" "a,b\x1fprotobuf\x1f\x1f");

  struct Case {
    std::function<void(config::OutletConfig&)> change;
    bool same;
  };
  const Case cases[] = {
      {[](config::OutletConfig& o) { o.device_ids = {"d1"}; }, true},
      {[](config::OutletConfig& o) { o.device_filter = "d*"; }, true},
      {[](config::OutletConfig& o) { o.server_name = ""; }, true},
      {[](config::OutletConfig& o) { o.password = "x"; }, false},
      {[](config::OutletConfig& o) { o.alpn = {"b", "a"}; }, false},
      {[](config::OutletConfig& o) { o.tls = true; }, false},
      {[](config::OutletConfig& o) { o.qos = 2; }, false},
      {[](config::OutletConfig& o) { o.encoding = config::PayloadEncoding::Json; }, false},
  };
  for (const Case& c : cases) {
    config::OutletConfig o = base;
    c.change(o);
    EXPECT_EQ(OutletFingerprint::of(o) == print, c.same);
  }
}

TEST(OutletWindowLimit, QosTwoKeepsAtMostTwentyOpen) {
  MqttClientSettings s = MqttClientSettings::with_defaults("up", "h", 1883);
  EXPECT_EQ(window_limit_for(s), 32u);
  s.qos = 2;
  EXPECT_EQ(window_limit_for(s), 20u);
  s.send_high_water = 8;
  EXPECT_EQ(window_limit_for(s), 8u);
}

// After a stall the replay has to send faster than batches are made: at QoS 1 it may keep as many
// publishes open as the client takes, never fewer than live sending.
TEST(OutletWindowLimit, TheReplayMayKeepTheClientsInFlightLimitOpenAtQosOne) {
  struct Case {
    std::uint8_t qos;
    std::uint64_t send_high_water;
    std::uint16_t inflight;
    std::uint64_t replay;
  };
  for (const Case& c : {Case{1, 32, 100, 100}, Case{1, 32, 16, 32}, Case{2, 32, 100, 20}, Case{0, 32, 100, 32}}) {
    MqttClientSettings s = MqttClientSettings::with_defaults("up", "h", 1883);
    s.qos = c.qos;
    s.send_high_water = c.send_high_water;
    s.inflight = c.inflight;
    EXPECT_EQ(replay_window_limit_for(s), c.replay) << "qos " << int(c.qos) << ", inflight " << c.inflight;
  }
}

}  // namespace
}  // namespace brenvo::north
