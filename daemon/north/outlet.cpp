// Outlet shared state: fingerprint, in-flight window and the locked send-queue operations.
#include "daemon/north/outlet.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "daemon/common/saturating.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::north {

std::string OutletFingerprint::of(const config::OutletConfig& o) {
  constexpr char kSep = '\x1f';
  const auto opt = [](const std::optional<std::string>& v) -> std::string_view {
    return v ? std::string_view(*v) : std::string_view();
  };
  std::string out;
  const auto field = [&out](std::string_view v) {
    out += v;
    out += kSep;
  };
  field(o.name);
  field(o.broker);
  field(o.topic_prefix);
  field(std::to_string(static_cast<unsigned>(o.qos)));
  field(o.tls ? "1" : "0");
  field(opt(o.ca_cert_path));
  field(opt(o.client_cert_path));
  field(opt(o.client_key_path));
  field(opt(o.server_name));
  for (std::size_t i = 0; i < o.alpn.size(); ++i) {
    if (i != 0) out += ',';
    out += o.alpn[i];
  }
  out += kSep;
  field(o.encoding == config::PayloadEncoding::Json ? "json" : "protobuf");
  field(opt(o.username));
  out += opt(o.password);
  return out;
}

// ---- BatchNumbers ------------------------------------------------------------------------------

Result<void> BatchNumbers::store_ahead(NumberFile& file, std::string_view outlet, std::uint64_t through) {
  std::lock_guard lock(store_mutex_);
  if (final_) return {};
  auto r = file.store(outlet, through);
  if (r) stored_.store(std::max(through, stored_.load(std::memory_order_relaxed)), std::memory_order_relaxed);
  return r;
}

Result<void> BatchNumbers::keep_last(NumberFile& file, offline_queue::OfflineQueue& queue, std::string_view outlet) {
  std::lock_guard lock(store_mutex_);
  final_ = true;
  const std::uint64_t through = last();
  queue.keep_last_number(outlet, through);
  return file.store(outlet, through);
}

// ---- InFlightWindow ----------------------------------------------------------------------------

std::uint64_t InFlightWindow::in_flight() const {
  std::lock_guard lock(mutex_);
  return by_mid_.size();
}

std::uint64_t InFlightWindow::free(std::uint64_t limit) const {
  const std::uint64_t used = in_flight();
  return used >= limit ? 0 : limit - used;
}

void InFlightWindow::record_publish(std::uint16_t mid, Origin origin, std::uint64_t seq) {
  sent_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  Pending& pending = by_mid_[mid];
  // A packet id used again: the moved publish that had it is no longer the client's.
  if (pending.moved) moved_open_.erase(pending.seq);
  pending = Pending{origin, seq, std::chrono::steady_clock::now()};
  if (origin == Origin::live) {
    live_.emplace_back(mid, false);
  } else if (auto it = replay_.find(seq); it != replay_.end()) {
    if (it->second.state == ReplayState::to_publish) --replay_waiting_;
    it->second.state = ReplayState::published;
    replayed_enqueued_ns_ = std::max(replayed_enqueued_ns_, it->second.enqueued_ns);
  }
}

std::int64_t InFlightWindow::replayed_enqueued_ns() const {
  std::lock_guard lock(mutex_);
  return replayed_enqueued_ns_;
}

std::optional<std::chrono::steady_clock::time_point> InFlightWindow::oldest_open() const {
  std::lock_guard lock(mutex_);
  std::optional<std::chrono::steady_clock::time_point> oldest;
  for (const auto& [mid, pending] : by_mid_) {
    // A moved one waits for nothing of the outlet's: were it counted, a broker that answers again
    // without taking it would keep the outlet cut off, and the replay waiting for it.
    if (pending.moved) continue;
    if (!oldest || pending.at < *oldest) oldest = pending.at;
  }
  return oldest;
}

std::uint64_t InFlightWindow::acknowledge(std::uint16_t mid) {
  std::lock_guard lock(mutex_);
  const auto found = by_mid_.find(mid);
  if (found == by_mid_.end()) return 0;
  const Pending pending = found->second;
  by_mid_.erase(found);
  acked_.fetch_add(1, std::memory_order_relaxed);

  if (pending.moved) {
    // The broker has the batch after all: the replay skips it, whether it read the row already or not.
    moved_open_.erase(pending.seq);
    const auto it = replay_.find(pending.seq);
    if (it == replay_.end()) {
      late_acked_.insert(pending.seq);
      return 0;
    }
    if (it->second.state == ReplayState::to_publish) --replay_waiting_;
    it->second.state = ReplayState::acked;
    advance_replay_prefix();
    return 0;
  }
  if (pending.origin == Origin::live) {
    for (auto& entry : live_) {
      if (entry.first == mid && !entry.second) {
        entry.second = true;
        break;
      }
    }
    std::uint64_t released = 0;
    while (!live_.empty() && live_.front().second) {
      live_.pop_front();
      ++released;
    }
    return released;
  }

  if (auto it = replay_.find(pending.seq); it != replay_.end()) {
    if (it->second.state == ReplayState::to_publish) --replay_waiting_;
    it->second.state = ReplayState::acked;
  }
  advance_replay_prefix();
  return 0;
}

void InFlightWindow::advance_replay_prefix() {
  while (!replay_.empty() && replay_.begin()->second.state == ReplayState::acked) {
    replay_ack_ = std::max(replay_ack_, replay_.begin()->first);
    ++replay_ack_rows_;
    replay_.erase(replay_.begin());
  }
}

void InFlightWindow::track_replay(std::uint64_t seq, std::uint64_t number, Payload payload,
                                  std::int64_t enqueued_ns) {
  std::lock_guard lock(mutex_);
  // Rows are read in ascending seq: a late acknowledgement below this one is of a row not read
  // here, which the replay will never track.
  const bool done = late_acked_.erase(seq) > 0;
  late_acked_.erase(late_acked_.begin(), late_acked_.lower_bound(seq));
  const ReplayState state = done ? ReplayState::acked : ReplayState::to_publish;
  if (replay_.try_emplace(seq, ReplayEntry{number, std::move(payload), state, enqueued_ns}).second && !done) {
    ++replay_waiting_;
  }
  if (done) advance_replay_prefix();
}

std::vector<InFlightWindow::ReplayItem> InFlightWindow::replay_to_publish(std::uint64_t limit,
                                                                          std::uint64_t below) const {
  std::vector<ReplayItem> out;
  std::lock_guard lock(mutex_);
  if (replay_waiting_ == 0) return out;
  // Nothing from a moved publish the broker may still acknowledge: a later batch would overtake it.
  if (!moved_open_.empty()) below = std::min(below, *moved_open_.begin());
  out.reserve(static_cast<std::size_t>(std::min(limit, replay_waiting_)));
  for (const auto& [seq, entry] : replay_) {
    if (out.size() >= limit || seq >= below) break;
    if (entry.state == ReplayState::to_publish) {
      out.push_back({seq, entry.number,
                     std::string_view(reinterpret_cast<const char*>(entry.payload.data()), entry.payload.size())});
    }
  }
  return out;
}

std::uint64_t InFlightWindow::replay_waiting() const {
  std::lock_guard lock(mutex_);
  return replay_waiting_;
}

std::uint64_t InFlightWindow::next_replay() const {
  std::lock_guard lock(mutex_);
  if (replay_waiting_ == 0) return std::numeric_limits<std::uint64_t>::max();
  for (const auto& [seq, entry] : replay_) {
    if (entry.state == ReplayState::to_publish) return seq;
  }
  return std::numeric_limits<std::uint64_t>::max();
}

std::uint64_t InFlightWindow::take_replay_ack() {
  std::lock_guard lock(mutex_);
  replay_ack_rows_ = 0;
  return std::exchange(replay_ack_, 0);
}

std::uint64_t InFlightWindow::replay_ack_rows() const {
  std::lock_guard lock(mutex_);
  return replay_ack_rows_;
}

void InFlightWindow::restore_replay_ack(std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  replay_ack_ = std::max(replay_ack_, seq);
}

std::uint64_t InFlightWindow::forget_unwritten() {
  std::lock_guard lock(mutex_);
  std::uint64_t live = 0;
  for (const auto& [mid, pending] : by_mid_) {
    // A moved one's batch is in the offline queue: the replay has it.
    if (pending.moved) continue;
    if (pending.origin == Origin::live) {
      ++live;
    } else if (auto it = replay_.find(pending.seq); it != replay_.end()) {
      if (it->second.state != ReplayState::to_publish) ++replay_waiting_;
      it->second.state = ReplayState::to_publish;
    }
  }
  by_mid_.clear();
  moved_open_.clear();
  // Acknowledged live batches still waiting behind an open one go back as well: the send queue
  // keeps every in-flight copy until its prefix is released.
  live_.clear();
  return live;
}

std::uint64_t InFlightWindow::move_live() {
  std::lock_guard lock(mutex_);
  std::uint64_t live = 0;
  for (auto& [mid, pending] : by_mid_) {
    if (pending.origin != Origin::live || pending.moved) continue;
    pending.moved = true;
    moved_open_.insert(pending.seq);
    ++live;
  }
  live_.clear();
  return live;
}

std::uint64_t InFlightWindow::moved_open() const {
  std::lock_guard lock(mutex_);
  return moved_open_.size();
}

void InFlightWindow::move_settled() {
  std::lock_guard lock(mutex_);
  std::erase_if(by_mid_, [](const auto& entry) { return entry.second.moved; });
  moved_open_.clear();
}

std::uint64_t InFlightWindow::tracked_replays() const {
  std::lock_guard lock(mutex_);
  return replay_.size();
}

// ---- MemorySpillSink ----------------------------------------------------------------------------

backpressure::SpillOutcome MemorySpillSink::spill(std::vector<NorthBatch> batches) {
  backpressure::SpillOutcome out;
  for (NorthBatch& batch : batches) {
    auto seq = queue_->enqueue_in_memory(outlet_, std::move(batch.payload), batch.queue_seq, batch.batch_seq);
    if (seq) {
      out.spilled = saturating_add<std::uint64_t>(out.spilled, 1);
      continue;
    }
    out.rejected = saturating_add<std::uint64_t>(out.rejected, 1);
    warn_refused(batch, seq.error().error);
    batch.payload = std::move(seq.error().payload);
    out.returned.push_back(std::move(batch));
  }
  return out;
}

void MemorySpillSink::warn_refused(const NorthBatch& batch, const DaemonError& error) {
  refused_ = saturating_add<std::uint64_t>(refused_, 1);
  const std::int64_t now = clock_->mono_ns();
  if (warned_mono_ns_ && now - *warned_mono_ns_ < kRefusalWarnEveryNs) return;
  BRENVO_LOG_WARN("daemon::backpressure")
      .field("outlet", outlet_)
      .field("batch_seq", batch.batch_seq)
      .field("error", error.to_string())
      .field("refused", std::exchange(refused_, 0))
      .msg("slow-consumer spill rejected: queue refused the batch (data returned to caller, "
           "never silently dropped)");
  warned_mono_ns_ = now;
}

// ---- OutletShared ------------------------------------------------------------------------------

OutletShared::OutletShared(std::string name, std::shared_ptr<offline_queue::OfflineQueue> queue,
                           std::shared_ptr<const clock::Clock> clock, BackpressureAuditSink audit_sink,
                           std::shared_ptr<BatchNumbers> numbers, bool spilling,
                           backpressure::SendQueueLimits limits, std::shared_ptr<backpressure::SendBudget> budget)
    : name_(std::move(name)),
      queue_(std::move(queue)),
      clock_(std::move(clock)),
      events_(std::make_shared<backpressure::BackpressureEventLog>()),
      audit_sink_(std::move(audit_sink)),
      numbers_(std::move(numbers)),
      send_queue_(limits, std::make_shared<MemorySpillSink>(queue_, name_, clock_), events_, clock_,
                  std::move(budget)),
      spilling_(spilling),
      cursor_(queue_, name_) {}

OutletShared::~OutletShared() {
  if (!unnumbered_.empty()) queue_->release_unnumbered(unnumbered_.size(), unnumbered_bytes_);
}

backpressure::Rejected refuse_unnumbered(NorthBatch batch) {
  backpressure::Rejected back;
  back.reason =
      "north: batch held for a batch number, and the batches held so fill the offline queue's memory budget; "
      "handed back";
  back.cause = kCauseNoBatchNumber;
  back.batches.push_back(std::move(batch));
  return back;
}

backpressure::PushOutcome OutletShared::queue_push(NorthBatch batch) {
  std::lock_guard lock(queue_mutex_);
  if (unnumbered_.empty()) {
    if (const auto number = numbers_->try_issue()) {
      if (numbers_->running_low()) numbers_wake_.notify_one();
      return push_numbered(std::move(batch), *number);
    }
  }
  if (!queue_->hold_unnumbered(batch.payload.size())) return refuse_unnumbered(std::move(batch));
  unnumbered_bytes_ = saturating_add<std::uint64_t>(unnumbered_bytes_, batch.payload.size());
  unnumbered_.push_back(std::move(batch));
  numbers_wake_.notify_one();
  return backpressure::Queued{};
}

NorthBatch OutletShared::pop_held() {
  NorthBatch batch = std::move(unnumbered_.front());
  unnumbered_.pop_front();
  unnumbered_bytes_ = saturating_sub<std::uint64_t>(unnumbered_bytes_, batch.payload.size());
  queue_->release_unnumbered(1, batch.payload.size());
  return batch;
}

std::uint64_t OutletShared::number_held(std::uint64_t& returned) {
  std::lock_guard lock(queue_mutex_);
  std::uint64_t numbered = 0;
  while (!unnumbered_.empty()) {
    const auto number = numbers_->try_issue();
    if (!number) break;
    const backpressure::PushOutcome outcome = push_numbered(pop_held(), *number);
    if (const auto* back = std::get_if<backpressure::Rejected>(&outcome)) returned += back->batches.size();
    ++numbered;
  }
  return numbered;
}

std::vector<NorthBatch> OutletShared::take_held_numbered() {
  std::lock_guard lock(queue_mutex_);
  std::vector<NorthBatch> out;
  while (!unnumbered_.empty()) {
    const auto number = numbers_->try_issue();
    if (!number) break;
    NorthBatch batch = pop_held();
    batch.batch_seq = *number;
    batch.queue_seq = queue_->reserve_seq();
    if (taken_floor_ == 0 || batch.queue_seq < taken_floor_) taken_floor_ = batch.queue_seq;
    out.push_back(std::move(batch));
  }
  return out;
}

std::vector<NorthBatch> OutletShared::take_unnumbered() {
  std::lock_guard lock(queue_mutex_);
  std::vector<NorthBatch> out;
  out.reserve(unnumbered_.size());
  while (!unnumbered_.empty()) out.push_back(pop_held());
  return out;
}

std::deque<NorthBatch> OutletShared::take_held_over() {
  std::lock_guard lock(queue_mutex_);
  unnumbered_bytes_ = 0;
  return std::exchange(unnumbered_, {});
}

std::uint64_t OutletShared::held_unnumbered() const {
  std::lock_guard lock(queue_mutex_);
  return unnumbered_.size();
}

backpressure::PushOutcome OutletShared::push_numbered(NorthBatch batch, std::uint64_t number) {
  // Number and seq under one lock, so that they follow the same order; reserved under it, so that
  // replay_ack_bound never misses a batch being pushed.
  batch.batch_seq = number;
  batch.queue_seq = queue_->reserve_seq();
  const std::uint64_t seq = batch.queue_seq;
  if (spilling_) {
    auto taken = queue_->enqueue_in_memory(name_, std::move(batch.payload), batch.queue_seq, batch.batch_seq);
    if (taken) {
      ++spills_;
      spilled_one(seq);
      return backpressure::Spilled{1};
    }
    // Refused (the memory tier is full): the send queue keeps the batch or hands it back. It waits
    // there until the replay has read past it (queue_drain).
    batch.payload = std::move(taken.error().payload);
  }
  backpressure::PushOutcome outcome = send_queue_.push(std::move(batch));
  if (std::holds_alternative<backpressure::Spilled>(outcome) && !spilling_) {
    // The spilled batch replays from the offline queue: the batches made after it follow it
    // there, or they would reach the broker before it. Still behind from an earlier spill, the
    // batches queued since wait for that one's replay as well.
    if (!behind_locked()) spill_floor_ = seq;
    spilling_ = true;
  }
  if (std::holds_alternative<backpressure::Spilled>(outcome)) spilled_one(seq);
  return outcome;
}

void OutletShared::spilled_one(std::uint64_t seq) { last_spilled_ = std::max(last_spilled_, seq); }

bool OutletShared::spilling() const {
  std::lock_guard lock(queue_mutex_);
  return spilling_;
}

bool OutletShared::behind_locked() const { return spilling_ || cursor_.read_position() < handover_through_; }

bool OutletShared::behind() const {
  std::lock_guard lock(queue_mutex_);
  return behind_locked();
}

std::optional<std::uint64_t> OutletShared::spill_held() {
  std::lock_guard lock(queue_mutex_);
  // A batch below what the replay has read would never be read, and the replay's acknowledgement
  // would delete it: after a slow broker's spill (the replay reads past the batches the send
  // queue still holds) they stay in memory, as they are.
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  if (!send_queue_.in_flight().empty()) oldest = send_queue_.in_flight().front().queue_seq;
  if (!send_queue_.queued().empty()) oldest = std::min(oldest, send_queue_.queued().front().queue_seq);
  if (oldest <= cursor_.read_position()) return std::nullopt;
  std::vector<NorthBatch> held = send_queue_.take_all();
  std::uint64_t moved = 0;
  for (NorthBatch& batch : held) {
    auto taken = queue_->enqueue_in_memory(name_, std::move(batch.payload), batch.queue_seq, batch.batch_seq);
    if (!taken) {
      batch.payload = std::move(taken.error().payload);
      break;
    }
    ++moved;
  }
  if (moved < held.size()) {
    send_queue_.requeue_front(std::vector<NorthBatch>(std::make_move_iterator(held.begin() + static_cast<std::ptrdiff_t>(moved)),
                                                      std::make_move_iterator(held.end())));
    // Nothing went: the send queue keeps its batches and their order, and the outlet does not spill.
    if (moved == 0) return moved;
  }
  // The batches kept back (the offline queue refused them) are newer than the moved ones: they
  // wait until the replay has read past them.
  const std::uint64_t first = held.empty() ? 0 : oldest;
  spill_floor_ = behind_locked() ? std::min(spill_floor_, first) : first;
  spilling_ = true;
  spills_ += moved;
  for (std::size_t i = 0; i < moved; ++i) spilled_one(held[i].queue_seq);
  return moved;
}

std::uint64_t OutletShared::spill_mark() const { return queue_->enqueued(name_); }

bool OutletShared::stop_spilling() {
  // Under the queue lock: a push that spills holds it, so every batch that went to the offline
  // queue is below the handover point.
  std::lock_guard lock(queue_mutex_);
  if (!spilling_) return false;
  spilling_ = false;
  handover_through_ = last_spilled_;
  return true;
}

void OutletShared::spilled_elsewhere(std::uint64_t first, std::uint64_t last) {
  std::lock_guard lock(queue_mutex_);
  spill_floor_ = behind_locked() ? std::min(spill_floor_, first) : first;
  spilled_one(last);
  if (!spilling_) handover_through_ = std::max(handover_through_, last);
}

std::uint64_t OutletShared::queue_front_seq() const {
  std::lock_guard lock(queue_mutex_);
  const auto& queued = send_queue_.queued();
  return queued.empty() ? std::numeric_limits<std::uint64_t>::max() : queued.front().queue_seq;
}

std::vector<NorthBatch> OutletShared::queue_drain(std::uint64_t n, std::uint64_t below) {
  std::lock_guard lock(queue_mutex_);
  // Every batch the offline queue holds for this outlet was spilled at or after spill_floor_, or
  // read by the replay already (at or below its read position): one made before either bound
  // cannot overtake a spilled batch still to be read.
  if (behind_locked()) below = std::min(below, std::max(spill_floor_, cursor_.read_position()));
  std::uint64_t n_below = 0;
  for (const NorthBatch& b : send_queue_.queued()) {
    if (n_below >= n || b.queue_seq >= below) break;
    ++n_below;
  }
  return send_queue_.drain(n_below);
}

void OutletShared::queue_requeue_front(std::vector<NorthBatch> batches) {
  std::lock_guard lock(queue_mutex_);
  send_queue_.requeue_front(std::move(batches));
}

std::uint64_t OutletShared::queue_release_acked(std::uint64_t n) {
  std::lock_guard lock(queue_mutex_);
  return send_queue_.ack(n);
}

void OutletShared::queue_requeue_in_flight() {
  std::lock_guard lock(queue_mutex_);
  std::vector<NorthBatch> copies(send_queue_.in_flight().begin(), send_queue_.in_flight().end());
  if (!copies.empty()) send_queue_.requeue_front(std::move(copies));
}

std::vector<NorthBatch> OutletShared::queue_take_all() {
  std::lock_guard lock(queue_mutex_);
  std::vector<NorthBatch> all = send_queue_.take_all();
  for (const NorthBatch& b : all) {
    if (b.queue_seq != 0 && (taken_floor_ == 0 || b.queue_seq < taken_floor_)) taken_floor_ = b.queue_seq;
  }
  return all;
}

std::uint64_t OutletShared::replay_ack_bound() const {
  std::lock_guard lock(queue_mutex_);
  std::uint64_t lowest = taken_floor_ != 0 ? taken_floor_ : std::numeric_limits<std::uint64_t>::max();
  const auto lower = [&lowest](const NorthBatch& b) {
    if (b.queue_seq != 0) lowest = std::min(lowest, b.queue_seq);
  };
  std::ranges::for_each(send_queue_.in_flight(), lower);
  std::ranges::for_each(send_queue_.queued(), lower);
  return lowest == std::numeric_limits<std::uint64_t>::max() ? lowest : lowest - 1;
}

OutletShared::QueueCounts OutletShared::queue_counts() const {
  std::lock_guard lock(queue_mutex_);
  return {send_queue_.admitted(), saturating_add(send_queue_.spilled(), spills_), send_queue_.rejected(),
          send_queue_.queued_len(), send_queue_.in_flight_len(), unnumbered_.size()};
}

std::size_t OutletShared::forward_events() {
  auto events = events_->drain();
  if (!events.empty() && audit_sink_) audit_sink_(events);
  return events.size();
}

}  // namespace brenvo::north
