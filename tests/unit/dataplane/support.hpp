// Fakes of the data plane's neighbours: a scripted inner poll handler, the history store, the
// north runtime and the control plane, each recording what it was given.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/common/async/timeout.hpp"
#include "daemon/dataplane/dataplane.hpp"

namespace brenvo::dataplane::testing {

class FakeInner final : public scheduler::DevicePollHandler {
public:
  // The next poll of `group` returns this.
  void script(const std::string& group, Result<std::vector<scheduler::Sample>> result) {
    std::lock_guard lock(mutex_);
    scripted_[group].push_back(std::move(result));
  }
  // Polls of `group` never answer, as a silent device's until the poll's time limit cuts them.
  void hang(const std::string& group) {
    std::lock_guard lock(mutex_);
    hung_.insert(group);
  }
  boost::asio::awaitable<Result<std::vector<scheduler::Sample>>> poll_group(
      std::string_view group, std::span<const std::string>) override {
    Result<std::vector<scheduler::Sample>> out = std::vector<scheduler::Sample>{};
    bool hung = false;
    {
      std::lock_guard lock(mutex_);
      hung = hung_.contains(group);
    }
    if (hung) co_await async::sleep_for(std::chrono::hours(1));
    {
      std::lock_guard lock(mutex_);
      auto& q = scripted_[std::string(group)];
      if (!q.empty()) {
        out = std::move(q.front());
        q.pop_front();
      }
    }
    co_return out;
  }

private:
  std::mutex mutex_;
  std::map<std::string, std::deque<Result<std::vector<scheduler::Sample>>>> scripted_;
  std::set<std::string, std::less<>> hung_;
};

class FakeHistory final : public HistoryPort {
public:
  Result<std::int64_t> max_seq() override {
    std::lock_guard lock(mutex);
    ++max_seq_calls;
    if (!max_seq_result) return std::unexpected(max_seq_result.error());
    return *max_seq_result;
  }
  // Stores the rows at once; answers at once, or, while held (a writer that is behind), when
  // release() lets the held answers go. With `refusal` set it answers at once with that error, as
  // a store that cannot write (telemetry.db locked, a full disk).
  void submit(std::vector<telemetry_store::TelemetryRow> r, HistoryDone done) override {
    const telemetry_store::WriteOutcome out{r.size(), 0, 0};
    std::optional<DaemonError> refused;
    {
      std::lock_guard lock(mutex);
      batches.push_back(r.size());
      rows.insert(rows.end(), r.begin(), r.end());
      refused = refusal;
      if (hold && !refused) {
        held.push_back(std::move(done));
        held_rows += r.size();
        most_held_rows = std::max(most_held_rows, held_rows);
        return;
      }
    }
    if (refused) {
      done(std::unexpected(*refused));
    } else {
      done(out);
    }
  }
  void release() {
    std::vector<HistoryDone> answers;
    {
      std::lock_guard lock(mutex);
      hold = false;
      answers.swap(held);
      held_rows = 0;
    }
    for (auto& done : answers) done(telemetry_store::WriteOutcome{});
  }
  std::mutex mutex;
  bool hold = false;
  std::optional<DaemonError> refusal;
  std::vector<HistoryDone> held;
  std::size_t held_rows = 0;
  std::size_t most_held_rows = 0;
  Result<std::int64_t> max_seq_result = 0;
  int max_seq_calls = 0;
  std::vector<std::size_t> batches;  // rows per handed batch
  std::vector<telemetry_store::TelemetryRow> rows;
};

struct Submitted {
  std::string outlet;
  std::uint64_t seq = 0;
  codec::Payload payload;
};

class FakeNorth final : public NorthPort {
public:
  std::vector<std::string> outlet_names() const override {
    std::lock_guard lock(mutex);
    return names;
  }
  Result<SubmitOutcome> submit(std::string_view outlet, std::uint64_t seq, codec::Payload payload) override {
    std::lock_guard lock(mutex);
    submitted.push_back(Submitted{std::string(outlet), seq, std::move(payload)});
    return answer;
  }
  std::vector<Submitted> of(std::string_view outlet) const {
    std::lock_guard lock(mutex);
    std::vector<Submitted> out;
    for (const auto& s : submitted) {
      if (s.outlet == outlet) out.push_back(s);
    }
    return out;
  }
  mutable std::mutex mutex;
  std::vector<std::string> names;
  SubmitOutcome answer;  // what every submit answers: admitted unless a test says otherwise
  std::vector<Submitted> submitted;
};

struct Issued {
  TriggerRequest request;
  std::string actor;
};

class FakeControl final : public ControlPort {
public:
  std::vector<DueTrigger> due_triggers(std::string_view device_id, std::string_view point_id, std::int64_t now_ns) override {
    std::lock_guard lock(mutex);
    asked.emplace_back(std::string(device_id) + "/" + std::string(point_id), now_ns);
    std::vector<DueTrigger> out;
    for (const auto& t : triggers) {
      if (t.device_id == device_id && t.point_id == point_id) out.push_back(t);
    }
    return out;
  }
  boost::asio::awaitable<std::expected<void, TriggerFailure>> issue(TriggerRequest request, std::string actor) override {
    std::lock_guard lock(mutex);
    issued.push_back(Issued{std::move(request), std::move(actor)});
    if (fail) co_return std::unexpected(*fail);
    co_return std::expected<void, TriggerFailure>{};
  }
  std::mutex mutex;
  std::vector<DueTrigger> triggers;
  std::vector<std::pair<std::string, std::int64_t>> asked;
  std::vector<Issued> issued;
  std::optional<TriggerFailure> fail;
};

}  // namespace brenvo::dataplane::testing
