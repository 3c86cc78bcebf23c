// The point pipeline: maps each sample of a poll to its configured point, records its value under
// every name a formula may use, and carries the formula engine of the derived points.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/codec/data_point.hpp"
#include "daemon/common/error.hpp"
#include "daemon/config/model.hpp"
#include "daemon/formula/engine.hpp"
#include "daemon/scheduler/poll_handler.hpp"

namespace brenvo::dataplane {

// One configured point as the table maps it. The texts are views into the table's own store
// (the source and, inside it, the device and point ids; then the few texts a point has beside
// them), so a point costs a few words where six strings took 216 bytes.
struct PointMapping {
  std::string_view source_id;  // device_id + "/" + point_id
  std::string_view point_id;
  std::string_view device_id;
  std::string_view target_key;
  std::string_view name;
  std::string_view unit;
  double scale = 1.0;
  double offset = 0.0;
  double deadband = 0.0;
};

// Derived point ("{device}/{point}") -> its device, point id, unit and display name.
struct DerivedInfo {
  std::string device_id;
  std::string point_id;
  std::string unit;
  std::string name;
  std::string target_key;  // the point's name in payloads; empty: its point id
  // A read point that carries a formula: its value is computed from the device's reading of it,
  // so it has a value only in a cycle that brought that reading.
  bool from_reading = false;
};
using DerivedPoints = formula::TextMap<DerivedInfo>;
// Device id -> the point ids whose push is disabled.
using PushDisabled = formula::TextMap<std::set<std::string, std::less<>>>;

struct Unchanged {};
struct Rejected {
  DaemonError error;
};
using IngestOutcome = std::variant<codec::MappedSample, Unchanged, Rejected>;

// Mappings by source. The texts of a MappedSample it returns belong to the table; moving the
// table keeps them where they are.
class PointTable {
public:
  // The texts of `mappings` are copied into the table; their source_id is ignored and made
  // "{device_id}/{point_id}". `previous`: a table this one replaces, whose index of the sources is
  // taken over when it holds the same device and point ids in the same order.
  static Result<PointTable> build(std::span<const PointMapping> mappings, const PointTable* previous = nullptr);
  IngestOutcome lookup_source(const scheduler::Sample& sample, std::int64_t cycle_ts_ns);
  // Index of the mapping of a source, or none.
  std::optional<std::uint32_t> find(std::string_view source) const;
  const PointMapping& mapping(std::uint32_t index) const { return mappings_[index]; }
  std::size_t size() const { return mappings_.size(); }
  IngestOutcome lookup_index(std::uint32_t index, const scheduler::Sample& sample, std::int64_t cycle_ts_ns);

private:
  struct Last {
    double value = 0.0;
    std::uint32_t quality = 0;
    bool set = false;
  };
  std::unique_ptr<char[]> texts_;  // every mapping's texts, end to end
  std::vector<PointMapping> mappings_;
  // (hash of the source, mapping), sorted by hash and then by source: two words a point where a
  // hash map took a node each, and a build that compares hashes where it compared texts.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> sources_;
  std::vector<std::uint32_t> last_of_;  // mapping -> slot in last_; one slot per point id
  std::vector<Last> last_;
};

// The formula quality a sample quality code is recorded with: 0→1, 1→0, 2→1, 3→4, 4 and 5→0.
std::uint8_t formula_quality(std::uint32_t sample_quality);

// The sample carries a value the device gave: not the BAD mark of a point it could not read (refused,
// not decodable, a Bad status, an unreadable payload), nor a number its data point could not carry
// (a float register holding NaN or an infinity, which goes out BAD all the same). UNCERTAIN is a
// reading: the device gave the value, only flagged it.
bool is_reading(const scheduler::Sample& sample);

// The points ("{device}/{point}") of `after` not configured alike in `before` (new ones included),
// or on a device not read alike (protocol, endpoint and protocol settings): what was known of
// them no longer holds, while it does of every other point of `after`. A change touches a few
// points of a plant: those are compared where the two lists differ, the rest by their places.
using PointKeys = std::set<std::string, std::less<>>;
PointKeys changed_points(const config::GatewayConfig& before, const config::GatewayConfig& after);

class PointPipeline {
public:
  struct Built;
  // Never fails: a table that cannot be built gives a failed pipeline, an engine that cannot be
  // built a pipeline without one (both logged at ERROR).
  // `Points`: a configuration's points (config::SharedList) or a std::vector of them. `previous`:
  // the pipeline this one is to replace, for what of it serves the new one as it is (its table's
  // index of the sources, when the points' ids are the same); it is only read.
  template <class Points>
  static Built build(const Points& points, const PointPipeline* previous = nullptr);

  bool failed() const { return failed_; }
  formula::FormulaEngine* formula() { return formula_ ? &*formula_ : nullptr; }
  const formula::FormulaInputs& inputs() const { return inputs_; }
  IngestOutcome ingest_sample(const scheduler::Sample& sample, std::int64_t cycle_ts_ns);

  // Takes over what the pipeline this one replaces knows of its points but the `changed` ones:
  // their latest values as formulas read them, and the formula engine's state of them
  // (carry_state). Called before the first cycle, with the previous pipeline's cycles held off.
  void carry_from(PointPipeline& previous, const PointKeys& changed);
  // The devices of its points, when it has a formula engine (none otherwise).
  template <class F>
  void for_each_device(F&& f) const {
    for (const auto& [id, device] : devices_) f(std::string_view(id));
  }

  // What formulas read of a device's points starts as pending (unless carried over): until the
  // device has had its first poll, a formula reading them waits rather than report a BAD its
  // inputs may not deserve.
  // The device answered a poll: those of its points the poll did not bring have no value. Not so
  // for a device that publishes its values (an MQTT source): its poll drains what was published,
  // and a point not published since the start is not known yet rather than gone.
  void device_answered(std::string_view device_id);
  // Its poll failed: its latest values keep their value but no longer stand as GOOD, those never
  // read have no value, and so do the outputs of its points computed from its readings.
  void device_failed(std::string_view device_id);
  // It is not polled (disabled): as a failed poll, and so it stays. A poll that was under way when
  // it was disabled may still answer, after which it would otherwise stand as fresh for ever.
  void device_disabled(std::string_view device_id);
  // Its poll was cut short: its latest values no longer stand as GOOD (the rest follows once the
  // cut is known to be a failure of the device, not the end of the polling task).
  void mark_device_bad(std::string_view device_id);
  // A poll answered by a device that publishes its values: the first after a build may be the one
  // that only starts its subscriber, so the second settles what is still pending.
  static constexpr std::uint8_t kPublisherPollsToSettle = 2;

private:
  // Per device, its points' inputs: the mappings [first, last) of each run of its points.
  struct DeviceInputs {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    bool answered = false;   // its pending inputs were settled
    bool publishes = false;  // an MQTT source
    bool disabled = false;
    std::uint8_t polls = 0;  // answered polls of a publisher, up to kPublisherPollsToSettle
  };
  DeviceInputs* device_inputs(std::string_view device_id);
  template <class F>
  void for_each_input(const DeviceInputs& device, F&& f) {
    for (const auto& [first, last] : device.runs) {
      for (std::uint32_t i = first; i < last; ++i) f(*input_slots_[i]);
    }
  }
  void settle(DeviceInputs& device);
  // The value as a point that failed its read leaves it: the last one known, no longer GOOD; none
  // when none is known. Its time stays, so the histories formulas read skip the failed read.
  static void lower(formula::FormulaValue& value);

  bool failed_ = false;
  std::optional<formula::FormulaEngine> formula_;
  PointTable table_;
  // The latest value of each point some formula reads, under its "{device}/{point}", the one name
  // formulas read it by (their references are resolved to it when the engine is built); pending
  // until known. A plant's points are many and the names its formulas read few.
  formula::FormulaInputs inputs_;
  // The latest value of every other point, by mapping: a later configuration may give it a formula
  // that reads it, which then starts from what is known of it, as from a point read all along.
  std::vector<formula::FormulaValue> unread_;
  // Per mapping, where its value is: in inputs_ (entries are never removed, so slots stay valid)
  // or in unread_.
  std::vector<formula::FormulaValue*> input_slots_;
  formula::TextMap<DeviceInputs> devices_;
  std::uint32_t next_ = 0;  // the mapping a device's next sample most likely has
};

struct PointPipeline::Built {
  PointPipeline pipeline;
  DerivedPoints derived_points;
  PushDisabled push_disabled;
  // Sources ("{device}/{point}") of the formula points that are not simulated: their samples wait
  // for the formula stage.
  std::set<std::string, std::less<>> held_aside;
};

}  // namespace brenvo::dataplane
