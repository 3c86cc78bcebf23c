// Point table, point pipeline build and sample ingest.
#include "daemon/dataplane/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/formula/defs.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::dataplane {

namespace {

constexpr std::string_view kPipelineTarget = "daemon::dataplane";

std::string_view local_name(std::string_view source) {
  const auto slash = source.rfind('/');
  return slash == std::string_view::npos ? source : source.substr(slash + 1);
}

bool is_derived(const config::PointConfig& p) {
  return p.point_type == "derived" || (p.formula && !text::is_blank(*p.formula));
}

std::string_view optional_text(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view{};
}

void add_unique(std::vector<std::string>& names, std::string name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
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

// ---- PointTable ----------------------------------------------------------------------------

Result<PointTable> PointTable::build(std::span<const PointMapping> mappings) {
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
  t.last_of_.reserve(mappings.size());
  t.sources_.reserve(mappings.size());
  // Build-time only: the first duplicate in configuration order is the one reported.
  std::unordered_set<std::string_view> seen;
  seen.reserve(mappings.size());
  formula::TextMap<std::uint32_t> last_slot;
  for (const auto& in : mappings) {
    for (auto [field, value] : {std::pair<std::string_view, std::string_view>{"point_id", in.point_id},
                                {"device_id", in.device_id}}) {
      if (value.empty()) return std::unexpected(DaemonError::config(fmt::format("point config: {} must not be empty", field)));
    }
    if (!std::isfinite(in.scale)) {
      return std::unexpected(DaemonError::config(
          fmt::format("point config {}: scale must be finite, got {}", in.point_id, text::format_f64_plain(in.scale))));
    }
    if (!std::isfinite(in.offset)) {
      return std::unexpected(DaemonError::config(
          fmt::format("point config {}: offset must be finite, got {}", in.point_id, text::format_f64_plain(in.offset))));
    }
    if (!std::isfinite(in.deadband) || in.deadband < 0.0) {
      return std::unexpected(DaemonError::config(fmt::format("point config {}: deadband must be finite and >= 0, got {}",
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
    const auto index = static_cast<std::uint32_t>(t.mappings_.size());
    if (!seen.insert(m.source_id).second) {
      return std::unexpected(DaemonError::config(fmt::format(
          "duplicate source_id {} in point configs (one source maps to one point)", text::quote(m.source_id))));
    }
    t.sources_.emplace_back(m.source_id, index);
    // Deadband memory is kept per point id, so two devices sharing a point id share it.
    auto [slot, fresh] = last_slot.try_emplace(std::string(m.point_id), static_cast<std::uint32_t>(t.last_.size()));
    if (fresh) t.last_.emplace_back();
    t.last_of_.push_back(slot->second);
    t.mappings_.push_back(m);
  }
  std::sort(t.sources_.begin(), t.sources_.end());
  return t;
}

std::optional<std::uint32_t> PointTable::find(std::string_view source) const {
  const auto it = std::lower_bound(sources_.begin(), sources_.end(), source,
                                   [](const auto& entry, std::string_view key) { return entry.first < key; });
  if (it == sources_.end() || it->first != source) return std::nullopt;
  return it->second;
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

PointPipeline::Built PointPipeline::build(std::span<const config::PointConfig> points) {
  Built b;
  std::vector<PointMapping> mappings;
  mappings.reserve(points.size());
  for (const auto& p : points) {
    if (!p.push_enabled) b.push_disabled[p.device_id].insert(p.point_id);
    if (is_derived(p)) {
      b.derived_points.insert_or_assign(
          p.point_id, DerivedInfo{p.device_id, p.unit.value_or(""), p.name.value_or(""), p.point_type != "derived"});
      if (!p.sim_enabled) b.held_aside.insert(p.device_id + "/" + p.point_id);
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
  if (!defs.empty()) {
    auto engine = formula::FormulaEngine::build(std::move(defs), formula::FormulaLimits{});
    if (engine) {
      b.pipeline.formula_.emplace(std::move(*engine));
    } else {
      BRENVO_LOG_ERROR(kPipelineTarget)
          .field("error", engine.error().to_string())
          .msg("dataplane: formula engine build failed; derived points stay disabled (fix [[points]] formulas to recover)");
    }
  }

  auto table = PointTable::build(mappings);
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

  // The names a formula can read a mapped sample by, in one list per mapping: its local name,
  // "pt_" + local name, point id, target key, name, and the device-qualified "{device}/{point}".
  if (b.pipeline.formula_) {
    b.pipeline.input_names_.resize(b.pipeline.table_.size());
    for (std::uint32_t i = 0; i < b.pipeline.table_.size(); ++i) {
      const PointMapping& m = b.pipeline.table_.mapping(i);
      auto& names = b.pipeline.input_names_[i].names;
      const std::string_view local = local_name(m.source_id);
      add_unique(names, std::string(local));
      add_unique(names, "pt_" + std::string(local));
      add_unique(names, std::string(m.point_id));
      if (!m.target_key.empty()) add_unique(names, std::string(m.target_key));
      if (!m.name.empty()) add_unique(names, std::string(m.name));
      add_unique(names, std::string(m.source_id));
      b.pipeline.input_names_[i].slots.assign(names.size(), nullptr);
    }
    // A formula that reads a name no point records never gets a value and stays BAD: said once
    // per rebuild, so the operator learns why.
    std::unordered_set<std::string_view> known;
    for (const auto& in : b.pipeline.input_names_) known.insert(in.names.begin(), in.names.end());
    for (const auto& [id, refs] : b.pipeline.formula_->deps()) {
      for (const auto& ref : refs) {
        if (known.contains(ref) || b.pipeline.formula_->defs().contains(ref)) continue;
        BRENVO_LOG_WARN(kPipelineTarget)
            .field("point_id", id)
            .field("reference", ref)
            .msg("dataplane: formula reads a name no configured point records; the point stays BAD until the "
                 "configuration changes");
      }
    }
  }
  return b;
}

void PointPipeline::record(std::string_view name, const formula::FormulaValue& value) {
  auto it = inputs_.find(name);
  if (it == inputs_.end()) {
    inputs_.emplace(std::string(name), value);
  } else {
    it->second = value;
  }
}

void PointPipeline::record_slot(formula::FormulaValue*& slot, const std::string& name,
                                const formula::FormulaValue& value) {
  if (slot == nullptr) slot = &inputs_.try_emplace(name).first->second;
  *slot = value;
}

void PointPipeline::mark_device_bad(std::string_view device_id) {
  // Only the device-qualified name: the shorter names may be shared with another device's points,
  // whose latest values did not fail.
  for (std::uint32_t i = 0; i < input_names_.size(); ++i) {
    const PointMapping& m = table_.mapping(i);
    if (m.device_id != device_id) continue;
    const InputNames& in = input_names_[i];
    for (std::size_t n = 0; n < in.names.size(); ++n) {
      if (in.slots[n] != nullptr && in.names[n] == m.source_id) in.slots[n]->quality = formula::kQualityBad;
    }
  }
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
  // The inputs are read by the formula pass only; without an engine nobody reads them.
  if (formula_) {
    if (index) {
      const PointMapping& m = table_.mapping(*index);
      const auto value =
          formula::FormulaValue::number(sample.value * m.scale + m.offset, formula_quality(sample.quality), cycle_ts_ns);
      InputNames& in = input_names_[*index];
      for (std::size_t i = 0; i < in.names.size(); ++i) record_slot(in.slots[i], in.names[i], value);
    } else {
      const auto value = formula::FormulaValue::number(sample.value, formula_quality(sample.quality), cycle_ts_ns);
      const std::string_view local = local_name(sample.source);
      record(local, value);
      record("pt_" + std::string(local), value);
      if (local.size() != sample.source.size()) record(sample.source, value);
    }
  }
  if (!index) return table_.lookup_source(sample, cycle_ts_ns);
  return table_.lookup_index(*index, sample, cycle_ts_ns);
}

}  // namespace brenvo::dataplane
