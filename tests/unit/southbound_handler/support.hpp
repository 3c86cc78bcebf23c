// Test doubles of the southbound handler tests: a scripted device driver behind the driver
// factory, a fake MQTT source subscriber, configuration builders and a bounded coroutine runner.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/common/async/task.hpp"
#include "daemon/config/model.hpp"
#include "daemon/southbound/handler.hpp"

namespace brenvo::southbound::test {

namespace asio = boost::asio;

// ASSERT_* returns from the function, which a coroutine cannot; this fails and co_returns.
#define CO_ASSERT(cond, what)                                \
  do {                                                       \
    if (!(cond)) {                                           \
      ADD_FAILURE() << "failed: " #cond << " -- " << (what); \
      co_return;                                             \
    }                                                        \
  } while (0)

// Runs `body` on a fresh single-threaded io_context; fails when it throws or outlasts `bound`.
inline void run_bounded(std::function<asio::awaitable<void>()> body,
                        std::chrono::seconds bound = std::chrono::seconds(20)) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  io.run_for(bound);
  ASSERT_TRUE(done) << "the test body did not finish within " << bound.count() << " s";
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      FAIL() << "the test body threw: " << e.what();
    }
  }
}

// What every fake driver of one test shares: the scripts and what the drivers saw.
struct FakeDevice {
  std::vector<DriverRequest> built;  // one per factory call (plan pointer cleared)
  int connects = 0;
  int reads = 0;
  std::vector<std::vector<driver::ReadPoint>> read_calls;
  std::vector<std::vector<driver::WritePoint>> write_calls;
  std::optional<DaemonError> connect_error;  // every connect fails with it while set
  std::chrono::milliseconds connect_delay{0};  // a handshake that takes this long
  std::optional<DaemonError> read_error;     // the next read fails with it, then clears
  // A reply that takes this long; a read cut short fails as a network error, as a real driver's does.
  std::chrono::milliseconds read_delay{0};
  std::optional<DaemonError> write_error;    // the next write fails with it, then clears
  // What read_error and write_error speak for, as the driver's table would tell.
  driver::Fault error_fault = driver::Fault::transport;
  // Bytes answered per point; default: the register number, big-endian.
  std::function<std::vector<std::uint8_t>(const driver::ReadPoint&)> answer;
  std::optional<std::size_t> truncate_results;  // answer only this many points
  // The type reported with every answer, as EtherNet/IP and OPC UA drivers report one.
  std::optional<codec::DataType> answer_type;
  // The device's own answer for a point it serves no value, with its code (none: it serves one),
  // and whether it marks a value uncertain.
  std::function<std::optional<std::pair<std::string, std::uint32_t>>(const driver::ReadPoint&)> refusal;
  std::function<bool(const driver::ReadPoint&)> uncertain;
  // What the driver refuses before any traffic: a read or write naming such a point fails whole
  // with the refusal, as real drivers do; the binding offers the same checks to the handler.
  std::function<Result<void>(const driver::ReadPoint&)> refuse_read;
  std::function<Result<void>(const driver::WritePoint&)> refuse_write;
  // What the driver finds out of a write only the device tells (a controller's type), asked before
  // a batch's first write; the points it was asked of.
  std::function<Result<void>(const driver::WritePoint&)> precheck;
  std::vector<driver::WritePoint> prechecked;
  int live_drivers = 0;
  // The drivers built so far, up to this many, hold a connection the device ended (it restarted).
  std::size_t ended_up_to = 0;
};

class FakeDriver final : public driver::DeviceDriver {
public:
  explicit FakeDriver(std::shared_ptr<FakeDevice> device)
      : device_(std::move(device)), ordinal_(device_->built.size()) {
    ++device_->live_drivers;
  }
  ~FakeDriver() override { --device_->live_drivers; }

  asio::awaitable<Result<void>> connect() override {
    ++device_->connects;
    if (device_->connect_delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(device_->connect_delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (device_->connect_error) co_return std::unexpected(*device_->connect_error);
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::vector<driver::ReadResult>>> read(
      std::vector<driver::ReadPoint> points) override {
    if (device_->refuse_read) {
      for (const auto& p : points) {
        if (auto ok = device_->refuse_read(p); !ok) co_return std::unexpected(ok.error());
      }
    }
    ++device_->reads;
    device_->read_calls.push_back(points);
    if (auto e = std::exchange(device_->read_error, std::nullopt)) {
      co_return std::unexpected(answered(device_->error_fault, *e));
    }
    if (device_->read_delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(device_->read_delay);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(DaemonError::network("fake read cut short"));
    }
    std::vector<driver::ReadResult> out;
    for (const auto& p : points) {
      if (device_->truncate_results && out.size() == *device_->truncate_results) break;
      std::vector<std::uint8_t> bytes =
          device_->answer ? device_->answer(p)
                          : std::vector<std::uint8_t>{static_cast<std::uint8_t>(p.address.start >> 8),
                                                      static_cast<std::uint8_t>(p.address.start & 0xFF)};
      driver::ReadResult& r = out.emplace_back(driver::ReadResult{std::move(bytes), p.address, device_->answer_type});
      if (auto refused = device_->refusal ? device_->refusal(p) : std::nullopt) {
        r.refusal = refused->first;
        r.refusal_code = refused->second;
        r.data.clear();
      }
      r.uncertain = device_->uncertain && device_->uncertain(p);
    }
    co_return out;
  }

  asio::awaitable<Result<void>> write(std::vector<driver::WritePoint> points) override {
    if (device_->refuse_write) {
      for (const auto& p : points) {
        if (auto ok = device_->refuse_write(p); !ok) co_return std::unexpected(ok.error());
      }
    }
    device_->write_calls.push_back(points);
    if (auto e = std::exchange(device_->write_error, std::nullopt)) {
      co_return std::unexpected(answered(device_->error_fault, *e));
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> precheck_write(const driver::WritePoint& point) override {
    device_->prechecked.push_back(point);
    co_return device_->precheck ? device_->precheck(point) : Result<void>{};
  }

  asio::awaitable<Result<void>> disconnect() override { co_return Result<void>{}; }
  bool connection_ended() override { return ordinal_ <= device_->ended_up_to; }

private:
  std::shared_ptr<FakeDevice> device_;
  std::size_t ordinal_;  // 1 for the first driver built
};

// Driver bindings that build FakeDrivers for the given protocol words.
inline std::shared_ptr<const DriverFactories> fake_factories(std::shared_ptr<FakeDevice> device,
                                                             std::vector<std::string> words) {
  auto factories = std::make_shared<DriverFactories>();
  for (const auto& w : words) {
    DriverBinding binding;
    binding.create = [device](const DriverRequest& request) -> Result<driver::DriverBox> {
      DriverRequest copy = request;
      copy.plan = nullptr;
      device->built.push_back(std::move(copy));
      return std::make_unique<FakeDriver>(device);
    };
    binding.check_read = [device](const driver::ReadPoint& p, const DecodeSpec&) -> Result<void> {
      return device->refuse_read ? device->refuse_read(p) : Result<void>{};
    };
    binding.check_write = [device](const driver::WritePoint& p) -> Result<void> {
      return device->refuse_write ? device->refuse_write(p) : Result<void>{};
    };
    factories->add(w, std::move(binding));
  }
  return factories;
}

// Big-endian unsigned 16-bit; anything but two bytes is refused.
inline Result<double> be16_decoder(const DecodeSpec&, std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 2) {
    return fail(ErrorKind::ProtocolError, fmt::format("decode Uint16: need 2 bytes, got {}", bytes.size()));
  }
  return static_cast<double>(bytes[0] * 256 + bytes[1]);
}

inline config::PointConfig point(std::string device, std::string id, std::string protocol = "modbus-tcp") {
  config::PointConfig p;
  p.device_id = std::move(device);
  p.point_id = std::move(id);
  p.protocol = std::move(protocol);
  p.address = p.point_id;
  return p;
}

inline config::PointConfig sim_point(std::string device, std::string id, double fixed_value) {
  config::PointConfig p = point(std::move(device), std::move(id));
  p.sim_enabled = true;
  p.sim_mode = "fixed";
  p.sim_min = fixed_value;
  p.sim_max = fixed_value + 10;
  return p;
}

inline config::DeviceConfig device(std::string id, std::string endpoint,
                                   std::optional<std::map<std::string, std::string>> custom = std::nullopt) {
  config::DeviceConfig d;
  d.device_id = std::move(id);
  d.endpoint = std::move(endpoint);
  d.custom = std::move(custom);
  return d;
}

// Lists are built outside any coroutine: g++ 12 cannot keep a braced list alive across a co_await
// ("array used as initializer").
template <typename... Ids>
std::vector<std::string> id_list(Ids... ids) {
  return std::vector<std::string>{std::string(ids)...};
}

// A coroutine of its own that owns the group and the list until the poll has completed.
inline asio::awaitable<Result<std::vector<Sample>>> poll_owned(SouthboundHandler& h, std::string group,
                                                               std::vector<std::string> ids) {
  co_return co_await h.poll_group(group, ids);
}

template <typename... Ids>
asio::awaitable<Result<std::vector<Sample>>> poll(SouthboundHandler& h, std::string group, Ids... ids) {
  return poll_owned(h, std::move(group), id_list(ids...));
}

template <typename... Points>
asio::awaitable<Result<std::vector<PointWriteResult>>> write_points(SouthboundHandler& h,
                                                                   std::string device_id,
                                                                   Points... points) {
  return h.write(std::move(device_id), std::vector<driver::WritePoint>{std::move(points)...});
}

inline std::vector<std::string> ids_of(const std::vector<Sample>& samples) {
  std::vector<std::string> out;
  for (const auto& s : samples) out.push_back(s.source);
  return out;
}

// A subscriber that starts no task of its own: the test decides its state and queue.
struct FakeSubscribers {
  struct Channel final : MqttSourceChannel {
    std::vector<MqttSourceSample> queued;
    bool is_connected = false;
    std::vector<MqttSourceSample> drain() override { return std::exchange(queued, {}); }
    bool connected() const override { return is_connected; }
  };
  int started = 0;
  std::shared_ptr<Channel> last;
  std::optional<MqttInDevicePlan> last_plan;
  std::size_t last_capacity = 0;
  std::optional<ReconnectBackoff> last_backoff;
  const MqttSourceChannel* last_earlier = nullptr;
  // The task of the next start: runs until aborted unless `finished_task` is set.
  bool finished_task = false;

  MqttSubscriberLauncher launcher() {
    return [this](const asio::any_io_executor& ex, const std::string&, const MqttInDevicePlan& plan,
                  std::size_t capacity, ReconnectBackoff backoff, const MqttSourceChannel* earlier) {
      ++started;
      last_earlier = earlier;
      last = std::make_shared<Channel>();
      last_plan = plan;
      last_capacity = capacity;
      last_backoff = backoff;
      async::TaskHandle task;
      if (finished_task) {
        task = async::spawn(ex, []() -> asio::awaitable<void> { co_return; }());
      } else {
        task = async::spawn(ex, []() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          t.expires_after(std::chrono::hours(1));
          co_await t.async_wait(asio::use_awaitable);
        }(), async::OnDrop::abort);
      }
      return MqttSubscriberStart{last, std::move(task)};
    };
  }
};

}  // namespace brenvo::southbound::test
