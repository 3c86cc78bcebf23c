// FINS command datagrams, reply matching and end-code names.
#include "daemon/driver/fins/frame.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace brenvo::driver::fins {

namespace {

// Builds the one command datagram the client sends and interprets what comes back. encode_command
// lays out header, command, parameters and write data in one buffer; match_reply then checks a
// received datagram against the service ID and command codes of the request in flight and hands
// out its end code and data. It does not judge the end code: a reply reporting an error still has
// status ok, and end_code_text turns such a code into text. Nothing is kept between calls.
constexpr std::uint8_t kIcfCommand = 0x80;
// Clear in the 0x80 of a command, so a command datagram that comes back is taken as foreign and
// not as its own reply.
constexpr std::uint8_t kIcfResponseBit = 0x40;
constexpr std::uint8_t kGct = 0x07;

// Detailed names of the codes a Memory Area command can meet; other codes fall back to their class.
constexpr std::array<std::pair<std::uint16_t, std::string_view>, 30> kCodes{{
    {0x0001, "service canceled"},
    {0x0101, "local node not in network"},
    {0x0103, "send retries exceeded"},
    {0x0201, "destination node not in network"},
    {0x0202, "no such unit"},
    {0x0204, "destination node busy"},
    {0x0205, "response timeout"},
    {0x0302, "CPU unit error"},
    {0x0401, "undefined command"},
    {0x0402, "command not supported by this model or version"},
    {0x0501, "destination address setting error"},
    {0x0502, "no routing tables"},
    {0x1001, "command too long"},
    {0x1002, "command too short"},
    {0x1003, "number of elements does not match the data"},
    {0x1004, "command format error"},
    {0x1005, "header error"},
    {0x1101, "no such memory area"},
    {0x1102, "access size error"},
    {0x1103, "address range error"},
    {0x1104, "address range exceeded"},
    {0x110B, "response too long"},
    {0x110C, "parameter error"},
    {0x2002, "protected"},
    {0x2101, "read-only area"},
    {0x2102, "write protected"},
    {0x2201, "not executable while running"},
    {0x2202, "not executable in this mode"},
    {0x2301, "no such device"},
    {0x3001, "no access right"},
}};

// Fallback by the high byte of the masked code. The array length is written out, so adding a row
// means raising it, and a count set too high leaves zeroed rows with empty text at the end.
constexpr std::array<std::pair<std::uint8_t, std::string_view>, 16> kClasses{{
    {0x00, "normal completion"},
    {0x01, "local node error"},
    {0x02, "destination node error"},
    {0x03, "communications controller error"},
    {0x04, "service not supported"},
    {0x05, "routing table error"},
    {0x10, "command format error"},
    {0x11, "parameter error"},
    {0x20, "read not possible"},
    {0x21, "write not possible"},
    {0x22, "not executable in the current mode"},
    {0x23, "no such device"},
    {0x24, "cannot start or stop"},
    {0x25, "unit error"},
    {0x26, "command error"},
    {0x30, "access right error"},
}};

}  // namespace

void encode_command(const Node& dest, const Node& source, std::uint8_t sid, const Command& command,
                    std::vector<std::uint8_t>& out) {
  // Clearing keeps the capacity, so a reused buffer seldom reallocates. `command.data` must not
  // point into `out`, since its bytes are copied only after this.
  out.clear();
  out.reserve(header_size + 8 + command.data.size());
  // The header ends with the service ID at offset 9. Word and count go high byte first, so 999
  // words are sent as 0x03 0xE7. The count is not derived from the data, so the caller has to keep
  // the two in step.
  out.insert(out.end(), {kIcfCommand, 0x00, kGct, dest.network, dest.node, dest.unit,
                         source.network, source.node, source.unit, sid, mrc_memory_area,
                         command.src, command.area_code,
                         static_cast<std::uint8_t>(command.word >> 8),
                         static_cast<std::uint8_t>(command.word & 0xFF), command.bit,
                         static_cast<std::uint8_t>(command.count >> 8),
                         static_cast<std::uint8_t>(command.count & 0xFF)});
  out.insert(out.end(), command.data.begin(), command.data.end());
}

Reply match_reply(std::span<const std::uint8_t> datagram, std::uint8_t sid, std::uint8_t mrc,
                  std::uint8_t src) {
  Reply reply;
  // Twelve bytes reach up to the SRC at offset 11, the least needed to tell whose reply this is.
  // Anything shorter keeps the default status, foreign.
  if (datagram.size() < header_size + 2) return reply;
  if ((datagram[0] & kIcfResponseBit) == 0) return reply;
  if (datagram[9] != sid || datagram[10] != mrc || datagram[11] != src) return reply;
  // Checked only after the identity, so a short datagram counts as truncated only when it is ours:
  // 12 or 13 bytes here.
  if (datagram.size() < reply_data_offset) {
    reply.status = Reply::Status::truncated;
    return reply;
  }
  reply.status = Reply::Status::ok;
  reply.end_code = static_cast<std::uint16_t>(datagram[12] << 8 | datagram[13]);
  // A view into the caller's receive buffer, valid only until that buffer is reused; empty when
  // the reply is exactly 14 bytes.
  reply.data = datagram.subspan(reply_data_offset);
  return reply;
}

std::string end_code_text(std::uint16_t end_code) {
  // Flag bits go first, or a flagged code would miss both tables: 0x9143 becomes 0x1103.
  const std::uint16_t code = masked_end_code(end_code);
  const auto named = std::find_if(kCodes.begin(), kCodes.end(),
                                  [code](const auto& row) { return row.first == code; });
  if (named != kCodes.end()) return fmt::format("0x{:04x} {}", code, named->second);
  const auto main = static_cast<std::uint8_t>(code >> 8);
  // 0x1106 has no row of its own, so its high byte 0x11 gives "0x1106 parameter error".
  const auto cls = std::find_if(kClasses.begin(), kClasses.end(),
                                [main](const auto& row) { return row.first == main; });
  return fmt::format("0x{:04x} {}", code, cls != kClasses.end() ? cls->second : "unknown end code");
}

}  // namespace brenvo::driver::fins
