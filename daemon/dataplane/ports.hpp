// What the data plane needs of its neighbours, as small interfaces the start-up binds: the
// history store, the north runtime's outlets and the control plane's data triggers. Tests bind
// fakes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/codec/payload.hpp"
#include "daemon/common/error.hpp"
#include "daemon/telemetry_store/types.hpp"

namespace brenvo::dataplane {

// The answer to a batch handed to the history: called once, on whatever thread the writer runs
// on, and never blocks.
using HistoryDone = std::function<void(Result<telemetry_store::WriteOutcome>)>;

// The telemetry history. max_seq blocks until the store's writer answers (the data plane makes
// it on the blocking pool, once); submit hands a cycle's rows over and returns at once, so that
// no cycle waits for the disk.
class HistoryPort {
public:
  virtual ~HistoryPort() = default;
  virtual Result<std::int64_t> max_seq() = 0;
  virtual void submit(std::vector<telemetry_store::TelemetryRow> rows, HistoryDone done) = 0;
};

// What became of one submitted batch.
struct SubmitOutcome {
  enum class Kind { admitted, spilled, handed_back };
  Kind kind = Kind::admitted;
  std::uint64_t count = 0;  // spilled: batches moved to the offline queue; handed back: batches returned
};

// The running outlets. submit only queues (it never waits on the broker); the batches it does not
// take (handed back, or an outlet no longer running) are counted and told by the port itself.
class NorthPort {
public:
  virtual ~NorthPort() = default;
  virtual std::vector<std::string> outlet_names() const = 0;
  virtual Result<SubmitOutcome> submit(std::string_view outlet, std::uint64_t batch_seq, codec::Payload payload) = 0;
};

// One stored data trigger that is due.
struct DueTrigger {
  std::string id;
  std::string name;
  std::string device_id;
  std::string point_id;  // the point the command names (for write_value, the one its address names)
  std::string op;
  std::string address;
  std::string value;  // JSON text
};

struct TriggerCommand {
  std::string device_id;
  std::string point_id;
  std::string address;
  std::string op;
  nlohmann::json value;
};

struct TriggerRequest {
  std::vector<TriggerCommand> commands;
  std::string idempotency_key;
  std::string reason;
  std::string trigger_id;  // the trigger that fired
  std::int64_t fired_at_ns = 0;  // when it fired: a firing's outcome never replaces a later one's
};

// Which step of a trigger's issue failed.
struct TriggerFailure {
  enum class Step { parse, issue };
  Step step = Step::parse;
  DaemonError error;
  // The trigger's last firing failed the same way and was told: not logged again, as a trigger
  // without cooldown fails at every reading.
  bool told = false;
};

// The control plane as data triggers reach it.
class ControlPort {
public:
  virtual ~ControlPort() = default;
  // The enabled triggers of the point whose cooldown has passed, each marked fired at now_ns.
  virtual std::vector<DueTrigger> due_triggers(std::string_view device_id, std::string_view point_id,
                                               std::int64_t now_ns) = 0;
  // Validates the request and issues it under `actor`.
  virtual boost::asio::awaitable<std::expected<void, TriggerFailure>> issue(TriggerRequest request,
                                                                            std::string actor) = 0;
};

}  // namespace brenvo::dataplane
