// Debugging texts of the driver interface's records, and the device-typed write value.
#include "daemon/driver/driver.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "daemon/common/env_ms.hpp"
#include "daemon/common/text/quote.hpp"

namespace brenvo::driver {

namespace {

// The bytes are printed as decimal numbers, so 0x01 0xFF gives "[1, 255]" and an empty value "[]".
std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

// Fills from the last byte back, lowest byte first: 0x1234 in width 2 gives 12 34. Bits above the
// width are dropped without notice, so callers check the range first. For a negative number that
// is what narrows it: -2 in width 2 gives FF FE.
std::vector<std::uint8_t> big_endian_bytes(std::uint64_t bits, std::size_t width) {
  std::vector<std::uint8_t> out(width);
  for (std::size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return out;
}

// Whether `d` is exactly the whole number given as signed or unsigned.
bool exact_whole(double d, const std::optional<std::int64_t>& whole, const std::optional<std::uint64_t>& whole_unsigned) {
  // The range is tested before the cast, since converting a double outside the integer's range is
  // undefined. The upper bound is exclusive because the largest int64 has no double of its own and
  // rounds up to 2^63, which must not reach the cast.
  if (whole) return d >= -9223372036854775808.0 && d < 9223372036854775808.0 && static_cast<std::int64_t>(d) == *whole;
  if (whole_unsigned) return d >= 0 && d < 18446744073709551616.0 && static_cast<std::uint64_t>(d) == *whole_unsigned;
  return false;
}

}  // namespace

std::chrono::milliseconds new_connection_wait() {
  // Read at each use: once per connection a write is the first to use.
  return env_ms("BRENVO_NEW_CONNECTION_WAIT_MS", 0).value_or(std::chrono::milliseconds(50));
}

boost::asio::awaitable<Result<void>> DeviceDriver::read_into(std::span<const ReadPoint> points,
                                                             std::vector<ReadResult>& out) {
  // read() takes its points by value, so the span is copied for it. `out` is replaced only on
  // success and then takes over the new vector's storage instead of reusing its own.
  std::vector<ReadPoint> copy(points.begin(), points.end());
  Result<std::vector<ReadResult>> read = co_await this->read(std::move(copy));
  if (!read) co_return std::unexpected(std::move(read.error()));
  out = std::move(*read);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> DeviceDriver::precheck_write(const WritePoint& point) {
  (void)point;
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> DeviceDriver::precheck_in_batch(const WritePoint& point, WriteTypesBox& types) {
  (void)types;
  // A driver that overrides only precheck_write is thus still asked for each command of a batch;
  // it just keeps no records between commands.
  co_return co_await precheck_write(point);
}

boost::asio::awaitable<Result<void>> DeviceDriver::write_in_batch(std::vector<WritePoint> points,
                                                                  WriteTypesBox& types) {
  (void)types;
  co_return co_await write(std::move(points));
}

std::uint64_t new_connection_id() {
  // Starts at 1 because write_types_on takes 0 for no connection. Relaxed order is enough: the
  // number only has to be unique and publishes no other memory.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Works in two steps: the source bytes are read into every form the value has (flag, signed,
// unsigned, floating), then the target picks the form it needs and refuses when that one is empty
// or out of range. Bit patterns leave early, as they are judged by width and not by value.
std::expected<std::vector<std::uint8_t>, std::string> device_typed_value(const WritePoint& point,
                                                                         codec::DataType target) {
  using codec::DataType;
  // Without a source type the bytes are already encoded for the device, and `target` is not looked
  // at.
  if (!point.device_typed) return point.value;
  const DataType source = *point.device_typed;
  const bool known = source == DataType::Bool || source == DataType::Int64 || source == DataType::Uint64 ||
                     source == DataType::Float64 || source == DataType::Bits;
  // Also keeps the loop below within 64 bits: a Bool is one byte, the other sources are eight.
  if (!known || point.value.size() != (source == DataType::Bool ? 1U : 8U)) {
    return std::unexpected(fmt::format("malformed value: {} bytes as {}", point.value.size(),
                                       codec::data_type_name(source)));
  }
  std::uint64_t bits = 0;
  // Big-endian: eight bytes ending in 01 2C give 300.
  for (const std::uint8_t b : point.value) bits = bits << 8 | b;
  const std::size_t size = codec::data_type_size(target);

  if (source == DataType::Bits) {
    // The bits of an integer as wide as the device's type: a signed type's sign bit is one of them.
    const bool integer = target == DataType::Bool || size > 0;
    if (!integer || target == DataType::Float32 || target == DataType::Float64) {
      return std::unexpected(fmt::format("the device's type {} is no integer, and data_type Bits takes the bits of an "
                                         "integer",
                                         codec::data_type_name(target)));
    }
    // A full-width type is handled apart because shifting a 64-bit one by 64 is undefined. For
    // size 2 the limit is 65535, so the pattern FFFF goes into an Int16 as it is, while a Uint64
    // of 65535 is refused for the same type further down.
    const std::uint64_t max = target == DataType::Bool ? 1
                              : size >= 8              ? std::numeric_limits<std::uint64_t>::max()
                                                       : (std::uint64_t{1} << (8 * size)) - 1;
    if (bits > max) {
      return std::unexpected(
          fmt::format("value {} does not fit the device's type {}", bits, codec::data_type_name(target)));
    }
    return big_endian_bytes(bits, target == DataType::Bool ? 1 : size);
  }

  // The value as a flag, a whole number (signed and unsigned where it is one) and a number.
  std::optional<bool> flag;
  // Values from 0 to 2^63 - 1 set both whole forms, negative ones only the signed, larger ones
  // only the unsigned. A Bool sets none of the number forms, so numeric targets refuse it.
  std::optional<std::int64_t> whole;
  std::optional<std::uint64_t> whole_unsigned;
  std::optional<double> number;
  std::string text;
  constexpr auto kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  switch (source) {
    case DataType::Bool:
      if (bits > 1) return std::unexpected(fmt::format("malformed value: boolean byte {}", bits));
      flag = bits == 1;
      text = *flag ? "true" : "false";
      break;
    case DataType::Int64:
      whole = std::bit_cast<std::int64_t>(bits);
      if (*whole >= 0) whole_unsigned = static_cast<std::uint64_t>(*whole);
      number = static_cast<double>(*whole);
      text = std::to_string(*whole);
      break;
    case DataType::Uint64:
      whole_unsigned = bits;
      if (bits <= kInt64Max) whole = static_cast<std::int64_t>(bits);
      number = static_cast<double>(bits);
      text = std::to_string(bits);
      break;
    // Only Float64 gets here: the check at the top refused other types, and Bits has returned.
    default: {
      const double d = std::bit_cast<double>(bits);
      if (!std::isfinite(d)) return std::unexpected("malformed value: not a finite number");
      number = d;
      text = fmt::format("{}", d);
      // Whole numbers a double holds exactly.
      if (std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0) {
        // A Float64 of 3.0 can therefore be written to an integer type, while 2.5 leaves both
        // whole forms empty and is refused there.
        whole = static_cast<std::int64_t>(d);
        if (d >= 0) whole_unsigned = static_cast<std::uint64_t>(d);
      }
      break;
    }
  }

  const auto refused = [&] {
    return std::unexpected(
        fmt::format("value {} does not fit the device's type {}", text, codec::data_type_name(target)));
  };
  switch (target) {
    case DataType::Bool:
      if (flag) return std::vector<std::uint8_t>{static_cast<std::uint8_t>(*flag ? 1 : 0)};
      // Holds for a number from any source: 1 and 1.0 are written as true, 2 and -1 are refused.
      if (whole_unsigned && *whole_unsigned <= 1) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(*whole_unsigned)};
      }
      return refused();
    case DataType::Int8:
    case DataType::Int16:
    case DataType::Int32:
    case DataType::Int64: {
      // For size 2 this is 32767. The lower limit is formed as -max - 1, here -32768, because that
      // does not overflow even at 64 bits.
      const std::int64_t max = size == 8 ? std::numeric_limits<std::int64_t>::max()
                                         : (std::int64_t{1} << (8 * size - 1)) - 1;
      if (!whole || *whole > max || *whole < -max - 1) return refused();
      return big_endian_bytes(static_cast<std::uint64_t>(*whole), size);
    }
    case DataType::Uint8:
    case DataType::Uint16:
    case DataType::Uint32:
    case DataType::Uint64: {
      const std::uint64_t max = size == 8 ? std::numeric_limits<std::uint64_t>::max()
                                          : (std::uint64_t{1} << (8 * size)) - 1;
      if (!whole_unsigned || *whole_unsigned > max) return refused();
      return big_endian_bytes(*whole_unsigned, size);
    }
    case DataType::Float32: {
      const float f = number ? static_cast<float>(*number) : 0.0F;
      // A double beyond the float range, such as 1e39, has become infinity by now and is refused.
      if (!number || !std::isfinite(f)) return refused();
      // A fraction is rounded to the nearest float as any float write is; a whole number the
      // float cannot hold is not written as another one.
      if (source != DataType::Float64 && !exact_whole(static_cast<double>(f), whole, whole_unsigned)) return refused();
      return big_endian_bytes(std::bit_cast<std::uint32_t>(f), 4);
    }
    case DataType::Float64:
      if (!number) return refused();
      // An Int64 of 9007199254740993 becomes 9007199254740992 as a double, so it is refused rather
      // than changed by one.
      if (source != DataType::Float64 && !exact_whole(*number, whole, whole_unsigned)) return refused();
      return big_endian_bytes(std::bit_cast<std::uint64_t>(*number), 8);
    case DataType::Text:
    case DataType::Bits: break;
  }
  // Text and Bits targets leave the switch for this refusal.
  return std::unexpected(
      fmt::format("the device's type {} is not a number this write can hold", codec::data_type_name(target)));
}

std::expected<std::vector<std::uint8_t>, std::string> device_value_bytes(const WritePoint& point,
                                                                         codec::DataType target) {
  auto value = device_typed_value(point, target);
  // A refusal is passed on as it is, and a single byte has no order to arrange.
  if (!value || value->size() < 2) return value;
  // The orders are their own inverses for the widths of numbers: the bytes placed as a read of
  // this order takes them gives the value back.
  const auto ordered = codec::byte_order_positions(point.order, *value, value->size());
  // Takes only as many bytes as the value has, so the result keeps the width device_typed_value
  // gave it.
  return std::vector<std::uint8_t>(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(value->size()));
}

std::string untyped_write_refusal() {
  return "the device tells no type for the point and the point has no data_type; give the point a data_type "
         "to write it";
}

std::string area_text(const std::optional<char32_t>& area) {
  if (!area) return "None";
  return fmt::format("Some({})", text::CharLiteral{*area});
}

std::string debug_text(const PointAddress& a) {
  const std::string tag = a.tag ? fmt::format("Some({})", text::Quoted{*a.tag}) : "None";
  return fmt::format("PointAddress {{ db: {}, area: {}, start: {}, bit: {}, bit_index: {}, tag: {} }}",
                     a.db, area_text(a.area), a.start, a.bit, a.bit_index, tag);
}

std::string debug_text(const ReadPoint& p) {
  return fmt::format("ReadPoint {{ address: {}, count: {} }}", debug_text(p.address), p.count);
}

std::string debug_text(const WritePoint& p) {
  // The source type, declared type, byte order and part are not shown, so points differing only in
  // these print alike.
  return fmt::format("WritePoint {{ address: {}, value: {} }}", debug_text(p.address),
                     bytes_text(p.value));
}

std::string debug_text(const ReadResult& r) {
  // A refused point shows its reason in place of the data, which is empty then. Neither form shows
  // the refusal code, the types or the uncertain mark.
  if (r.refusal) {
    return fmt::format("ReadResult {{ refusal: {}, address: {} }}", text::Quoted{*r.refusal}, debug_text(r.address));
  }
  return fmt::format("ReadResult {{ data: {}, address: {} }}", bytes_text(r.data),
                     debug_text(r.address));
}

}  // namespace brenvo::driver
