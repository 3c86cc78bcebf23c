// The devices a configuration change touched.
#include "daemon/config/device_changes.hpp"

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

bool same_points(const std::vector<const PointConfig*>& a, const std::vector<const PointConfig*>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto* x, const auto* y) { return *x == *y; });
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
  const auto& a = before.points.items();
  const auto& b = after.points.items();
  // A point changed in place keeps every point where it was: compared position by position.
  bool aligned = a.size() == b.size();
  for (std::size_t i = 0; i < a.size() && aligned; ++i) {
    aligned = a[i].device_id == b[i].device_id && a[i].point_id == b[i].point_id;
  }
  if (aligned) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) out.insert(b[i].device_id);
    }
    return;
  }
  const auto by_device = [](const std::vector<PointConfig>& points) {
    std::unordered_map<std::string_view, std::vector<const PointConfig*>> out;
    for (const auto& p : points) out[p.device_id].push_back(&p);
    return out;
  };
  const auto was = by_device(a);
  const auto is = by_device(b);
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
