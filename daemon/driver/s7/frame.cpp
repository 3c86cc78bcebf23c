// S7 byte level: framing, headers, requests and answers, and the address mapping.
#include "daemon/driver/s7/frame.hpp"

#include <fmt/format.h>

#include "daemon/common/text/quote.hpp"

namespace brenvo::driver::s7 {

namespace {

// Builds S7 requests as bytes and takes answers apart, with no I/O and no state of its own. On the
// way out, check_address maps an address to an S7Item, the planners cut the items into batches
// that fit the negotiated PDU, a request builder lays out one batch, and data_tpdu and tpkt_frame
// wrap it. On the way in, tpkt_length, decode_tpdu and decode_header each take off one layer, and
// parse_read_items splits the data block. The decoders return views into the buffer they were
// given, so that buffer must outlive their results.
constexpr std::size_t kJobHeader = 10;
// Two bytes longer than a job header: the error class and error code that decode_header reads at
// offsets 10 and 11.
constexpr std::size_t kAckHeader = 12;
// Must equal what put_item_spec writes: 4 fixed bytes, 2 of count, 2 of DB number, 1 of area and 3
// of bit address.
constexpr std::size_t kItemSpec = 12;
// Return code, transport size and a 16-bit length stand before each value.
constexpr std::size_t kValueItemHeader = 4;

// High byte first. Only the low 16 bits are written, so callers must keep lengths within 65535.
void put16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Does no bounds check: the caller must have made sure of at + 2 bytes. The bytes 0x01 0xE0 read
// as 480.
std::uint16_t get16(ByteSpan b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::string too_short(std::size_t need, std::size_t have) {
  return fmt::format("buffer too short: need {} bytes, have {}", need, have);
}

// Narrows the DB number to 16 bits, so data block callers check its range beforehand, and the I, Q
// and M callers overwrite it with 0 afterwards. The bit index is dropped for non-bit access, where
// it would otherwise shift the bit address.
S7Item item(const PointAddress& a, Area area, TransportSize transport, bool bit) {
  return S7Item{.start = a.start,
                .db = static_cast<std::uint16_t>(a.db),
                .count = 1,
                .bit = bit ? a.bit_index : std::uint8_t{0},
                .transport = transport,
                .area = area};
}

TransportSize width(std::uint8_t bit_index) {
  if (bit_index == 0) return TransportSize::byte;
  if (bit_index == 1) return TransportSize::word;
  return TransportSize::dword;
}

// `param` and `data` are the byte lengths of the two parts that follow, so they must be known
// before either is written.
void put_job_header(Bytes& out, std::uint16_t reference, std::size_t param, std::size_t data) {
  out.insert(out.end(), {0x32, static_cast<std::uint8_t>(PduType::job), 0x00, 0x00});
  put16(out, reference);
  put16(out, param);
  put16(out, data);
}

void put_item_spec(Bytes& out, const S7Item& it) {
  out.insert(out.end(), {0x12, 0x0A, 0x10, static_cast<std::uint8_t>(it.transport)});
  put16(out, it.count);
  put16(out, it.db);
  out.push_back(static_cast<std::uint8_t>(it.area));
  // The address counts bits: byte 10, bit 3 is 10 * 8 + 3 = 83 and goes out as 00 00 53. Three
  // bytes are sent, which is enough for byte offsets up to 2097151.
  const std::uint32_t bit_address = it.start * 8 + it.bit;
  out.push_back(static_cast<std::uint8_t>((bit_address >> 16) & 0xFF));
  out.push_back(static_cast<std::uint8_t>((bit_address >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(bit_address & 0xFF));
}

// Bytes one result item takes in an answer's data block, fill byte included.
std::size_t answer_item_size(const S7Item& it) {
  const std::size_t n = element_size(it.transport);
  // A bit, byte or word takes 6 bytes and a dword 8.
  return kValueItemHeader + n + n % 2;
}

// Counts a fill byte after every odd value, also the last, where write_request leaves it out. The
// plan may therefore be one byte too high but never too low.
std::size_t value_item_size(const Bytes& value) {
  return kValueItemHeader + value.size() + value.size() % 2;
}

// Fills each batch greedily, in order, so the batches cover the items without gaps or overlap.
// `fits(first, n)` tells whether n items from `first` on go into one request. No items give no
// batches.
template <typename Fits>
Result<std::vector<Batch>> plan(std::size_t n, std::uint16_t pdu_size, Fits fits) {
  std::vector<Batch> batches;
  std::size_t at = 0;
  while (at < n) {
    Batch b{at, 0};
    while (at + b.count < n && b.count < kMaxItemsPerRequest && fits(b.first, b.count + 1)) ++b.count;
    // Not even one item fits. Going on would add 0 to `at` and loop forever.
    if (b.count == 0) {
      return fail(ErrorKind::ProtocolError,
                  fmt::format("s7: negotiated PDU size {} cannot carry item {} in one request",
                              pdu_size, at));
    }
    at += b.count;
    batches.push_back(b);
  }
  return batches;
}

}  // namespace

std::string hex_byte(std::uint8_t b) { return fmt::format("0x{:02X}", b); }

std::string_view transport_name(TransportSize t) {
  switch (t) {
    case TransportSize::bit: return "Bit";
    case TransportSize::byte: return "Byte";
    case TransportSize::word: return "Word";
    case TransportSize::dword: return "DWord";
  }
  return "Unknown";
}

std::string_view area_name(Area a) {
  switch (a) {
    case Area::process_input: return "ProcessInput";
    case Area::process_output: return "ProcessOutput";
    case Area::marker: return "Marker";
    case Area::data_block: return "DataBlock";
  }
  return "Unknown";
}

std::string_view pdu_type_name(PduType t) {
  switch (t) {
    case PduType::job: return "Job";
    case PduType::ack: return "Ack";
    case PduType::ack_data: return "AckData";
    case PduType::user_data: return "UserData";
  }
  return "Unknown";
}

// A bit travels as a whole byte, so its size is 1 like that of a byte.
std::size_t element_size(TransportSize t) {
  switch (t) {
    case TransportSize::bit:
    case TransportSize::byte: return 1;
    case TransportSize::word: return 2;
    case TransportSize::dword: return 4;
  }
  return 1;
}

Result<S7Item> check_address(const PointAddress& a) {
  if (a.bit_index > 7) {
    return refuse(fmt::format("s7 bit index must be 0-7, got {} for {}", a.bit_index, debug_text(a)));
  }
  if (a.start > kMaxByteOffset) {
    return refuse(fmt::format("s7 byte offset {} out of range (max {}) for {}", a.start,
                              kMaxByteOffset, debug_text(a)));
  }
  // Called only in the data block branches; the other areas have no DB number and ignore what the
  // address holds.
  const auto db_range = [&]() -> std::optional<DaemonError> {
    if (a.db > 0xFFFF) return DaemonError::protocol(fmt::format("s7 db number {} out of u16 range", a.db));
    return std::nullopt;
  };
  if (!a.area) {
    if (!a.bit) {
      return refuse(fmt::format(
          "s7 DB bit access required (DBn.DBX<off>.<bit>), got non-bit {}", debug_text(a)));
    }
    if (auto e = db_range()) return std::unexpected(*e);
    return item(a, Area::data_block, TransportSize::bit, true);
  }
  const char32_t area = *a.area;
  // D means a data block dword only with a DB number other than 0. With DB 0 it matches no branch
  // and ends in the refusal at the bottom.
  if (area == U'B' || area == U'W' || (area == U'D' && a.db != 0)) {
    const TransportSize t = area == U'B'   ? TransportSize::byte
                            : area == U'W' ? TransportSize::word
                                           : TransportSize::dword;
    if (a.bit) {
      return refuse(fmt::format("s7 {} {} address must be non-bit access, got {}",
                                area_name(Area::data_block), transport_name(t), debug_text(a)));
    }
    if (auto e = db_range()) return std::unexpected(*e);
    return item(a, Area::data_block, t, false);
  }
  if (area == U'I' || area == U'Q') {
    const Area s7_area = area == U'I' ? Area::process_input : Area::process_output;
    S7Item it = a.bit ? item(a, s7_area, TransportSize::bit, true)
                      : item(a, s7_area, width(a.bit_index), false);
    it.db = 0;
    return it;
  }
  if (area == U'M') {
    if (!a.bit) return refuse(fmt::format("s7 M area address must be bit access, got {}", debug_text(a)));
    S7Item it = item(a, Area::marker, TransportSize::bit, true);
    it.db = 0;
    return it;
  }
  return refuse(fmt::format(
      "s7 driver does not support address area {} (expected DB…/B/W/D, I/Q bit or M… bit), got {}",
      text::CharLiteral{area}, debug_text(a)));
}

bool is_valid_address(const PointAddress& address) { return check_address(address).has_value(); }

// The first byte counts those after it: 0x11 is 17, for 18 bytes in all. Adding or removing a byte
// means changing it as well.
Bytes connection_request(std::uint8_t rack_slot) {
  return {0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00, 0xC1, 0x02, 0x01,
          0x00, 0xC2, 0x02, 0x01, rack_slot, 0xC0, 0x01, 0x0A};
}

Bytes data_tpdu(ByteSpan pdu) {
  Bytes out;
  out.reserve(3 + pdu.size());
  // The leading 2 counts the two header bytes after it, so decode_tpdu finds the PDU at offset 3.
  out.insert(out.end(), {0x02, 0xF0, 0x80});
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

Decoded<Bytes> tpkt_frame(ByteSpan tpdu) {
  // The length field includes the TPKT header itself and has 16 bits; a larger total is refused
  // because put16 would cut it.
  const std::size_t total = tpdu.size() + kTpktHeaderSize;
  if (total > kTpktMaxSize) {
    return std::unexpected(
        fmt::format("frame too large: {} bytes exceeds TPKT maximum of 65535", total));
  }
  Bytes out;
  out.reserve(total);
  out.insert(out.end(), {0x03, 0x00});
  put16(out, total);
  out.insert(out.end(), tpdu.begin(), tpdu.end());
  return out;
}

// Needs just the header, so a reader can learn the size of the frame before the rest has arrived.
// The length returned includes the header.
Decoded<std::size_t> tpkt_length(ByteSpan h) {
  if (h.size() < kTpktHeaderSize) return std::unexpected(too_short(kTpktHeaderSize, h.size()));
  if (h[0] != 3 || h[1] != 0) {
    return std::unexpected(fmt::format("s7: invalid TPKT header [{}]", fmt::join(h.first(4), ", ")));
  }
  const std::size_t length = get16(h, 2);
  // A shorter length would make a caller's subtraction of the header size wrap.
  if (length < kTpktHeaderSize) {
    return std::unexpected(fmt::format("s7: TPKT total length too small: {}", length));
  }
  return length;
}

Decoded<Tpdu> decode_tpdu(ByteSpan b) {
  if (b.size() < 2) return std::unexpected(too_short(2, b.size()));
  // The length byte does not count itself: a value of 2 means a header of 3 bytes.
  const std::size_t header = std::size_t{b[0]} + 1;
  if (b.size() < header) return std::unexpected(too_short(header, b.size()));
  const std::uint8_t raw = b[1];
  // The low four bits are ignored, so 0xD1 is taken as 0xD0. The debug text and the error show the
  // byte as received.
  const std::uint8_t code = raw == 0xF0 ? raw : static_cast<std::uint8_t>(raw & 0xF0);
  std::string_view name;
  switch (code) {
    case 0xE0: name = "ConnectRequest"; break;
    case 0xD0: name = "ConnectConfirm"; break;
    case 0x80: name = "DisconnectRequest"; break;
    case 0xC0: name = "DisconnectConfirm"; break;
    case 0xF0: name = "Data"; break;
    case 0x70: name = "Error"; break;
    default: return std::unexpected(fmt::format("unsupported TPDU code: {}", hex_byte(raw)));
  }
  // A data header has three bytes, as data_tpdu writes it; a shorter one is refused even if the
  // buffer is long enough.
  if (code == 0xF0 && header < 3) return std::unexpected(too_short(3, header));
  Tpdu t{static_cast<TpduCode>(code), b.subspan(header), {}};
  t.debug = fmt::format("{} {{ code: {}, header_len: {}, user_data_len: {} }}", name, hex_byte(raw),
                        header, t.user_data.size());
  return t;
}

// The parameter and data lengths are returned as read and not compared with the bytes in `rest`,
// so the caller has to do that before cutting `rest` by them.
Decoded<Header> decode_header(ByteSpan b) {
  if (b.size() < kJobHeader) return std::unexpected(too_short(kJobHeader, b.size()));
  if (b[0] != 0x32) {
    return std::unexpected(fmt::format("invalid magic byte: expected 0x32, got {}", hex_byte(b[0])));
  }
  const std::uint8_t type = b[1];
  if (type != 1 && type != 2 && type != 3 && type != 7) {
    return std::unexpected(fmt::format("unsupported PDU type: {}", type));
  }
  Header h;
  h.type = static_cast<PduType>(type);
  h.reference = get16(b, 4);
  h.param_length = get16(b, 6);
  h.data_length = get16(b, 8);
  std::size_t size = kJobHeader;
  // Only these two types carry the error bytes, so the longer minimum can be tested only once the
  // type is known. For the others the error fields are left as Header sets them.
  if (h.type == PduType::ack || h.type == PduType::ack_data) {
    if (b.size() < kAckHeader) return std::unexpected(too_short(kAckHeader, b.size()));
    h.error_class = b[10];
    h.error_code = b[11];
    size = kAckHeader;
  }
  h.rest = b.subspan(size);
  return h;
}

Bytes setup_request() {
  Bytes out;
  // The 8 parameter bytes are the six below and the proposed PDU size, which lands at offset 6,
  // where decode_setup_parameter looks for it in the answer.
  put_job_header(out, 0, 8, 0);
  out.insert(out.end(), {0xF0, 0x00, 0x00, 0x01, 0x00, 0x01});
  put16(out, kProposedPduSize);
  return out;
}

// Returns the size the controller settled on. The planners have to be given this one, not the size
// proposed.
Decoded<std::uint16_t> decode_setup_parameter(ByteSpan p) {
  if (p.size() < 8) return std::unexpected(too_short(8, p.size()));
  if (p[0] != 0xF0) return std::unexpected(fmt::format("unsupported function code: {}", hex_byte(p[0])));
  return get16(p, 6);
}

Result<std::vector<Batch>> plan_reads(std::span<const S7Item> items, std::uint16_t pdu_size) {
  return plan(items.size(), pdu_size, [&](std::size_t first, std::size_t n) {
    // The 2 stands for the function code and the item count, which precede the items in requests
    // and answers alike.
    std::size_t answer = kAckHeader + 2;
    for (std::size_t i = first; i < first + n; ++i) answer += answer_item_size(items[i]);
    // Request and answer must both fit. With a PDU of 240 bytes the request allows (240 - 12) / 12
    // = 19 items; 19 dwords then need an answer of 14 + 19 * 8 = 166 bytes.
    return kJobHeader + 2 + kItemSpec * n <= pdu_size && answer <= pdu_size;
  });
}

// `values` must run parallel to `items`. A write sends specs and values, so a word costs 12 + 6 =
// 18 bytes: a PDU of 240 takes 12 of them (228 bytes), as a 13th would make 246.
Result<std::vector<Batch>> plan_writes(std::span<const S7Item> items, std::span<const Bytes> values,
                                       std::uint16_t pdu_size) {
  return plan(items.size(), pdu_size, [&](std::size_t first, std::size_t n) {
    std::size_t request = kJobHeader + 2 + kItemSpec * n;
    for (std::size_t i = first; i < first + n; ++i) request += value_item_size(values[i]);
    // The answer to a write holds just one return code byte for each item.
    return request <= pdu_size && kAckHeader + 2 + n <= pdu_size;
  });
}

Bytes read_request(std::uint16_t reference, std::span<const S7Item> items) {
  Bytes out;
  out.reserve(kJobHeader + 2 + kItemSpec * items.size());
  put_job_header(out, reference, 2 + kItemSpec * items.size(), 0);
  out.push_back(0x04);
  // The count has one byte, so a call must get one planned batch, not the whole list.
  out.push_back(static_cast<std::uint8_t>(items.size()));
  for (const S7Item& it : items) put_item_spec(out, it);
  return out;
}

Bytes write_request(std::uint16_t reference, std::span<const S7Item> items,
                    std::span<const Bytes> values) {
  // The header comes before the values and names their length, so the block is measured first. A
  // bit followed by a word takes 5 + 1 + 6 = 12 bytes; the other way round it takes 6 + 5 = 11,
  // with no fill at the end.
  std::size_t block = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    block += kValueItemHeader + values[i].size();
    if (values[i].size() % 2 != 0 && i + 1 < values.size()) ++block;
  }
  Bytes out;
  out.reserve(kJobHeader + 2 + kItemSpec * items.size() + block);
  put_job_header(out, reference, 2 + kItemSpec * items.size(), block);
  out.push_back(0x05);
  out.push_back(static_cast<std::uint8_t>(items.size()));
  for (const S7Item& it : items) put_item_spec(out, it);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const bool bit = items[i].transport == TransportSize::bit;
    out.push_back(0x00);
    out.push_back(bit ? 0x03 : 0x04);
    // The length counts bits: 1 for a bit item, 16 for a word.
    put16(out, bit ? 1 : values[i].size() * 8);
    out.insert(out.end(), values[i].begin(), values[i].end());
    // The same condition as in the measuring loop above; if the two differed, the data length in
    // the header would be wrong.
    if (values[i].size() % 2 != 0 && i + 1 < values.size()) out.push_back(0x00);
  }
  return out;
}

namespace {

std::string_view return_code_text(std::uint8_t code) {
  switch (code) {
    case 0x01: return "hardware fault";
    case 0x03: return "access to the object not allowed";
    case 0x05: return "address out of range";
    case 0x06: return "data type not supported";
    case 0x07: return "data type inconsistent";
    case 0x0A: return "object does not exist";
    default: return "refused";
  }
}

}  // namespace

// An error class of 0 means the header reports no error, so a fault belongs to a single point;
// otherwise it concerns the device.
Fault answer_fault(std::uint8_t error_class) { return error_class == 0 ? Fault::point : Fault::device; }

// Gives exactly n entries in request order, or refuses the whole block if it is cut short. A
// refused item becomes an entry of its own and does not stop the others. `first_index` only shifts
// the numbers in messages, so they name the position in the full list and not in the batch.
Result<std::vector<ItemRead>> parse_read_items(ByteSpan block, std::size_t n, std::size_t first_index) {
  std::vector<ItemRead> out;
  out.reserve(n);
  std::size_t p = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = first_index + k;
    // Cannot wrap: each step below moves p by no more than what is left.
    const std::size_t left = block.size() - p;
    if (left < 1) {
      return refuse(fmt::format("s7 read: item {} return code truncated (need 1, have {})", i, left));
    }
    if (block[p] != 0xFF) {
      // A refused item is its return code, a transport size and a length field, and no data
      // whatever the length says (node-snap7 leaves the length asked there); a device that sends
      // less ends the answer with it.
      out.emplace_back(std::unexpect, ItemRefusal{block[p], fmt::format("s7 read: item {} return code {} ({})", i,
                                                                        hex_byte(block[p]), return_code_text(block[p]))});
      p += std::min<std::size_t>(left, 4);
      continue;
    }
    if (left < 2) return refuse(fmt::format("s7 read: item {} transport truncated", i));
    if (left < 4) return refuse(fmt::format("s7 read: item {} bit_len truncated", i));
    const std::size_t bits = get16(block, p + 2);
    // Rounds up to whole bytes, so 1 bit gives 1 byte and 16 bits give 2.
    const std::size_t bytes = (bits + 7) / 8;
    if (left - 4 < bytes) {
      return refuse(fmt::format("s7 read: item {} data truncated (bit_len={}, need {} bytes, have {})",
                                i, bits, bytes, left - 4));
    }
    p += 4;
    out.emplace_back(std::in_place, block.begin() + static_cast<std::ptrdiff_t>(p),
                     block.begin() + static_cast<std::ptrdiff_t>(p + bytes));
    // For FF 03 00 01 01 00 FF and so on, the first item has 1 data byte and p is now 5; the fill
    // byte moves it to 6, where the next return code stands.
    p += bytes;
    // The fill byte after an odd item belongs to the framing whatever it holds (some servers leave
    // stale bytes there); only the next item's position matters.
    if (bytes % 2 != 0 && k + 1 < n && p < block.size()) ++p;
  }
  return out;
}

}  // namespace brenvo::driver::s7
