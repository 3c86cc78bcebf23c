// Adapters between the data plane and the stores and runtimes the start-up owns.
#include "daemon/bootstrap/dataplane_wiring.hpp"

#include <variant>

#include "daemon/bootstrap/shared.hpp"
#include "daemon/metrics/metrics.hpp"
#include "daemon/north/runtime.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"

namespace brenvo::bootstrap {

namespace {

// Joins the data plane to its surroundings with two adapters and the functions that build them in.
// Rows go from the plane through StoreHistory to the telemetry store, and payloads through
// RuntimeNorth to the north runtime, whose answer becomes a SubmitOutcome and whose drop counter
// is told of batches lost on the way. The reconnect sweep reads the plane through callbacks made
// here. Both adapters share ownership of what they forward to, so it lives at least as long as
// they do.
class StoreHistory final : public dataplane::HistoryPort {
public:
  explicit StoreHistory(std::shared_ptr<telemetry_store::TelemetryStore> store) : store_(std::move(store)) {}
  Result<std::int64_t> max_seq() override { return store_->max_seq(); }
  void submit(std::vector<telemetry_store::TelemetryRow> rows, dataplane::HistoryDone done) override {
    store_->submit_batch(std::move(rows), std::move(done));
  }

private:
  std::shared_ptr<telemetry_store::TelemetryStore> store_;
};

class RuntimeNorth final : public dataplane::NorthPort {
public:
  explicit RuntimeNorth(std::shared_ptr<north::NorthRuntime> runtime) : runtime_(std::move(runtime)) {}
  std::vector<std::string> outlet_names() const override { return runtime_->outlet_names(); }
  // A failed push and a rejected one both reach the drop counter, but only the first comes back as
  // an error; a rejection is a successful Result whose kind tells of it.
  Result<dataplane::SubmitOutcome> submit(std::string_view outlet, std::uint64_t batch_seq,
                                          codec::Payload payload) override {
    auto pushed = runtime_->submit(outlet, batch_seq, std::move(payload));
    if (!pushed) {
      // The outlet was removed while the cycle was encoded: its batch goes nowhere.
      runtime_->drops().dropped(outlet, north::kCauseOutletGone, pushed.error().to_string(), 1);
      return std::unexpected(pushed.error());
    }
    dataplane::SubmitOutcome out;
    if (const auto* spilled = std::get_if<backpressure::Spilled>(&*pushed)) {
      out.kind = dataplane::SubmitOutcome::Kind::spilled;
      // The count is in rows here but in batches in the branch below: three rejected batches give
      // 3, however many rows they hold.
      out.count = spilled->rows;
    } else if (const auto* rejected = std::get_if<backpressure::Rejected>(&*pushed)) {
      // The handed-back batches are released here: counted and told, by their cause.
      out.kind = dataplane::SubmitOutcome::Kind::handed_back;
      out.count = rejected->batches.size();
      runtime_->drops().dropped(outlet, rejected->cause, rejected->reason, out.count);
    }
    return out;
  }

private:
  std::shared_ptr<north::NorthRuntime> runtime_;
};

}  // namespace

std::shared_ptr<dataplane::Dataplane> build_dataplane(const DaemonShared& shared,
                                                      std::shared_ptr<config_store::ConfigHandle> handle,
                                                      std::shared_ptr<scheduler::DevicePollHandler> inner) {
  dataplane::DataplaneDeps deps;
  deps.inner = std::move(inner);
  deps.config = std::move(handle);
  deps.live = shared.live_sender();
  deps.liveness = shared.device_liveness();
  deps.alerts = shared.alert_registry();
  // Without a store the history port is left unset and the plane is built all the same.
  if (auto store = shared.telemetry_store()) deps.history = std::make_shared<StoreHistory>(std::move(store));
  return dataplane::Dataplane::create(std::move(deps));
}

std::shared_ptr<dataplane::NorthPort> north_port(std::shared_ptr<north::NorthRuntime> runtime) {
  return std::make_shared<RuntimeNorth>(std::move(runtime));
}

ReconnectSweepSource sweep_source(const std::shared_ptr<dataplane::Dataplane>& plane) {
  ReconnectSweepSource source;
  source.inner = plane->inner();
  source.last_success_ms = [liveness = plane->liveness()](const std::string& id) -> std::optional<std::int64_t> {
    auto entry = liveness->get(id);
    if (!entry || !entry->last_success_ms) return std::nullopt;
    // Capped before the cast so that a huge stamp cannot turn negative: 2^63 becomes 2^63 - 1.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(*entry->last_success_ms, INT64_MAX));
  };
  // Weak, so that the interval callback does not keep the plane alive; once the plane is gone the
  // callback returns an empty map.
  std::weak_ptr<dataplane::Dataplane> weak = plane;
  // Judged as the device views judge it: a device slower than its interval keeps its connection.
  source.min_point_intervals_ms = [weak]() -> std::unordered_map<std::string, std::uint64_t> {
    auto p = weak.lock();
    if (!p) return {};
    auto intervals = p->min_point_intervals_ms();
    for (auto& [id, interval] : intervals) {
      // A device without a measured pace passes 0 as its achieved interval.
      const auto pace = metrics::poll_pace(id);
      interval = dataplane::liveness_interval_ms(interval, p->liveness()->get(id), pace ? pace->achieved_interval_ms : 0);
    }
    return intervals;
  };
  return source;
}

}  // namespace brenvo::bootstrap
