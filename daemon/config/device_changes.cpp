// The devices a configuration change touched.
#include "daemon/config/device_changes.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brenvo::config {
namespace {

// A device as a configuration has it: its record, if any (the last of its id), and its points.
struct DeviceView {
  const DeviceConfig* record = nullptr;
  std::vector<const PointConfig*> points;
};

bool same_record(const DeviceConfig* a, const DeviceConfig* b) {
  return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
}

void touched_records(const GatewayConfig& before, const GatewayConfig& after, DeviceIds& out) {
  const auto& a = before.devices;
  const auto& b = after.devices;
  bool aligned = a.size() == b.size();
  for (std::size_t i = 0; i < a.size() && aligned; ++i) aligned = a[i].device_id == b[i].device_id;
  if (aligned) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) out.insert(b[i].device_id);
    }
    return;
  }
  std::unordered_map<std::string_view, const DeviceConfig*> was;
  std::unordered_map<std::string_view, const DeviceConfig*> is;
  for (const auto& d : a) was[d.device_id] = &d;
  for (const auto& d : b) is[d.device_id] = &d;
  for (const auto& [id, record] : is) {
    const auto it = was.find(id);
    if (it == was.end() || !same_record(it->second, record)) out.emplace(id);
  }
  for (const auto& [id, record] : was) {
    if (!is.contains(id)) out.emplace(id);
  }
}

void touched_points(const GatewayConfig& before, const GatewayConfig& after, DeviceIds& out) {
  if (before.points.shares(after.points)) return;
  const SharedList<PointConfig>& a = before.points;
  const SharedList<PointConfig>& b = after.points;
  const auto same = [](const PointConfig& x, const PointConfig& y) { return SharedList<PointConfig>::same_record(x, y); };
  // The ends alike place by place hold each device's points there in both lists, so a device's
  // points are alike exactly when its points between the ends are.
  const auto [head_a, tail_a, head_b, tail_b] = SharedList<PointConfig>::between(a, b);
  // A point changed in place keeps every point where it was: compared position by position.
  if (tail_a - head_a == tail_b - head_b) {
    bool aligned = true;
    for (auto x = head_a, y = head_b; x != tail_a && aligned; ++x, ++y) {
      aligned = x->device_id == y->device_id && x->point_id == y->point_id;
    }
    if (aligned) {
      for (auto x = head_a, y = head_b; x != tail_a; ++x, ++y) {
        if (!same(*x, *y)) out.insert(y->device_id);
      }
      return;
    }
  }
  using Points = std::vector<const PointConfig*>;
  const auto by_device = [](auto first, auto last) {
    std::unordered_map<std::string_view, Points> out;
    for (; first != last; ++first) out[first->device_id].push_back(&*first);
    return out;
  };
  const auto was = by_device(head_a, tail_a);
  const auto is = by_device(head_b, tail_b);
  const auto same_points = [&same](const Points& x, const Points& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [&same](const auto* p, const auto* q) { return same(*p, *q); });
  };
  for (const auto& [id, points] : is) {
    const auto it = was.find(id);
    if (it == was.end() || !same_points(it->second, points)) out.emplace(id);
  }
  for (const auto& [id, points] : was) {
    if (!is.contains(id)) out.emplace(id);
  }
}

}  // namespace

DeviceIds touched_devices(const GatewayConfig& before, const GatewayConfig& after) {
  DeviceIds out;
  touched_records(before, after, out);
  touched_points(before, after, out);
  return out;
}

GatewayConfig devices_only(const GatewayConfig& config, const DeviceIds& devices) {
  GatewayConfig out;
  for (const auto& d : config.devices) {
    if (devices.contains(d.device_id)) out.devices.push_back(d);
  }
  std::vector<PointConfig> points;
  for (const auto& p : config.points) {
    if (devices.contains(p.device_id)) points.push_back(p);
  }
  out.points = std::move(points);
  return out;
}

}  // namespace brenvo::config
