// The protobuf payload (proto/brenvo_payload.proto), written field by field: an exact length
// pass, one allocation, then the write pass; both passes walk the maps in the same sorted order.
// The device entries, the same for every batch of one configuration, are written once.
#include <bit>
#include <cstring>

#include "daemon/codec/payload.hpp"
#include "daemon/codec/utf8_repair.hpp"
#include "daemon/common/text/utf8.hpp"

namespace brenvo::codec {

namespace {

std::size_t varint_size(std::uint64_t v) {
  return static_cast<std::size_t>((std::bit_width(v | 1) - 1) * 9 + 73) / 64;
}

// Protobuf sign-extends an int32 to 64 bits before writing it as a varint.
std::uint64_t int32_wire(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

// A length-delimited field that is written only when not empty.
std::size_t text_field_size(std::size_t n) { return n == 0 ? 0 : 1 + varint_size(n) + n; }
std::size_t varint_field_size(std::uint64_t v) { return v == 0 ? 0 : 1 + varint_size(v); }
std::size_t message_field_size(std::size_t n) { return 1 + varint_size(n) + n; }

bool shown(const std::pair<const std::string, std::string>& entry) {
  return kept_in_payloads(entry.first);
}

std::size_t point_size(const CodecPoint& p) {
  return text_field_size(p.device_id.size()) + text_field_size(p.point_id.size()) +
         text_field_size(p.value.size()) + text_field_size(p.unit.size()) + varint_field_size(p.ts) +
         varint_field_size(int32_wire(p.quality)) + (p.raw_value ? 9 : 0) +
         text_field_size(p.name.size()) + text_field_size(p.target_key.size());
}

std::size_t custom_entry_size(const std::pair<const std::string, std::string>& entry) {
  return text_field_size(entry.first.size()) + text_field_size(entry.second.size());
}

// The device message's length, or none when it is not written (no name and nothing to show).
std::optional<std::size_t> device_size(const DeviceMeta& meta) {
  std::size_t n = text_field_size(meta.name.size());
  bool any_custom = false;
  for (const auto& entry : meta.custom) {
    if (!shown(entry)) continue;
    any_custom = true;
    n += message_field_size(custom_entry_size(entry));
  }
  if (meta.name.empty() && !any_custom) return std::nullopt;
  return n;
}

std::size_t device_entry_size(const std::string& id, const DeviceMeta& meta) {
  const auto device = device_size(meta);
  return text_field_size(id.size()) + (device ? message_field_size(*device) : 0);
}

std::size_t annex_size(const Annex& a) {
  return text_field_size(a.first.size()) + text_field_size(a.second.size()) +
         varint_field_size(a.number) + text_field_size(a.bytes.size());
}

// Writes into a payload already sized by the length pass.
class Writer {
public:
  explicit Writer(std::uint8_t* at) : at_(at) {}

  std::uint8_t* at() const { return at_; }
  void key(std::uint8_t k) { *at_++ = k; }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      *at_++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *at_++ = static_cast<std::uint8_t>(v);
  }
  void text(std::uint8_t k, std::string_view s) {
    if (s.empty()) return;
    key(k);
    varint(s.size());
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  void number(std::uint8_t k, std::uint64_t v) {
    if (v == 0) return;
    key(k);
    varint(v);
  }
  void fixed64(std::uint8_t k, std::uint64_t v) {
    key(k);
    for (int i = 0; i < 8; ++i, v >>= 8) *at_++ = static_cast<std::uint8_t>(v & 0xFF);
  }
  void message(std::uint8_t k, std::size_t length) {
    key(k);
    varint(length);
  }

private:
  std::uint8_t* at_;
};

void write_point(Writer& w, const CodecPoint& p, std::size_t size) {
  w.message(0x0A, size);
  w.text(0x0A, p.device_id);
  w.text(0x12, p.point_id);
  w.text(0x1A, p.value);
  w.text(0x22, p.unit);
  w.number(0x28, p.ts);
  w.number(0x30, int32_wire(p.quality));
  if (p.raw_value) w.fixed64(0x39, std::bit_cast<std::uint64_t>(*p.raw_value));
  w.text(0x42, p.name);
  w.text(0x4A, p.target_key);
}

void write_device_entry(Writer& w, const std::string& id, const DeviceMeta& meta) {
  w.message(0x2A, device_entry_size(id, meta));
  w.text(0x0A, id);
  const auto device = device_size(meta);
  if (!device) return;
  w.message(0x12, *device);
  w.text(0x0A, meta.name);
  for (const auto& entry : meta.custom) {
    if (!shown(entry)) continue;
    w.message(0x12, custom_entry_size(entry));
    w.text(0x0A, entry.first);
    w.text(0x12, entry.second);
  }
}

// proto3 receivers refuse a whole message over one string field that is not UTF-8.
bool utf8(std::string_view s) { return is_ascii(s) || text::is_valid_utf8(s); }

bool point_texts_valid(const PointBatch& b) {
  for (const CodecPoint& p : b.points) {
    if (!utf8(p.device_id) || !utf8(p.point_id) || !utf8(p.unit) || !utf8(p.name) || !utf8(p.target_key)) {
      return false;
    }
  }
  return utf8(b.gateway_id) && !(b.annex && (!utf8(b.annex->first) || !utf8(b.annex->second)));
}

bool device_texts_valid(const DeviceMetaMap& devices) {
  for (const auto& [id, meta] : devices) {
    if (!utf8(id) || !utf8(meta.name)) return false;
    for (const auto& [k, v] : meta.custom) {
      if (!utf8(k) || !utf8(v)) return false;
    }
  }
  return true;
}

// A copy of the batch's own texts (not its devices) as UTF-8, each ill-formed sequence replaced
// by U+FFFD.
PointBatch repaired(const PointBatch& b) {
  PointBatch out = b;
  for (CodecPoint& p : out.points) {
    for (std::string* s : {&p.device_id, &p.point_id, &p.unit, &p.name, &p.target_key}) {
      *s = replace_invalid_utf8(*s);
    }
  }
  out.gateway_id = replace_invalid_utf8(b.gateway_id);
  if (out.annex) {
    out.annex->first = replace_invalid_utf8(out.annex->first);
    out.annex->second = replace_invalid_utf8(out.annex->second);
  }
  return out;
}

DeviceMetaMap repaired(const DeviceMetaMap& devices) {
  DeviceMetaMap out;
  for (const auto& [id, meta] : devices) {
    DeviceMeta& m = out[replace_invalid_utf8(id)];
    m.name = replace_invalid_utf8(meta.name);
    for (const auto& [k, v] : meta.custom) m.custom[replace_invalid_utf8(k)] = replace_invalid_utf8(v);
  }
  return out;
}

// The device entries of the map, each ill-formed text repaired: the batch's tail.
Payload encode_device_section(const DeviceMetaMap& given) {
  std::optional<DeviceMetaMap> fixed;
  if (!device_texts_valid(given)) fixed = repaired(given);
  const DeviceMetaMap& devices = fixed ? *fixed : given;
  std::size_t total = 0;
  for (const auto& [id, meta] : devices) total += message_field_size(device_entry_size(id, meta));
  Payload out(total);
  Writer w(out.data());
  for (const auto& [id, meta] : devices) write_device_entry(w, id, meta);
  return out;
}

}  // namespace

void encode_varint(std::uint64_t v, Payload& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::shared_ptr<const Payload> ProtobufCodec::device_section(
    const std::shared_ptr<const DeviceMetaMap>& devices) const {
  {
    std::lock_guard lock(section_mutex_);
    if (section_ && section_key_ == devices.get() && !section_of_.expired()) return section_;
  }
  auto section = std::make_shared<const Payload>(encode_device_section(*devices));
  std::lock_guard lock(section_mutex_);
  section_of_ = devices;
  section_key_ = devices.get();
  section_ = section;
  return section;
}

Result<Payload> ProtobufCodec::encode(const PointBatch& given) const {
  // Texts are nearly always UTF-8 already: check once, copy only when something needs repair.
  std::optional<PointBatch> fixed;
  if (!point_texts_valid(given)) fixed = repaired(given);
  const PointBatch& batch = fixed ? *fixed : given;
  const std::shared_ptr<const Payload> devices =
      given.devices ? device_section(given.devices) : std::shared_ptr<const Payload>();

  // Each point's length once, for the length pass and its field header alike.
  thread_local std::vector<std::size_t> sizes;
  sizes.clear();
  std::size_t total = 0;
  for (const CodecPoint& p : batch.points) {
    sizes.push_back(point_size(p));
    total += message_field_size(sizes.back());
  }
  total += varint_field_size(batch.ts) + text_field_size(batch.gateway_id.size());
  if (batch.annex) total += message_field_size(annex_size(*batch.annex));
  if (devices) total += devices->size();

  Payload out(total);
  Writer w(out.data());
  for (std::size_t i = 0; i < batch.points.size(); ++i) write_point(w, batch.points[i], sizes[i]);
  w.number(0x10, batch.ts);
  w.text(0x1A, batch.gateway_id);
  if (batch.annex) {
    const Annex& a = *batch.annex;
    w.message(0x22, annex_size(a));
    w.text(0x0A, a.first);
    w.text(0x12, a.second);
    w.number(0x18, a.number);
    w.text(0x22, a.bytes);
  }
  if (devices && !devices->empty()) std::memcpy(w.at(), devices->data(), devices->size());
  return out;
}

}  // namespace brenvo::codec
