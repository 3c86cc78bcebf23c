// The control plane's hot paths: due data-trigger selection per sample (0, 10 and 1000 stored
// triggers, beside the full-table read an uncached selection would pay), and batches per second
// through the control service with its ledger and audit log, to an instant port and to a real
// Modbus TCP peer (libmodbus server).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <optional>
#include <string>

#include "daemon/audit/audit.hpp"
#include "daemon/config/model.hpp"
#include "daemon/control/data_trigger/store.hpp"
#include "daemon/control/writes/service.hpp"
#include "daemon/driver/modbus/driver.hpp"
#include "daemon/logging/capture.hpp"
#include "daemon/southbound/handler.hpp"
#include "daemon/southbound/plan.hpp"
#include "tests/peers/peer_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "bench/support/smoke.hpp"

namespace asio = boost::asio;
using namespace brenvo;

namespace {

constexpr std::int64_t kT0 = 1'700'000'000'000'000'000;

std::shared_ptr<control_data_trigger::ControlDataTriggerStore> trigger_store(int count, const std::filesystem::path& db) {
  auto store = control_data_trigger::ControlDataTriggerStore::open(db);
  for (int i = 0; i < count; ++i) {
    store->insert({"t" + std::to_string(i), "plc", "p" + std::to_string(i), "write_register", "40001",
                   nlohmann::json(1), 3'600'000},
                  kT0);
  }
  return store;
}

// Samples of the watched points, each trigger cooling down (fired once before the loop): what the
// data plane pays on every sample of every cycle.
void BM_DueTriggersWatchedPoint(benchmark::State& state) {
  test::TempDir dir{"brenvo-bench"};
  const int count = static_cast<int>(state.range(0));
  auto store = trigger_store(count, dir / "brenvo.db");
  const int points = std::max(count, 1);
  std::vector<std::string> ids;
  for (int i = 0; i < points; ++i) ids.push_back("p" + std::to_string(i));
  for (const auto& id : ids) (void)store->due_triggers("plc", id, kT0);
  std::int64_t now = kT0 + 1;
  std::size_t i = 0;
  std::size_t fired = 0;
  for (auto _ : state) {
    fired += store->due_triggers("plc", ids[i], now).size();
    if (++i == ids.size()) i = 0;
    ++now;
  }
  if (fired != 0) state.SkipWithError("a cooling trigger fired");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DueTriggersWatchedPoint)->Arg(0)->Arg(10)->Arg(bench::sized(1000, 20));

// Samples of a point no trigger watches.
void BM_DueTriggersOtherPoint(benchmark::State& state) {
  test::TempDir dir{"brenvo-bench"};
  auto store = trigger_store(static_cast<int>(state.range(0)), dir / "brenvo.db");
  std::int64_t now = kT0;
  for (auto _ : state) benchmark::DoNotOptimize(store->due_triggers("plc", "unwatched", ++now));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DueTriggersOtherPoint)->Arg(0)->Arg(10)->Arg(bench::sized(1000, 20));

// The full-table read per sample that the cached index replaces.
void BM_TriggerTableRead(benchmark::State& state) {
  test::TempDir dir{"brenvo-bench"};
  auto store = trigger_store(static_cast<int>(state.range(0)), dir / "brenvo.db");
  for (auto _ : state) benchmark::DoNotOptimize(store->list());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TriggerTableRead)->Arg(10)->Arg(bench::sized(1000, 20));

// ---- Batches through the service --------------------------------------------------------------

class InstantPort final : public southbound::ControlWritePort {
public:
  asio::awaitable<Result<void>> check_write(std::string, std::optional<std::string>, std::string) override {
    co_return Result<void>{};
  }
  bool has_device(std::string_view) const override { return true; }
  asio::awaitable<Result<std::vector<southbound::PointWriteResult>>> write(std::string,
                                                                           std::vector<driver::WritePoint>) override {
    co_return std::vector<southbound::PointWriteResult>{{"ok", true}};
  }
  std::optional<southbound::PointWriteMeta> point_write_meta(std::string_view, std::string_view) const override {
    return std::nullopt;
  }
};

ctrl::IssueRequest batch(std::uint64_t n) {
  ctrl::RawIssueRequest raw;
  raw.commands.push_back(ctrl::RawCommand{"plc", std::nullopt, "40001", "write_register", nlohmann::json(n % 65536)});
  raw.idempotency_key = "bench-" + std::to_string(n);
  return ctrl::parse_issue_request(raw).value();
}

// `io` outlives the port: the connections a port keeps were made on it.
void issue_loop(benchmark::State& state, asio::io_context& io, std::shared_ptr<southbound::ControlWritePort> port,
                bool with_ledger) {
  logging::ScopedCapture quiet("error");
  test::TempDir dir{"brenvo-bench"};
  auto audit_log = audit::AuditLog::open(dir / "brenvo.db", std::nullopt).value();
  std::shared_ptr<ctrl::ControlLedger> ledger;
  if (with_ledger) ledger = ctrl::ControlLedger::open(dir / "brenvo.db").value();
  auto plane = ctrl::ControlPlane::create([audit_log] { return audit_log; }, ledger);
  plane->mount_write_port(std::move(port));
  std::uint64_t n = 0;
  std::uint64_t failed = 0;
  const auto issue_one = [&] {
    bool done = false;
    asio::co_spawn(io, plane->issue(batch(++n), "bench"),
                   [&](std::exception_ptr, ctrl::ControlResult<ctrl::IssueOutcome> r) {
                     failed += r ? 0 : 1;
                     done = true;
                   });
    io.restart();
    while (!done) io.run_one();
  };
  // The first write on a connection made for it waits a moment for the device to end it (a device
  // that serves one connection at a time would): once per connection, so out of what a batch costs.
  issue_one();
  for (auto _ : state) issue_one();
  if (failed != 0) state.SkipWithError("a batch failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_IssueInstantPort(benchmark::State& state) {
  asio::io_context io;
  issue_loop(state, io, std::make_shared<InstantPort>(), state.range(0) != 0);
}
BENCHMARK(BM_IssueInstantPort)->Arg(0)->Arg(1)->ArgName("ledger")->UseRealTime();

void BM_IssueModbusWrite(benchmark::State& state) {
  asio::io_context io;
  test::PeerProcess server({BRENVO_LIBMODBUS_SERVER, "0", "1"});
  config::GatewayConfig config;
  config::DeviceConfig device;
  device.device_id = "plc";
  device.endpoint = "127.0.0.1:" + std::to_string(server.port());
  config.devices.push_back(device);
  config::PointConfig point;
  point.device_id = "plc";
  point.point_id = "40001";
  point.protocol = "modbus-tcp";
  point.address = "40001";
  point.endpoint = device.endpoint;
  config.points.push_back(point);
  auto drivers = std::make_shared<southbound::DriverFactories>();
  drivers->add("modbus-tcp", driver::modbus::driver_binding());
  auto handler = southbound::SouthboundHandler::create(southbound::build_device_plans(config), {drivers, {}, {}});
  issue_loop(state, io, handler->make_write_port(), state.range(0) != 0);
}
BENCHMARK(BM_IssueModbusWrite)->Arg(0)->Arg(1)->ArgName("ledger")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
