// Point table, point pipeline build and sample ingest.
#include "daemon/dataplane/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/formula/defs.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/southbound/plan.hpp"

namespace brenvo::dataplane {

namespace {

constexpr std::string_view kPipelineTarget = "daemon::dataplane";

bool is_derived(const config::PointConfig& p) {
  return p.point_type == "derived" || (p.formula && !text::is_blank(*p.formula));
}

std::string_view optional_text(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view{};
}

// The engine of the formula points. Points on a dependency cycle (a stored configuration may hold
// one) are left out, each cycle said once, so that the other formula points keep working.
std::optional<formula::FormulaEngine> build_engine(std::vector<formula::FormulaDef> defs) {
  for (;;) {
    auto engine = formula::FormulaEngine::build(defs, formula::FormulaLimits{});
    if (engine) return std::move(*engine);
    if (engine.error().kind() != formula::FormulaError::Kind::DependencyCycle) {
      BRENVO_LOG_ERROR(kPipelineTarget)
          .field("error", engine.error().to_string())
          .msg("dataplane: formula engine build failed; derived points stay disabled (fix [[points]] formulas to recover)");
      return std::nullopt;
    }
    BRENVO_LOG_ERROR(kPipelineTarget)
        .field("error", engine.error().to_string())
        .msg("dataplane: formula points on a dependency cycle left out; the other formula points are computed");
    const auto& cycle = engine.error().cycle();
    std::erase_if(defs, [&](const formula::FormulaDef& d) {
      return std::find(cycle.begin(), cycle.end(), d.point_id) != cycle.end();
    });
  }
}

void warn_reference_problems(const std::vector<formula::ReferenceProblem>& problems) {
  for (const auto& problem : problems) {
    if (problem.candidates.empty()) {
      BRENVO_LOG_WARN(kPipelineTarget)
          .field("device_id", problem.device_id)
          .field("point_id", problem.point_id)
          .field("reference", problem.written)
          .msg("dataplane: formula reads a name no configured point records; the point stays BAD until the "
               "configuration changes");
      continue;
    }
    std::string candidates;
    for (const auto& c : problem.candidates) {
      if (!candidates.empty()) candidates += ", ";
      candidates += c;
    }
    BRENVO_LOG_WARN(kPipelineTarget)
        .field("device_id", problem.device_id)
        .field("point_id", problem.point_id)
        .field("reference", problem.written)
        .field("candidates", candidates)
        .msg("dataplane: formula reference names a point several other devices have; the point stays BAD until "
             "the reference names one as [device/point]");
  }
}

}  // namespace

std::uint8_t formula_quality(std::uint32_t q) {
  switch (q) {
    case 0: return formula::kQualityUncertain;
    case 2: return formula::kQualityUncertain;
    case 3: return formula::kQualityBad;
    default: return formula::kQualityGood;
  }
}

bool is_reading(const scheduler::Sample& sample) {
  return std::isfinite(sample.value) && codec::data_point_quality(sample.quality) != 3;
}

// ---- PointTable ----------------------------------------------------------------------------

namespace {

// The first source in configuration order that an earlier mapping has too.
std::optional<std::string_view> first_duplicate(const std::vector<PointMapping>& mappings) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(mappings.size());
  for (const auto& m : mappings) {
    if (!seen.insert(m.source_id).second) return m.source_id;
  }
  return std::nullopt;
}

std::uint64_t source_hash(std::string_view source) { return std::hash<std::string_view>{}(source); }

DaemonError duplicate_source_error(std::string_view source) {
  return DaemonError::config(
      fmt::format("duplicate source_id {} in point configs (one source maps to one point)", text::quote(source)));
}

}  // namespace

Result<PointTable> PointTable::build(std::span<const PointMapping> mappings, const PointTable* previous) {
  PointTable t;
  std::size_t text_size = 0;
  for (const auto& m : mappings) {
    text_size += m.device_id.size() + 1 + m.point_id.size() + m.target_key.size() + m.name.size() + m.unit.size();
  }
  t.texts_ = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(text_size, 1));
  char* out = t.texts_.get();
  const auto keep = [&out](std::string_view text) {
    const std::string_view kept(out, text.size());
    out = std::copy(text.begin(), text.end(), out);
    return kept;
  };
  t.mappings_.reserve(mappings.size());
  // The first refusal in configuration order is the one reported. A duplicate source is looked
  // for once the sources are sorted, and in order only when there is one or another refusal.
  const auto refused = [&t](DaemonError error) -> Result<PointTable> {
    if (const auto duplicate = first_duplicate(t.mappings_)) return std::unexpected(duplicate_source_error(*duplicate));
    return std::unexpected(std::move(error));
  };
  // A change of a point's settings leaves every source where it was: the previous table's index
  // of the sources then serves this one as it is, which spares hashing and sorting them again.
  bool sources_alike = previous != nullptr && previous->size() == mappings.size();
  for (const auto& in : mappings) {
    for (auto [field, value] : {std::pair<std::string_view, std::string_view>{"point_id", in.point_id},
                                {"device_id", in.device_id}}) {
      if (value.empty()) return refused(DaemonError::config(fmt::format("point config: {} must not be empty", field)));
    }
    if (!std::isfinite(in.scale)) {
      return refused(DaemonError::config(
          fmt::format("point config {}: scale must be finite, got {}", in.point_id, text::format_f64_plain(in.scale))));
    }
    if (!std::isfinite(in.offset)) {
      return refused(DaemonError::config(
          fmt::format("point config {}: offset must be finite, got {}", in.point_id, text::format_f64_plain(in.offset))));
    }
    if (!std::isfinite(in.deadband) || in.deadband < 0.0) {
      return refused(DaemonError::config(fmt::format("point config {}: deadband must be finite and >= 0, got {}",
                                                     in.point_id, text::format_f64_plain(in.deadband))));
    }
    PointMapping m = in;
    m.device_id = keep(in.device_id);
    keep("/");
    m.point_id = keep(in.point_id);
    m.source_id = std::string_view(m.device_id.data(), m.device_id.size() + 1 + m.point_id.size());
    m.target_key = keep(in.target_key);
    m.name = keep(in.name);
    m.unit = keep(in.unit);
    // By both ids, not the joined source: a device id may hold a "/", and the deadband slots go by
    // the point id.
    if (sources_alike) {
      const PointMapping& was = previous->mappings_[t.mappings_.size()];
      sources_alike = was.device_id == m.device_id && was.point_id == m.point_id;
    }
    t.mappings_.push_back(m);
  }
  if (sources_alike) {
    // The same sources at the same places: the same index, and the same deadband slots (kept per
    // point id), which start empty as in any new table.
    t.sources_ = previous->sources_;
    t.last_of_ = previous->last_of_;
    t.last_.assign(previous->last_.size(), Last{});
    return t;
  }
  t.last_of_.reserve(mappings.size());
  t.sources_.reserve(mappings.size());
  std::unordered_map<std::string_view, std::uint32_t> last_slot;  // views into the table's texts
  for (std::uint32_t index = 0; index < t.mappings_.size(); ++index) {
    const PointMapping& m = t.mappings_[index];
    t.sources_.emplace_back(source_hash(m.source_id), index);
    // Deadband memory is kept per point id, so two devices sharing a point id share it.
    auto [slot, fresh] = last_slot.try_emplace(m.point_id, static_cast<std::uint32_t>(t.last_.size()));
    if (fresh) t.last_.emplace_back();
    t.last_of_.push_back(slot->second);
  }
  // Texts are compared only where two hashes are equal, which puts the same sources side by side.
  const auto source = [&t](const std::pair<std::uint64_t, std::uint32_t>& entry) {
    return t.mappings_[entry.second].source_id;
  };
  std::sort(t.sources_.begin(), t.sources_.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : source(a) < source(b);
  });
  const auto twice = std::adjacent_find(t.sources_.begin(), t.sources_.end(), [&](const auto& a, const auto& b) {
    return a.first == b.first && source(a) == source(b);
  });
  if (twice != t.sources_.end()) return std::unexpected(duplicate_source_error(*first_duplicate(t.mappings_)));
  return t;
}

std::optional<std::uint32_t> PointTable::find(std::string_view source) const {
  const std::uint64_t hash = source_hash(source);
  auto it = std::lower_bound(sources_.begin(), sources_.end(), hash,
                             [](const auto& entry, std::uint64_t key) { return entry.first < key; });
  for (; it != sources_.end() && it->first == hash; ++it) {
    if (mappings_[it->second].source_id == source) return it->second;
  }
  return std::nullopt;
}

IngestOutcome PointTable::lookup_index(std::uint32_t index, const scheduler::Sample& sample, std::int64_t cycle_ts_ns) {
  const PointMapping& m = mappings_[index];
  const double v = sample.value * m.scale + m.offset;
  Last& last = last_[last_of_[index]];
  if (last.set && m.deadband > std::fabs(v - last.value) && sample.quality == last.quality) return Unchanged{};
  last = Last{v, sample.quality, true};
  codec::MappedSample out;
  out.timestamp_ns = sample.timestamp_ns;
  out.device_id = m.device_id;
  out.point_id = m.point_id;
  out.name = m.name;
  out.target_key = m.target_key;
  out.unit = m.unit;
  out.value = v;
  out.cycle_ts_ns = cycle_ts_ns;
  out.quality = sample.quality;
  return out;
}

IngestOutcome PointTable::lookup_source(const scheduler::Sample& sample, std::int64_t cycle_ts_ns) {
  const auto index = find(sample.source);
  if (!index) {
    return Rejected{DaemonError::config(
        fmt::format("no point config for source {} (point table missing this source)", text::quote(sample.source)))};
  }
  return lookup_index(*index, sample, cycle_ts_ns);
}

// ---- PointPipeline -------------------------------------------------------------------------

PointKeys changed_points(const config::GatewayConfig& before, const config::GatewayConfig& after) {
  // The devices not read alike: their name, poll interval or group say nothing of their values,
  // and a disabled device's last values are kept (as BAD) like a silent one's.
  const auto devices = [](const config::GatewayConfig& c) {
    formula::TextMap<const config::DeviceConfig*> out;
    for (const auto& d : c.devices) out.emplace(d.device_id, &d);
    return out;
  };
  const auto devices_before = devices(before);
  const auto devices_after = devices(after);
  std::set<std::string_view, std::less<>> read_apart;
  for (const auto& [id, y] : devices_after) {
    const auto x = devices_before.find(id);
    if (x == devices_before.end() || x->second->protocol != y->protocol || x->second->endpoint != y->endpoint ||
        x->second->custom != y->custom) {
      read_apart.insert(id);
    }
  }
  for (const auto& [id, x] : devices_before) {
    if (!devices_after.contains(id)) read_apart.insert(id);
  }

  PointKeys out;
  if (!before.points.shares(after.points)) {
    // Alike at both ends, place by place; between them each point by its key.
    const auto differ = config::SharedList<config::PointConfig>::between(before.points, after.points);
    formula::TextMap<const config::PointConfig*> between;
    for (auto p = differ.first_a; p != differ.last_a; ++p) {
      between.emplace(formula::point_key(p->device_id, p->point_id), &*p);
    }
    for (auto p = differ.first_b; p != differ.last_b; ++p) {
      std::string key = formula::point_key(p->device_id, p->point_id);
      const auto found = between.find(key);
      if (found == between.end() || !(*found->second == *p)) out.insert(std::move(key));
    }
  }
  if (!read_apart.empty()) {
    for (const auto& p : after.points) {
      if (read_apart.contains(p.device_id)) out.insert(formula::point_key(p.device_id, p.point_id));
    }
  }
  return out;
}

template <class Points>
PointPipeline::Built PointPipeline::build(const Points& points, const PointPipeline* previous) {
  Built b;
  std::vector<PointMapping> mappings;
  mappings.reserve(points.size());
  for (const auto& p : points) {
    if (!p.push_enabled) b.push_disabled[p.device_id].insert(p.point_id);
    if (is_derived(p)) {
      b.derived_points.insert_or_assign(formula::point_key(p.device_id, p.point_id),
                                        DerivedInfo{p.device_id, p.point_id, p.unit.value_or(""), p.name.value_or(""),
                                                    p.target_key.value_or(""), p.point_type != "derived"});
      if (!p.sim_enabled) b.held_aside.insert(formula::point_key(p.device_id, p.point_id));
    }
    // Views into `points` for the call only: the table copies the texts.
    PointMapping m;
    m.point_id = p.point_id;
    m.device_id = p.device_id;
    m.target_key = optional_text(p.target_key);
    m.name = optional_text(p.name);
    m.unit = optional_text(p.unit);
    mappings.push_back(m);
  }

  auto defs = formula::defs_from_points(points);
  if (!defs.defs.empty()) {
    b.pipeline.formula_ = build_engine(std::move(defs.defs));
    // Said once per rebuild, so the operator learns why such a point stays BAD.
    if (b.pipeline.formula_) warn_reference_problems(defs.problems);
  }

  auto table = PointTable::build(mappings, previous != nullptr ? &previous->table_ : nullptr);
  if (!table) {
    BRENVO_LOG_ERROR(kPipelineTarget)
        .field("error", table.error())
        .msg("dataplane: [ERROR] point pipeline build failed; northbound forwarding stays disabled (capture and "
             "scheduling continue; fix [[points]] to recover)");
    b.pipeline.formula_.reset();
    b.pipeline.failed_ = true;
    return b;
  }
  b.pipeline.table_ = std::move(*table);
  // The inputs are read by the formula pass only; without an engine nobody reads them.
  if (b.pipeline.formula_) {
    PointPipeline& pl = b.pipeline;
    const auto n = static_cast<std::uint32_t>(pl.table_.size());
    pl.unread_.assign(n, formula::FormulaValue::pending());
    pl.input_slots_.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) pl.input_slots_[i] = &pl.unread_[i];
    // The names the engine reads: those of configured points are where it looks for them.
    for (const auto& [id, names] : pl.formula_->deps()) {
      for (const std::string& name : names) {
        const auto index = pl.table_.find(name);
        if (!index) continue;
        pl.input_slots_[*index] = &pl.inputs_.try_emplace(name, formula::FormulaValue::pending()).first->second;
      }
    }
    // A device's points mostly follow one another: one run each, and one lookup per run.
    DeviceInputs* device = nullptr;
    std::string_view device_id;
    // The table keeps the points' order: mapping i is points[i].
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::string_view id = pl.table_.mapping(i).device_id;
      if (device == nullptr || id != device_id) {
        auto it = pl.devices_.find(id);
        if (it == pl.devices_.end()) {
          // A device is driven by its first point's protocol, as the southbound side picks it.
          it = pl.devices_.try_emplace(std::string(id)).first;
          it->second.publishes = southbound::is_mqtt_protocol(points[i].protocol);
        }
        device = &it->second;
        device_id = id;
      }
      if (!device->runs.empty() && device->runs.back().second == i) {
        ++device->runs.back().second;
      } else {
        device->runs.emplace_back(i, i + 1);
      }
    }
  }
  return b;
}

PointPipeline::DeviceInputs* PointPipeline::device_inputs(std::string_view device_id) {
  const auto it = devices_.find(device_id);
  return it == devices_.end() ? nullptr : &it->second;
}

void PointPipeline::carry_from(PointPipeline& previous, const PointKeys& changed) {
  if (!formula_) return;
  if (!previous.input_slots_.empty()) {
    std::vector<bool> kept(table_.size(), true);
    for (const std::string& key : changed) {
      if (const auto i = table_.find(key)) kept[*i] = false;
    }
    // What formulas read of a formula point is its output, which the engine carries; the reading
    // it is computed from is read only in the cycle that brings it.
    for (const auto& [key, def] : formula_->defs()) {
      if (const auto i = table_.find(key)) kept[*i] = false;
    }
    // Both tables keep their points' order, and a change moves few: the point after the last one
    // found is looked at first.
    const PointTable& before = previous.table_;
    std::uint32_t next = 0;
    for (std::uint32_t i = 0; i < table_.size(); ++i) {
      const std::string_view source = table_.mapping(i).source_id;
      std::optional<std::uint32_t> was;
      if (next < before.size() && before.mapping(next).source_id == source) {
        was = next;
      } else {
        was = before.find(source);
      }
      if (!was) continue;
      next = *was + 1;
      if (kept[i]) *input_slots_[i] = *previous.input_slots_[*was];
    }
  }
  if (previous.formula_) {
    // A name formulas read that is no configured point is nothing known.
    formula_->carry_state(*previous.formula_, [&](std::string_view name) {
      return !changed.contains(name) && table_.find(name).has_value();
    });
  }
}

void PointPipeline::settle(DeviceInputs& device) {
  device.answered = true;
  for_each_input(device, [](formula::FormulaValue& v) {
    if (v.kind == formula::FormulaValue::Kind::Pending) v = formula::FormulaValue::missing(formula::kQualityBad, 0);
  });
}

void PointPipeline::lower(formula::FormulaValue& value) {
  if (value.kind == formula::FormulaValue::Kind::Number) {
    value.quality = formula::kQualityBad;
  } else {
    value = formula::FormulaValue::missing(formula::kQualityBad, value.ts_ns);
  }
}

void PointPipeline::device_answered(std::string_view device_id) {
  DeviceInputs* device = device_inputs(device_id);
  if (device == nullptr) return;
  if (device->disabled) {
    mark_device_bad(device_id);
    return;
  }
  if (device->answered) return;
  // A publisher's poll takes only what was published: one that finds nothing leaves a point not
  // published since the start unknown, until a poll that follows its subscriber's start.
  if (device->publishes && ++device->polls < kPublisherPollsToSettle) return;
  settle(*device);
}

void PointPipeline::device_disabled(std::string_view device_id) {
  if (DeviceInputs* device = device_inputs(device_id)) device->disabled = true;
  device_failed(device_id);
}

void PointPipeline::device_failed(std::string_view device_id) {
  if (DeviceInputs* device = device_inputs(device_id); device != nullptr && !device->answered) settle(*device);
  mark_device_bad(device_id);
  if (formula_) formula_->mark_own_samples_bad(device_id);
}

void PointPipeline::mark_device_bad(std::string_view device_id) {
  DeviceInputs* device = device_inputs(device_id);
  if (device == nullptr) return;
  for_each_input(*device, [](formula::FormulaValue& v) {
    if (v.kind != formula::FormulaValue::Kind::Pending) v.quality = formula::kQualityBad;
  });
}

IngestOutcome PointPipeline::ingest_sample(const scheduler::Sample& sample, std::int64_t cycle_ts_ns) {
  // A device reports its points in configuration order, which is the table's order: the mapping
  // after the last one found is checked first, so a cycle hashes its first source only (the hash
  // lookups of a large table were a tenth of the io thread's time).
  std::optional<std::uint32_t> index;
  if (next_ < table_.size() && table_.mapping(next_).source_id == sample.source) {
    index = next_;
  } else {
    index = table_.find(sample.source);
  }
  if (index) next_ = *index + 1;
  if (!index) return table_.lookup_source(sample, cycle_ts_ns);
  if (formula_) {
    const PointMapping& m = table_.mapping(*index);
    formula::FormulaValue& input = *input_slots_[*index];
    if (is_reading(sample)) {
      input = formula::FormulaValue::number(sample.value * m.scale + m.offset, formula_quality(sample.quality),
                                            cycle_ts_ns);
    } else {
      lower(input);
    }
  }
  return table_.lookup_index(*index, sample, cycle_ts_ns);
}

template PointPipeline::Built PointPipeline::build(const config::SharedList<config::PointConfig>&,
                                                   const PointPipeline*);
template PointPipeline::Built PointPipeline::build(const std::vector<config::PointConfig>&, const PointPipeline*);

}  // namespace brenvo::dataplane
