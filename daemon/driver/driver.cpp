// Debugging texts of the driver interface's records.
#include "daemon/driver/driver.hpp"

#include <fmt/format.h>

#include "daemon/common/text/quote.hpp"

namespace brenvo::driver {

namespace {

std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

}  // namespace

boost::asio::awaitable<Result<void>> DeviceDriver::read_into(std::span<const ReadPoint> points,
                                                             std::vector<ReadResult>& out) {
  std::vector<ReadPoint> copy(points.begin(), points.end());
  Result<std::vector<ReadResult>> read = co_await this->read(std::move(copy));
  if (!read) co_return std::unexpected(std::move(read.error()));
  out = std::move(*read);
  co_return Result<void>{};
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
  return fmt::format("WritePoint {{ address: {}, value: {} }}", debug_text(p.address),
                     bytes_text(p.value));
}

std::string debug_text(const ReadResult& r) {
  return fmt::format("ReadResult {{ data: {}, address: {} }}", bytes_text(r.data),
                     debug_text(r.address));
}

}  // namespace brenvo::driver
