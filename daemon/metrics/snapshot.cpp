// The metrics document: built on request from the registry's state, never rotating the window.
#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "daemon/common/json/writer.hpp"
#include "daemon/common/saturating.hpp"
#include "daemon/metrics/metrics.hpp"

namespace brenvo::metrics {
namespace {

using Json = nlohmann::json;

// Integer figures travel as decimal text so that 64-bit values survive JSON readers.
template <typename T>
Json figure(T v) {
  return std::to_string(v);
}

// JSON has no infinity or NaN, so such a rate is sent as null.
Json rate(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json placeholder(std::string_view reason) { return Json{{"available", false}, {"reason", reason}}; }

// Callers pass stats with a count above zero; the average of an empty one would be 0/0 and come
// out as null.
Json duration_stats(const RunningStats& s) {
  return Json{
      {"avg_ms", rate(static_cast<double>(s.sum) / static_cast<double>(s.count))},
      {"count", figure(s.count)},
      {"max_ms", figure(s.max)},
      {"min_ms", figure(s.min)},
      {"total_ms", figure(s.sum)},
  };
}

// Nearest rank: the smallest value with at least 95 % of the values at or below it.
std::uint64_t p95(std::vector<std::uint64_t> values) {
  // Returns before the index below, which would wrap around for n = 0.
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const std::size_t n = values.size();
  // For 20 values (1900 + 99) / 100 = 19, so index 18, the second largest. For 10 values it is 10,
  // the largest, and for a single value 1.
  const std::size_t k = (95 * n + 99) / 100;  // ceil(0.95 n), exactly
  return values[std::min(std::max<std::size_t>(k, 1) - 1, n - 1)];
}

}  // namespace

nlohmann::json MetricsRegistry::snapshot() const {
  // Held to the end, because the slices, names and maps are read through pointers and views.
  // north_mutex_ is taken inside it further down; the recorder of north drops takes that one
  // alone, so the two cannot wait for each other.
  std::lock_guard lock(mutex_);
  const State& st = state_;
  const std::int64_t now = clock_->now_ns();
  const std::uint64_t S = std::max<std::uint64_t>(kSliceSeconds, 1);
  const std::uint64_t H = st.history.size();
  // Counts the open slice as well as the history, so it can be one more than the history's
  // capacity.
  const std::uint64_t W = H + (st.current ? 1 : 0);
  const bool ring_full = H >= kHistoryCapacity;

  // Oldest first with the open slice last, which is the order of the document's slices and what
  // since_ns relies on.
  std::vector<const ThroughputSlice*> slices;
  slices.reserve(W);
  for (const auto& s : st.history) slices.push_back(&s);
  if (st.current) slices.push_back(&*st.current);

  std::uint64_t history_points = 0;
  for (const auto& s : st.history) history_points = saturating_add(history_points, s.points);
  const std::uint64_t P = saturating_add(history_points, st.current ? st.current->points : 0);

  Json slice_array = Json::array();
  for (const ThroughputSlice* s : slices) {
    slice_array.push_back(Json{{"points", figure(s->points)}, {"t", figure(s->start_ns)}});
  }

  Json doc;
  // Batches alone are enough here, through P, even when no device points or durations were
  // recorded.
  doc["available"] = st.points_recorded || sample_count_.load(std::memory_order_relaxed) > 0 || P > 0;
  doc["driver_connection"] = placeholder("no driver liveness signal recorded yet");
  doc["queue_depth"] = placeholder("no queue depth sample yet");
  doc["success_rate"] = placeholder("no driver results yet");

  if (P > 0) {
    double instantaneous = 0.0;
    if (st.current) {
      // The snapshot does not rotate, so after a quiet spell the open slice may be older than one
      // period and its rate keeps falling: 600 points give 200 per second after 3 s and 20 after
      // 30 s.
      const double elapsed = static_cast<double>(now - st.current->start_ns) / 1e9;
      // A clock at or before the slice's start leaves the rate at 0 rather than dividing by zero
      // or giving a negative figure.
      if (elapsed > 0) instantaneous = static_cast<double>(st.current->points) / elapsed;
    }
    // Averages the finished slices and leaves the open one out, as its period may not be over.
    // With slices of 10 s, 1500 points in three of them make 50 per second.
    const double sliding =
        H == 0 ? 0.0 : static_cast<double>(history_points) / static_cast<double>(S * H);
    doc["throughput"] = Json{
        {"available", true},          {"instantaneous_points_per_sec", rate(instantaneous)},
        {"ring_full", ring_full},     {"slice_seconds", figure(S)},
        {"slices", slice_array},      {"sliding_average_points_per_sec", rate(sliding)},
        {"window_slices", figure(W)},
    };
  } else {
    doc["throughput"] =
        Json{{"available", false}, {"reason", "no samples yet"}, {"slices", slice_array}};
  }

  // The flag outlives the slices, so the section stays available, perhaps with no devices, after
  // the slices that held the points are gone.
  if (st.points_recorded) {
    // The slices are sorted by the address of the name; this map compares the text, so the
    // document does not depend on where names lie in memory.
    std::map<std::string_view, std::uint64_t> totals;
    for (const ThroughputSlice* s : slices) {
      for (const auto& [device, count] : s->per_device) {
        auto& t = totals[device];
        t = saturating_add(t, count);
      }
    }
    // Here the open slice counts as a full one, unlike in the sliding average. With slices of 10
    // s, 800 points over three finished slices and the open one make 800 / 40 = 20 per second.
    const double seconds = static_cast<double>(S * std::max<std::uint64_t>(W, 1));
    Json devices = Json::object();
    for (const auto& [device, total] : totals) {
      devices[std::string(device)] = Json{
          {"points", figure(total)},
          {"points_per_sec", rate(static_cast<double>(total) / seconds)},
      };
    }
    doc["per_device"] = Json{{"available", true}, {"devices", std::move(devices)}};
  } else {
    doc["per_device"] = placeholder("no per-device samples yet");
  }

  // A key resolved but not yet recorded through has no figures to show.
  const std::uint64_t sample_count = sample_count_.load(std::memory_order_relaxed);
  if (sample_count > 0) {
    // Each cell is read once and the copy used throughout, so the driver's figures in by_driver,
    // per_driver and slowest agree while recording goes on.
    std::vector<std::pair<const std::string*, RunningStats>> sources;
    for (const auto& [driver, cell] : st.stats_by_source) {
      // This test also keeps a zero count away from the divisions below.
      if (cell.count() > 0) sources.emplace_back(&driver, cell.read());
    }
    Json by_driver = Json::object();
    Json per_driver = Json::array();
    // Points into sources, which must not grow from here on.
    const std::pair<const std::string*, RunningStats>* slowest = nullptr;
    for (const auto& entry : sources) {
      const std::string& driver = *entry.first;
      const RunningStats& s = entry.second;
      by_driver[driver] = duration_stats(s);
      // The device shown is the label stored with the driver's maximum, that is the context of its
      // slowest sample, not of its last one.
      per_driver.push_back(Json{
          {"avg_ms", ::brenvo::json::format_f64_plain(static_cast<double>(s.sum) /
                                                      static_cast<double>(s.count))},
          {"device", s.max_label},
          {"driver", driver},
          {"last_ms", figure(s.last)},
          {"max_ms", figure(s.max)},
      });
      // On equal maxima the driver met first stays. A maximum of 0 ms does not qualify, so with
      // nothing but zero durations slowest is null.
      if (s.max > 0 && (slowest == nullptr || s.max > slowest->second.max)) slowest = &entry;
    }
    Json slowest_json = slowest == nullptr ? Json(nullptr)
                                           : Json{{"device", slowest->second.max_label},
                                                  {"driver", *slowest->first},
                                                  {"duration_ms", figure(slowest->second.max)}};
    doc["drivers"] = Json{{"available", true},
                          {"by_driver", std::move(by_driver)},
                          {"per_driver", std::move(per_driver)},
                          {"slowest", std::move(slowest_json)}};

    Json by_device = Json::object();
    for (const auto& [context, cell] : st.stats_by_context) {
      if (cell.count() > 0) by_device[context] = duration_stats(cell.read());
    }
    // The newest durations; a recorder that is between taking its number and storing its value
    // leaves the slot's previous value, which a percentile can bear.
    const std::uint64_t held = std::min<std::uint64_t>(sample_count, kRecentCapacity);
    std::vector<std::uint64_t> recent;
    recent.reserve(held);
    // Walks the numbers of the newest samples and maps them to slots as record_sample does. With a
    // capacity of 4 and 10 samples, numbers 6 to 9 are read from slots 2, 3, 0 and 1; with 3
    // samples, slots 0 to 2, so that unwritten slots are not read.
    for (std::uint64_t n = sample_count - held; n < sample_count; ++n) {
      recent.push_back(recent_[n % kRecentCapacity].load(std::memory_order_relaxed));
    }
    // The p95 covers the values still held, while sample_count is the total since the start.
    doc["end_to_end_latency"] = Json{{"available", true},
                                     {"by_device", std::move(by_device)},
                                     {"p95_ms", figure(p95(std::move(recent)))},
                                     {"sample_count", figure(sample_count)}};
  } else {
    doc["drivers"] = placeholder("no driver duration samples yet");
    doc["end_to_end_latency"] = placeholder("no end-to-end latency samples yet");
  }

  // Devices slower than their interval are polled back to back: the pace shows by how much.
  Json paces = Json::object();
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  for (const auto& [device, cell] : st.pace_by_device) {
    const PollPace pace = cell.read();
    // A device whose key was resolved but which has not been polled is left out, so the section
    // stays a placeholder until a pace is recorded.
    if (!pace.recorded()) continue;
    // The totals are summed from the same readings that the document shows by device, so they
    // match unless they saturate.
    skipped = saturating_add(skipped, pace.skipped_ticks);
    failed = saturating_add(failed, pace.failed_polls);
    paces[device] = Json{{"achieved_interval_ms", figure(pace.achieved_interval_ms)},
                         {"failed_polls", figure(pace.failed_polls)},
                         {"interval_ms", figure(pace.interval_ms)},
                         {"skipped_ticks", figure(pace.skipped_ticks)}};
  }
  if (paces.empty()) {
    doc["polling"] = placeholder("no polls yet");
  } else {
    doc["polling"] = Json{{"available", true},
                          {"by_device", std::move(paces)},
                          {"failed_polls", figure(failed)},
                          {"skipped_ticks", figure(skipped)}};
  }

  // Cycles the history left out whole (its writer behind, or the store refusing the write).
  doc["history"] = Json{
      {"dropped_cycles", figure(history_dropped_cycles_.load(std::memory_order_relaxed))},
      {"dropped_rows", figure(history_dropped_rows_.load(std::memory_order_relaxed))},
  };
  {
    // Batches an outlet could not keep (the offline queue refused them, no batch number could be
    // stored for them, a stop could not hand them over), by cause.
    std::lock_guard north(north_mutex_);
    // Stays an empty object when nothing was dropped: this section has no placeholder form.
    Json by_cause = Json::object();
    std::uint64_t dropped = 0;
    for (const auto& [cause, n] : north_dropped_) {
      by_cause[cause] = figure(n);
      dropped = saturating_add(dropped, n);
    }
    doc["north"] = Json{{"dropped_batches", figure(dropped)}, {"dropped_by_cause", std::move(by_cause)}};
  }
  // since_ns is the start of the oldest slice still held, or 0 when there is none.
  doc["window"] = Json{
      {"capacity", figure(kHistoryCapacity)},
      {"filled_slices", figure(W)},
      {"ring_full", ring_full},
      {"since_ns", figure(slices.empty() ? std::int64_t{0} : slices.front()->start_ns)},
      {"slice_seconds", figure(S)},
  };
  return doc;
}

}  // namespace brenvo::metrics
