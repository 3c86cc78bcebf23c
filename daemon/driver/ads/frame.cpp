// AMS/TCP request frames, header parsing and the ADS error table.
#include "daemon/driver/ads/frame.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace brenvo::driver::ads {

namespace {

// Integers go out low byte first whatever the host's byte order, so 0x0102 is appended as 02 01;
// le16 and le32 undo this on the way in.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Appends eight bytes, the NetId as it stands and then the port, which is the layout address_at
// reads back.
void put_address(std::vector<std::uint8_t>& out, const AmsAddress& a) {
  out.insert(out.end(), a.net_id.begin(), a.net_id.end());
  put16(out, a.port);
}

// Reads b[0] and b[1] without a length check, so the caller must pass at least two bytes.
std::uint16_t le16(std::span<const std::uint8_t> b) {
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

AmsAddress address_at(std::span<const std::uint8_t> b) {
  AmsAddress a;
  std::copy_n(b.begin(), 6, a.net_id.begin());
  a.port = le16(b.subspan(6));
  return a;
}

// The array size must follow the rows: an extra row fails to compile, while a missing one leaves a
// zero-filled row that would give code 0 an empty description. Order doesn't matter, since the
// lookup is linear.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 46> kErrors{{
    {0x001, "internal error"},
    {0x002, "no real-time"},
    {0x003, "allocation locked, memory error"},
    {0x004, "mailbox full"},
    {0x005, "wrong HMSG"},
    {0x006, "target port not found"},
    {0x007, "target machine not found"},
    {0x008, "unknown command ID"},
    {0x009, "invalid task ID"},
    {0x00A, "no IO"},
    {0x00B, "unknown AMS command"},
    {0x00C, "Win32 error"},
    {0x00D, "port not connected"},
    {0x00E, "invalid AMS length"},
    {0x00F, "invalid AMS NetId"},
    {0x010, "installation level too low"},
    {0x012, "port disabled"},
    {0x013, "port already connected"},
    {0x018, "invalid AMS port"},
    {0x019, "no memory"},
    {0x01A, "TCP send error"},
    {0x01B, "host unreachable"},
    {0x700, "general device error"},
    {0x701, "service not supported"},
    {0x702, "invalid index group"},
    {0x703, "invalid index offset"},
    {0x704, "reading or writing not permitted"},
    {0x705, "parameter size not correct"},
    {0x706, "invalid data values"},
    {0x707, "device not ready"},
    {0x708, "device busy"},
    {0x709, "invalid context"},
    {0x70A, "insufficient memory"},
    {0x70B, "invalid parameter values"},
    {0x70C, "not found"},
    {0x70D, "syntax error"},
    {0x70E, "objects do not match"},
    {0x70F, "object already exists"},
    {0x710, "symbol not found"},
    {0x711, "invalid symbol version"},
    {0x712, "device in invalid state"},
    {0x716, "no more handles"},
    {0x718, "device not initialized"},
    {0x719, "device timeout"},
    {0x722, "symbol not active"},
    {0x723, "access denied"},
}};

}  // namespace

void encode_request(const AmsAddress& target, const AmsAddress& source, std::uint32_t invoke_id,
                    const Request& request, std::vector<std::uint8_t>& out) {
  const auto data_size = static_cast<std::uint32_t>(request.data.size());
  // The payload grows by one length field for Read, by one plus the data for Write, and by two
  // plus the data for ReadWrite. A ReadWrite with 12 bytes of data has 8 + 8 + 12 = 28. This sum
  // must match what is appended below, because both length fields are written before the body.
  std::uint32_t payload = 8;  // group, offset
  if (request.command == Command::read) payload += 4;
  if (request.command == Command::write) payload += 4 + data_size;
  if (request.command == Command::read_write) payload += 8 + data_size;
  // Clearing keeps the capacity, so a buffer reused across requests seldom allocates again.
  out.clear();
  out.reserve(frame_header_size + payload);
  put16(out, 0);
  // This length counts the AMS header and payload but not the 6 bytes of the TCP header: a Read,
  // with a payload of 12, writes 44 here in a frame of 50 bytes.
  put32(out, static_cast<std::uint32_t>(ams_header_size) + payload);
  put_address(out, target);
  put_address(out, source);
  put16(out, static_cast<std::uint16_t>(request.command));
  put16(out, state_request);
  put32(out, payload);
  // The error field, zero in a request.
  put32(out, 0);
  put32(out, invoke_id);
  put32(out, request.group);
  put32(out, request.offset);
  // For ReadWrite the read length comes before the write length, and the data follows both.
  if (request.command == Command::read || request.command == Command::read_write) {
    put32(out, request.read_length);
  }
  if (request.command != Command::read) {
    put32(out, data_size);
    out.insert(out.end(), request.data.begin(), request.data.end());
  }
}

// Bytes 2 to 5 hold the length of what follows the TCP header, so a value of 44 gives 50. The
// result isn't checked against max_ams_length here; that limit is left to the caller.
std::optional<std::size_t> frame_size(std::span<const std::uint8_t> received) {
  if (received.size() < tcp_header_size) return std::nullopt;
  return tcp_header_size + le32(received.subspan(2));
}

// Offsets count from the end of the TCP header. The fields are returned as received: command,
// flags and length are not checked, nor is length compared with the bytes present.
AmsHeader parse_header(std::span<const std::uint8_t> frame) {
  const auto h = frame.subspan(tcp_header_size);
  AmsHeader header;
  header.target = address_at(h);
  header.source = address_at(h.subspan(8));
  header.command = le16(h.subspan(16));
  header.state_flags = le16(h.subspan(18));
  header.length = le32(h.subspan(20));
  header.error = le32(h.subspan(24));
  header.invoke_id = le32(h.subspan(28));
  return header;
}

std::uint32_t le32(std::span<const std::uint8_t> b) {
  // Each byte is widened to unsigned before its shift, as a top byte of 0x80 or more shifted by 24
  // would reach the sign bit of an int.
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::string_view error_description(std::uint32_t code) {
  const auto it = std::find_if(kErrors.begin(), kErrors.end(),
                               [code](const auto& row) { return row.first == code; });
  return it != kErrors.end() ? it->second : "unknown ADS error";
}

// 0x20 and 0x40 have hints but no row in kErrors, so their description reads "unknown ADS error"
// and the hint carries the explanation.
std::string_view error_hint(std::uint32_t code) {
  switch (code) {
    case 0x20:
      return "；ADS 0x20：按句柄读/写不可用（RW_SYMVAL_BYHANDLE 0xF005）。HSL 类仿真器能取句柄但取不到值"
             "（取值链路残），请改用「直接内存寻址」 ig:offset[:size]（如 0x4020:0 即 M0）";
    case 0x40:
      return "；ADS 0x40：符号信息/按名读服务不可用（GET_SYMINFO_BYNAME 0xF007 / 按名读 0xF004）。HSL "
             "类仿真器未实现这些服务；真机 TwinCAT 下通常表示符号名不存在或拼写错误。请改用「直接内存寻址」 "
             "ig:offset[:size]（如 0x4020:0 即 M0）";
    case 0x710:
      return "；ADS 0x710：控制器中没有这个符号。请核对符号名的拼写与前缀（如 MAIN.counter、GVL.flag）";
    default:
      return "";
  }
}

}  // namespace brenvo::driver::ads
