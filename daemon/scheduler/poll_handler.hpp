// What the scheduler polls: the poll-handler interface that the southbound object and the data
// plane implement, and the raw reading a group poll returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/error.hpp"

namespace brenvo::config {
struct GatewayConfig;
}

namespace brenvo::scheduler {

// One raw reading returned by a group poll.
struct Sample {
  std::optional<std::uint64_t> timestamp_ns;  // the southbound leaves it empty
  std::string source;                         // point id, or an MQTT source's own source text
  double value = 0;
  std::uint32_t quality = 0;  // 1 GOOD, 3 BAD, ...
  // The source handed over again a reading it had already given (a broker's retained message,
  // sent anew when the device subscribes again): it shows the value, but no new reading arrived.
  bool repeated = false;
  bool operator==(const Sample&) const = default;
};

// What a caller that polls one group again and again (a group task) keeps across its polls: the
// buffer the samples go into, and the resolving handler's note of what the group stood for at its
// last poll, so that a poll while the handler's configuration stands neither allocates nor looks
// the group up. Used by one poll at a time, always for the same group and point list.
struct GroupBuffer {
  std::vector<Sample> samples;
  // Read and written only by the handler that resolves groups (the innermost one); handlers in
  // front of it pass the buffer on. A note whose owner is another handler, or whose generation is
  // not the owner's current one, is stale: the owner looks the group up again and replaces it.
  struct Note {
    const void* owner = nullptr;
    std::uint64_t generation = 0;
    std::shared_ptr<const void> state;
  } note;
};

// What a reload knows of the change it carries.
struct ReloadScope {
  // None: every device counts as changed. Else the devices whose record or points may differ from
  // the configuration the handler took last (config::DeviceIds); every other device's are as they
  // were there, so what the handler holds for it stands. Alive until the reload has completed.
  const std::set<std::string, std::less<>>* devices = nullptr;
};

// Shared (std::shared_ptr) by the scheduler, its tasks, the reload task and the shared daemon
// state, so implementations must be safe to call from several tasks at once.
class DevicePollHandler {
public:
  virtual ~DevicePollHandler() = default;

  // Polls one group (device). The caller keeps `group` and `point_ids` alive until the returned
  // awaitable has completed (a group task owns its group for its whole life), so that a poll
  // copies nothing it is handed; awaiting the call in the same expression does that.
  virtual boost::asio::awaitable<Result<std::vector<Sample>>> poll_group(
      std::string_view group, std::span<const std::string> point_ids) = 0;

  // As poll_group, into `buffer.samples`: cleared first and filled, its capacity kept, so that a
  // caller polling the same group again (a group task) reuses one buffer. On failure its content
  // is unspecified. Same lifetime rules as poll_group, `buffer` included. The default moves
  // poll_group's result in.
  virtual boost::asio::awaitable<Result<void>> poll_group_into(std::string_view group,
                                                               std::span<const std::string> point_ids,
                                                               GroupBuffer& buffer);

  // A poll of the group was given up at its time limit (the poll itself was cancelled and has
  // unwound): for the device, a failed poll. Called on the polling task; must not block.
  virtual void on_poll_timeout(std::string_view group, const DaemonError& error);

  // A tick of a disabled group, in place of its poll: nothing is read, and for the data plane the
  // device's values are no fresher than after a failed poll. Same lifetime rules as poll_group.
  virtual boost::asio::awaitable<void> on_disabled_tick(std::string_view group);

  // A new configuration took effect. It stays alive until the returned awaitable has completed,
  // as do the devices `scope` names.
  virtual boost::asio::awaitable<void> on_reload(const config::GatewayConfig& config, ReloadScope scope);
  // The same, every device counted as changed.
  boost::asio::awaitable<void> on_reload(const config::GatewayConfig& config);

  // Drops cached connection state of one device so that its next poll reconnects.
  virtual boost::asio::awaitable<void> evict_device_cache(std::string device_id);

  // Devices for which the handler holds cached connection state.
  virtual std::vector<std::string> cached_device_ids() const;
  // Whether the device answered the last poll on the connection held for it (if only to say it is
  // busy): such a connection is kept by the reconnect sweep. False by default.
  virtual bool device_answers(const std::string& device_id) const;
};

}  // namespace brenvo::scheduler
