// Payload codecs: codec points from samples, the JSON objects byte for byte, the protobuf bytes,
// the secret custom settings both leave out, and the protobuf payload read back by protoc and by
// python3-protobuf with the published schema.
#include "daemon/codec/payload.hpp"
#include "daemon/codec/data_point.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "daemon/config/secret.hpp"

namespace brenvo::codec {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a point the way production code does, through point_from_sample, so the tests exercise
// the conversion as well as the encoders. Quality index 1 ends up as GOOD, so callers name an
// index only when quality matters. An empty target key makes the conversion fall back to the point
// id, which is why most expected texts repeat the id as target_key.
CodecPoint pt(std::string device, std::string id, double value, std::uint8_t quality_index = 1,
              std::string target_key = "") {
  // The name is derived from the id, so a mix-up of the two members shows in the expected bytes.
  // The fixed ts of 5 reappears as ts=5 in the Python read-back; the JSON point objects carry no
  // timestamp of their own.
  return point_from_sample(SampleView{.device_id = device,
                                      .point_id = id,
                                      .name = "n-" + id,
                                      .target_key = target_key,
                                      .unit = "C",
                                      .value = value,
                                      .ts = 5,
                                      .quality_index = quality_index});
}

// Wraps points in a batch with a fixed gateway and time. The default argument still yields a
// devices map, only an empty one; a batch with a null devices pointer has to be built by hand, as
// the EmptyBatch test does.
PointBatch batch_of(std::vector<CodecPoint> points, DeviceMetaMap devices = {}) {
  PointBatch b;
  b.points = std::move(points);
  b.gateway_id = "gw-1";
  b.devices = std::make_shared<const DeviceMetaMap>(std::move(devices));
  // Nanoseconds with distinct digits in each group of three. JSON writes them divided down to
  // milliseconds, "1700000000123", while protobuf carries all of 1700000000123456789, so a
  // mistaken unit in either encoder is visible.
  b.ts = 1'700'000'000'123'456'789ULL;
  return b;
}

std::string text(const Payload& p) { return {p.begin(), p.end()}; }

// Two lowercase digits per byte, zero-padded: a byte of 5 becomes "05". Without the padding,
// different payloads could give the same text and the offsets used with substr below would no
// longer fall on byte boundaries.
std::string hex(const Payload& p) {
  std::string out;
  for (const std::uint8_t b : p) out += fmt::format("{:02x}", b);
  return out;
}

// Fixes how a sample turns into a codec point: index 0 to 5 maps to quality 2, 1, 2, 3, 1, 0, an
// index outside that range such as 9 maps to 2, and a non-finite value gives 3 whatever the index
// says. So infinity with index 1, which alone would be quality 1, still comes out as 3.
TEST(PointFromSample, QualityTargetKeyAndValueBytes) {
  struct Case {
    double value;
    std::uint8_t index;
    std::int32_t quality;
  };
  // One table for both conversions: the payload codecs' and the data plane's.
  const Case cases[] = {{1.5, 0, 2}, {1.5, 1, 1}, {1.5, 2, 2}, {1.5, 3, 3}, {1.5, 4, 1}, {1.5, 5, 0},
                        {kInf, 1, 3}, {-kInf, 4, 3}, {std::nan(""), 5, 3}, {1.5, 9, 2}};
  for (const Case& c : cases) {
    // The index is cast to int for the failure message because a std::uint8_t streams as a
    // character, and values this small would print as unreadable control codes.
    EXPECT_EQ(pt("d", "p", c.value, c.index).quality, c.quality) << c.value << " " << int(c.index);
    // The same row goes through the MappedSample overload. Both overloads must agree, or one
    // sample would carry a different quality depending on the route it took to the encoder.
    MappedSample m;
    m.point_id = "p";
    m.value = c.value;
    m.quality = c.index;
    EXPECT_EQ(point_from_sample(m).quality, c.quality) << c.value << " " << int(c.index);
  }
  const CodecPoint p = pt("d", "p", 1.0, 1);
  EXPECT_EQ(p.target_key, "p");
  EXPECT_EQ(pt("d", "p", 1.0, 1, "k").target_key, "k");
  // The value travels as the eight bytes of the double, lowest byte first: 1.0 is
  // 0x3FF0000000000000, so F0 3F come last. The explicit length 8 is needed because a string built
  // from the literal alone would end at its first zero byte and be empty.
  EXPECT_EQ(p.value, std::string("\0\0\0\0\0\0\xF0\x3F", 8));
  EXPECT_EQ(p.raw_value, 1.0);
}

TEST(JsonPayload, PointObjects) {
  // Takes the bit pattern instead of a double so that the sign and payload of a NaN are exactly
  // the ones under test; which pattern std::nan returns is left to the library.
  const auto point_with_bits = [](std::uint64_t bits) {
    CodecPoint p = pt("d", "p", std::bit_cast<double>(bits), 1);
    return point_json(p);
  };
  // Members stand in alphabetical order and without spaces, so the whole object can be compared as
  // text. The quality value and the rest are appended per case, since those are what the value and
  // index change.
  const std::string head = R"({"name":"n-p","point_id":"p","quality":)";
  // Index 4 also reads as GOOD. A whole number keeps its ".0", so a receiver that tells integers
  // from floats sees the same type for 20.0 as for 20.5.
  EXPECT_EQ(point_json(pt("d", "p", 20.0, 4)),
            head + R"("GOOD","raw_value":20.0,"target_key":"p","unit":"C","value":20.0})");
  EXPECT_EQ(point_json(pt("d", "p", 1e-7, 0)),
            head + R"("UNCERTAIN","raw_value":1e-7,"target_key":"p","unit":"C","value":1e-7})");
  // JSON has no literal for infinity or NaN, so both numeric members become null and the extra
  // value_f64 member names the value as text. Index 1 would mean GOOD, but the non-finite value
  // has already turned the quality to BAD in point_from_sample.
  EXPECT_EQ(point_with_bits(0x7FF0000000000000ULL),
            head + R"("BAD","raw_value":null,"target_key":"p","unit":"C","value":null,"value_f64":"Infinity"})");
  EXPECT_EQ(point_with_bits(0xFFF0000000000000ULL),
            head + R"("BAD","raw_value":null,"target_key":"p","unit":"C","value":null,"value_f64":"-Infinity"})");
  EXPECT_EQ(point_with_bits(0x7FF8000000000000ULL),
            head + R"("BAD","raw_value":null,"target_key":"p","unit":"C","value":null,"value_f64":"NaN"})");
  // Any other NaN pattern (here the sign bit set) is a bare null.
  EXPECT_EQ(point_with_bits(0xFFF8000000000000ULL),
            head + R"("BAD","raw_value":null,"target_key":"p","unit":"C","value":null})");
  // Set directly on the finished point because no sample index converts to quality 7 in the table
  // above. A number without a name must still give valid JSON, here the text QUALITY_INVALID. An
  // absent raw value is written as null, so the member itself stays in the object.
  CodecPoint odd = pt("d", "p", 1, 1);
  odd.quality = 7;
  odd.raw_value.reset();
  EXPECT_EQ(point_json(odd),
            head + R"("QUALITY_INVALID","raw_value":null,"target_key":"p","unit":"C","value":1.0})");
}

// Texts that need escapes or hold non-ASCII characters, and a raw value of its own (a derived
// point's): each member is written for itself.
TEST(JsonPayload, EscapedTextsAndARawValueOfItsOwn) {
  CodecPoint p = pt("d", "p", 2.5, 1);
  p.raw_value = 5.0;
  p.name = "a\"b\\c\td\x01";
  p.unit = "\xE2\x84\x83\x7F";  // U+2103 and DEL pass as they are
  p.target_key = "k/1";
  // The second half is an ordinary literal because a raw string would keep \xE2 as four characters
  // instead of turning it into one byte.
  EXPECT_EQ(point_json(p), R"({"name":"a\"b\\c\td\u0001","point_id":"p","quality":"GOOD","raw_value":5.0,)"
                           "\"target_key\":\"k/1\",\"unit\":\"\xE2\x84\x83\x7F\",\"value\":2.5}");
  // A physical point's long raw value: both members get the same digits.
  const std::string out = point_json(pt("d", "p", 1059438285926254.25, 1));
  EXPECT_NE(out.find(R"("raw_value":1059438285926254.2,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("value":1059438285926254.2})"), std::string::npos) << out;
}

// Points of device A stand on both sides of B's point. Grouping must gather points 1 and 3 into
// A's payload in their batch order, and A comes before B because its first point comes first.
TEST(JsonPayload, OnePayloadPerDeviceInFirstAppearanceOrder) {
  const PointBatch b = batch_of({pt("A", "1", 1), pt("B", "2", 2), pt("A", "3", 3)},
                                {{"A", DeviceMeta{"Pump", {}}}});
  const std::vector<Payload> payloads = encode_json_per_device(b);
  ASSERT_EQ(payloads.size(), 2U);
  // Template for the expected point objects: % stands for the id, which fills three places, and #
  // for the number, which fills two.
  const std::string point = R"({"name":"n-%","point_id":"%","quality":"GOOD","raw_value":#,"target_key":"%","unit":"C","value":#})";
  const auto p = [&](std::string id, std::string v) {
    std::string s = point;
    // Each pass replaces the first placeholder left and searches again from the start, so the loop
    // ends only if the inserted text does not contain the placeholder itself. The ids and numbers
    // used here contain neither % nor #.
    for (std::size_t at; (at = s.find('%')) != std::string::npos;) s.replace(at, 1, id);
    for (std::size_t at; (at = s.find('#')) != std::string::npos;) s.replace(at, 1, v);
    return s;
  };
  EXPECT_EQ(text(payloads[0]), R"({"device_id":"A","device_name":"Pump","enc":"json","gateway_id":"gw-1","points":[)" +
                                   p("1", "1.0") + "," + p("3", "3.0") + R"(],"ts":"1700000000123"})");
  // B has no DeviceMeta: an empty name and no custom members.
  EXPECT_EQ(text(payloads[1]), R"({"device_id":"B","device_name":"","enc":"json","gateway_id":"gw-1","points":[)" +
                                   p("2", "2.0") + R"(],"ts":"1700000000123"})");
  // The codec's own encode gives the first device's payload.
  EXPECT_EQ(JsonCodec{}.encode(b).value(), payloads[0]);
}

// Custom settings become members of the device object, sorted in among the fixed ones. On a name
// clash the custom value wins for enc, device_id and device_name, while the batch wins for
// gateway_id, points and ts. A custom "ts" of "x" therefore never shows, but a custom "enc" of
// "raw" does.
TEST(JsonPayload, CustomMembersTheirPrecedenceAndSecrets) {
  struct Case {
    std::map<std::string, std::string> custom;
    std::string object;
  };
  const Case cases[] = {
      // enc is replaced by the custom value; ts keeps the batch time.
      {{{"ts", "x"}, {"enc", "raw"}, {"site", "north"}},
       R"({"device_id":"D","device_name":"N","enc":"raw","gateway_id":"gw-1","points":[],"site":"north","ts":"2"})"},
      {{{"device_id", "other"}, {"device_name", "M"}, {"gateway_id", "x"}, {"points", "x"}, {"a", "1"}, {"z", "2"}},
       R"({"a":"1","device_id":"other","device_name":"M","enc":"json","gateway_id":"gw-1","points":[],"ts":"2","z":"2"})"},
      // Secrets never leave the gateway; "auth" names a scheme and is kept.
      {{{"password", "p"}, {"api_token", "t"}, {"header", "Authorization: Bearer t"}, {"Authorization", "x"},
        {"client_secret", "s"}, {"auth", "bearer"}, {"unit_id", "1"}},
       R"({"auth":"bearer","device_id":"D","device_name":"N","enc":"json","gateway_id":"gw-1","points":[],"ts":"2","unit_id":"1"})"},
      // Nor do scripts, where a device logs in; the hosts they may reach are no secret.
      {{{"http_pre_script", "login('pw')"}, {"http_post_script", "p()"}, {"Other_SCRIPT", "q()"},
        {"script_http_allow", "h:1"}, {"scripted", "yes"}},
       R"({"device_id":"D","device_name":"N","enc":"json","gateway_id":"gw-1","points":[],"script_http_allow":"h:1","scripted":"yes","ts":"2"})"},
  };
  for (const Case& c : cases) {
    PointBatch b = batch_of({}, {});
    // One nanosecond short of 3 ms. The expected "2" shows that milliseconds are cut off, not
    // rounded; rounding would give "3".
    b.ts = 2'999'999;
    // device_json is called directly with a batch without points, so each expected object shows
    // only the members that come from the device and the batch.
    EXPECT_EQ(device_json(b, "D", DeviceMeta{"N", c.custom}), c.object);
  }
}

// Repair has to reach every text: ids, names, units, and both the keys and values of custom
// settings. One byte sequence that is not UTF-8 would otherwise make the whole document invalid
// JSON for the receiver.
TEST(JsonPayload, InvalidUtf8BecomesTheReplacementCharacter) {
  CodecPoint p = pt("dev\xFF", "p\xC3", 1, 1);
  // The first two bytes of a three-byte character form one cut-off sequence and give one
  // replacement character. By contrast C0 AF in the custom value gives two, since C0 can never
  // start a character and AF is then a stray continuation byte.
  p.unit = "\xE2\x82";
  // The map key holds the same ill-formed bytes as the point's device id. The expected payload has
  // the device's name and custom member, so the lookup must match despite the bad byte; repairing
  // only one side before the lookup would lose both.
  PointBatch b = batch_of({p}, {{"dev\xFF", DeviceMeta{"na\x80me", {{"k\xFE", "v\xC0\xAF"}}}}});
  const std::vector<Payload> payloads = encode_json_per_device(b);
  ASSERT_EQ(payloads.size(), 1U);
  const std::string out = text(payloads[0]);
  EXPECT_EQ(out, "{\"device_id\":\"dev\xEF\xBF\xBD\",\"device_name\":\"na\xEF\xBF\xBDme\",\"enc\":\"json\","
                 "\"gateway_id\":\"gw-1\",\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\xEF\xBF\xBD\",\"points\":[{\"name\":"
                 "\"n-p\xEF\xBF\xBD\",\"point_id\":\"p\xEF\xBF\xBD\",\"quality\":\"GOOD\",\"raw_value\":1.0,"
                 "\"target_key\":\"p\xEF\xBF\xBD\",\"unit\":\"\xEF\xBF\xBD\",\"value\":1.0}],"
                 "\"ts\":\"1700000000123\"}");
}

// The two entry points differ on a batch without points: encode_json_per_device yields no payload
// at all, while encode still yields one object, with an empty device id and an empty points array.
TEST(JsonPayload, EmptyBatch) {
  PointBatch b = batch_of({});
  b.gateway_id = "gw-unset";
  EXPECT_TRUE(encode_json_per_device(b).empty());
  EXPECT_EQ(text(JsonCodec{}.encode(b).value()),
            R"({"device_id":"","device_name":"","enc":"json","gateway_id":"gw-unset","points":[],"ts":"1700000000123"})");
  // A default batch has a null devices pointer, an empty gateway id and time 0. The encoder must
  // not follow that pointer, and it still writes the empty and zero members, because the JSON form
  // leaves out no fixed member.
  PointBatch no_devices;  // no devices map at all
  EXPECT_EQ(text(JsonCodec{}.encode(no_devices).value()),
            R"({"device_id":"","device_name":"","enc":"json","gateway_id":"","points":[],"ts":"0"})");
  EXPECT_TRUE(JsonCodec{}.per_device_payloads());
  EXPECT_EQ(JsonCodec{}.content_type(), "application/json");
}

// Compares whole messages in hex. Each field starts with a tag byte, the field number times eight
// plus the wire type: 0a is field 1 with a length, 28 is field 5 as a varint, 39 is field 7 as
// eight fixed bytes. Fields are expected in ascending order, so a reordering fails here even
// though a protobuf reader would accept it.
TEST(ProtobufPayload, ExactBytes) {
  struct Case {
    std::string name;
    PointBatch batch;
    std::string hex;
  };
  // Base point for the other cases: quality, ts and unit stay at their defaults, so their fields
  // 6, 5 and 4 must be missing from the bytes, as proto3 leaves out zero and empty values.
  CodecPoint zero;
  zero.device_id = "d";
  zero.point_id = "p";
  zero.name = "n";
  zero.target_key = "k";
  // Eight zero bytes are a non-empty string and are therefore written, unlike a numeric zero in an
  // ordinary proto3 field.
  zero.value = std::string(8, '\0');
  zero.raw_value = 0.0;
  CodecPoint good = zero;
  good.quality = 1;
  good.ts = 300;
  good.unit = "C";
  // Field 7 tracks presence: a raw value of 0.0 is written as 39 and eight zero bytes, a missing
  // one is left out. Dropping zeros here would make a real reading of 0 look like no reading.
  good.raw_value.reset();
  CodecPoint negative = zero;
  negative.quality = -1;
  PointBatch empty;
  empty.gateway_id = "gw-unset";
  empty.ts = 300;
  PointBatch devices;
  // Three ways a device can end up with little to send. Entry b mixes a setting with an empty key
  // and value, which must survive as the zero-length entry 1200, with a secret, which must vanish
  // without leaving an empty entry behind.
  devices.devices = std::make_shared<const DeviceMetaMap>(DeviceMetaMap{
      {"a", DeviceMeta{}}, {"b", DeviceMeta{"N", {{"", ""}, {"password", "x"}}}}, {"c", DeviceMeta{"", {{"token", "t"}}}}});
  PointBatch annex;
  // The empty second text is left out, so field 2 is missing from the expected bytes between
  // 0a0178 and 1801.
  annex.annex = Annex{"x", "", 1, "z"};
  CodecPoint ill_formed = zero;
  // The bad byte grows from one byte to three when repaired. Lengths must be taken from the
  // repaired text: the id becomes four bytes long and the point grows from 31 (1f) to 34 (22)
  // bytes.
  ill_formed.device_id = "d\xFF";
  PointBatch ill_formed_batch{{ill_formed}, "g\xC3", {}, nullptr, 0};
  // The 31 bytes of the plain point, without the outer tag and length 0a1f. Other cases cut it in
  // hex digits, two per byte: the first 32 digits are fields 1 to 3, where quality is inserted,
  // and the first 6 are the device id. A negative quality is widened to 64 bits, so its tag and
  // ten-byte varint bring the length to 42, or 2a.
  const std::string zero_point = "0a01641201701a08000000000000000039000000000000000042016e4a016b";
  const Case cases[] = {
      // Fields 1, 2, 3 (eight zero bytes), 7 (0.0 is written), 8 and 9 only.
      {"ZeroPoint", PointBatch{{zero}, "", {}, nullptr, 0}, "0a1f" + zero_point},
      {"EmptyBatch", empty, "10ac021a086777" "2d756e736574"},
      {"QualityTsUnit", PointBatch{{good}, "", {}, nullptr, 0},
       "0a1e0a01641201701a080000000000000000220143" "28ac02" "3001" "42016e4a016b"},
      {"NegativeQualityTakesTenBytes", PointBatch{{negative}, "", {}, nullptr, 0},
       "0a2a" + zero_point.substr(0, 32) + "30ffffffffffffffffff01" + zero_point.substr(32)},
      // a: key only; b: name and one (empty) custom entry, its secret left out; c: only a secret, so key only.
      {"Devices", devices, "2a030a0161" "2a0a0a016212050a014e1200" "2a030a0163"},
      {"Annex", annex, "22080a0178180122017a"},
      // proto3 receivers refuse strings that are not UTF-8: ill-formed bytes become U+FFFD.
      {"InvalidUtf8", ill_formed_batch, "0a22" "0a0464efbfbd" + zero_point.substr(6) + "1a0467efbfbd"},
  };
  for (const Case& c : cases) {
    const Payload out = ProtobufCodec{}.encode(c.batch).value();
    EXPECT_EQ(hex(out), c.hex) << c.name;
    // The encoder works out the total length before it writes. If that count were too small the
    // buffer would have to grow, and if too large it would keep unused room; either way capacity
    // and size would differ even though the bytes are right.
    EXPECT_EQ(out.capacity(), out.size()) << c.name << ": the length pass must be exact";
  }
  EXPECT_FALSE(ProtobufCodec{}.per_device_payloads());
  EXPECT_EQ(ProtobufCodec{}.content_type(), "application/x-protobuf");
}

// A varint holds seven bits per byte, lowest group first, with the top bit set on all but the last
// byte. 300 is 2 * 128 + 44, so it gives 44 + 128 = ac and then 02. The cases sit on both sides of
// the steps from one to two and two to three bytes, and the largest value needs the full ten.
TEST(ProtobufPayload, Varints) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "00"}, {1, "01"}, {127, "7f"}, {128, "8001"}, {300, "ac02"}, {16383, "ff7f"}, {16384, "808001"},
      {std::numeric_limits<std::uint64_t>::max(), "ffffffffffffffffff01"}};
  for (const auto& [v, expected] : cases) {
    Payload out;
    encode_varint(v, out);
    EXPECT_EQ(hex(out), expected) << v;
  }
}

// A batch of several points and devices, the form every outlet publishes.
PointBatch sample_batch() {
  // The points differ where the read-back is likely to go wrong: one with its own target key, one
  // with a negative infinity that turns the quality to BAD, and one whose value and raw value are
  // 0.0 and must still arrive.
  std::vector<CodecPoint> points{pt("boiler", "40001", 21.5, 1, "temp"), pt("boiler", "40003", -kInf, 1),
                                 pt("pump-2", "v", 0.0, 4)};
  // An empty unit is left out of the protobuf bytes, and the reader must give back an empty text
  // for it.
  points[2].unit.clear();
  points[2].ts = 1'700'000'000'000'000'000ULL;
  // The password and the script hold recognisable words that the read-back test searches for in
  // the decoded bytes. "auth" must survive beside them. "spare" has no points, yet protobuf still
  // lists it, as it sends every device of the map.
  return batch_of(std::move(points),
                  {{"boiler", DeviceMeta{"Boiler 1", {{"site", "north"}, {"password", "hunter2"}, {"auth", "basic"},
                                                       {"http_pre_script", "login('hunter3')"}}}},
                   {"pump-2", DeviceMeta{}},
                   {"spare", DeviceMeta{"", {{"line", "3"}}}}});
}

// Runs a shell command and returns its standard output; fails the test on a non-zero exit.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // A null pipe must not reach fread or pclose, so the failure is recorded and an empty text
  // returned; the caller's own checks then fail as well, without a crash.
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[4096];
  // Reads until fread returns 0, so output longer than the buffer is collected in pieces. The pipe
  // is drained before pclose, which waits for the command; a command still writing to a full pipe
  // would otherwise not finish normally.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // pclose returns the wait status of the shell, which is 0 only after a normal exit with code 0.
  // Only standard output is captured, so error messages of the command appear in the test's own
  // output.
  EXPECT_EQ(pclose(pipe), 0) << command << "\n" << out;
  return out;
}

// Holds a payload on disk for as long as the object lives, since the decoders are separate
// programs. The process id in the name keeps test processes that run side by side apart; two
// objects alive at once in one process would share the same path.
class PayloadFile {
public:
  explicit PayloadFile(const Payload& payload)
      : path_(std::filesystem::temp_directory_path() / fmt::format("brenvo-payload-{}.bin", getpid())) {
    // The stream is a temporary that is closed at the end of this statement, so the bytes are on
    // file before the constructor returns and a command can read them. Binary mode keeps payload
    // bytes that look like line ends unchanged.
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(payload.data()),
                                                 static_cast<std::streamsize>(payload.size()));
  }
  // Runs as well when an ASSERT leaves the test early, so a failed run leaves no payload behind.
  ~PayloadFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

private:
  std::filesystem::path path_;
};

TEST(ProtobufPayload, ReadBackByProtocAndByPythonWithThePublishedSchema) {
  // Must stay a named variable: a temporary would delete its file at the end of this line, before
  // either command has opened it.
  const PayloadFile file(ProtobufCodec{}.encode(sample_batch()).value());

  // Decoding without a schema shows field numbers and everything on the wire, including fields the
  // published schema might not know. That makes it the right place to look for secrets that
  // slipped in.
  const std::string raw = run("protoc --decode_raw < " + file.path());
  EXPECT_NE(raw.find("3: \"gw-1\""), std::string::npos) << raw;
  EXPECT_NE(raw.find("2: 1700000000123456789"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("hunter2"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("hunter3"), std::string::npos) << raw;

  // The BRENVO_ names are macros that expand to string literals, so the compiler joins them with
  // the text between them; the spaces inside the quotes separate the command's arguments.
  const std::string decoded =
      run(std::string(BRENVO_PYTHON " " BRENVO_CODEC_TEST_DIR "/decode_payload.py " BRENVO_PROTO_DIR " ") +
          file.path());
  // Checks meaning rather than bytes: the schema must give each field the name and type the
  // encoder meant. The second point has key=40003 because its target key fell back to the id, and
  // boiler's custom list holds auth and site but neither secret.
  EXPECT_EQ(decoded,
            "batch gateway_id=gw-1 ts=1700000000123456789 annex=False\n"
            "point boiler/40001 name=n-40001 key=temp unit=C value=21.5 raw=21.5 ts=5 quality=GOOD\n"
            "point boiler/40003 name=n-40003 key=40003 unit=C value=-inf raw=-inf ts=5 quality=BAD\n"
            "point pump-2/v name=n-v key=v unit= value=0.0 raw=0.0 ts=1700000000000000000 quality=GOOD\n"
            "device boiler name=Boiler 1 custom=auth=basic,site=north\n"
            "device pump-2 name= custom=\n"
            "device spare name= custom=line=3\n");
}

// One codec serves every batch of every configuration and keeps the device entries it wrote for
// the current devices map: each payload must still be the bytes a fresh codec writes.
TEST(ProtobufPayload, KeptDeviceEntriesMatchAFreshEncodeAcrossConfigurations) {
  // A const codec still keeps entries between calls, so one object shared by const reference
  // carries state from batch to batch. All steps below use this one object, in order, and each
  // depends on what the previous step left in it.
  const ProtobufCodec kept;
  PointBatch batch = sample_batch();
  // The reference is a codec built for this one call, which can have kept nothing. Comparing
  // against it avoids fixed bytes for each step, and the capacity check shows that the length
  // count is right for reused entries as well.
  const auto expect_fresh = [&](const char* step) {
    const Payload out = kept.encode(batch).value();
    EXPECT_EQ(hex(out), hex(ProtobufCodec{}.encode(batch).value())) << step;
    EXPECT_EQ(out.capacity(), out.size()) << step;
  };
  expect_fresh("first configuration");
  // Only the points and the time change while the devices pointer stays the same, so entries kept
  // from the first step may be reused, but nothing of the old points or time may be.
  batch.points[0] = pt("boiler", "40001", 99.0, 3);
  batch.ts += 1'000'000'000;
  expect_fresh("next cycle, same configuration");

  // A configuration change: renamed device, a new one, a changed setting, an ill-formed name.
  DeviceMetaMap changed = *batch.devices;
  changed["boiler"].name = "Boiler A";
  changed["boiler"].custom["site"] = "south";
  changed["new"] = DeviceMeta{"N\xFF", {{"k", "v"}}};
  // The edited copy goes into a new shared map instead of changing the old one in place; the map
  // is const once it is in a batch, so a changed configuration shows itself as a different map.
  batch.devices = std::make_shared<const DeviceMetaMap>(std::move(changed));
  expect_fresh("changed configuration");

  // Without a map the payload must have no device entries, so those kept from the last
  // configuration must not be written again.
  batch.devices.reset();
  expect_fresh("no devices map");

  // The next configuration's map at the address of the previous one, which is gone.
  alignas(DeviceMetaMap) unsigned char storage[sizeof(DeviceMetaMap)];
  // Builds the map inside the given storage so that two maps in turn get the same address, which
  // the heap would only do by chance. The deleter calls the destructor and frees nothing, because
  // the memory is a local array.
  const auto map_in_storage = [&](DeviceMetaMap contents) {
    const auto* map = new (storage) DeviceMetaMap(std::move(contents));
    return std::shared_ptr<const DeviceMetaMap>(map, [](const DeviceMetaMap* m) { m->~DeviceMetaMap(); });
  };
  batch.devices = map_in_storage({{"a", DeviceMeta{"A", {}}}});
  expect_fresh("a map");
  // The first map has to be destroyed before the next one is built in the same bytes, so the reset
  // cannot be left to the assignment below, which would build the new map first.
  batch.devices.reset();
  // Both maps have one device with one-letter key and name, so a stale entry would even have the
  // right length. Only the bytes differ, and a codec that recognised a map by its address alone
  // would send device a instead of b.
  batch.devices = map_in_storage({{"b", DeviceMeta{"B", {}}}});
  expect_fresh("the next map at the same address");
}

// ---- Published bytes of whole batches --------------------------------------------------------

// A CodecPoint as the data plane makes it, with the value given as its bit pattern when needed.
CodecPoint sample(std::string device, std::string id, double value, std::uint8_t quality_index = 1) {
  CodecPoint p = pt(std::move(device), std::move(id), value, quality_index);
  // A present-day time in nanoseconds takes nine varint bytes, 8080a8b1e39fe7cb17, which recur in
  // each expected point; the helper's default of 5 would take only one.
  p.ts = 1'700'000'000'000'000'000ULL;
  return p;
}

// Pairs with the PublishedBytes entry of the same name and position; a new batch needs an entry in
// both tables.
struct BytesCase {
  const char* name;
  PointBatch batch;
};

// Batches the data plane publishes: numbers of every form, booleans as 0/1, non-finite values,
// BAD quality, derived points, texts that need escapes or repair, custom members around and in
// place of the fixed ones, devices without points and points of devices the map lacks.
std::vector<BytesCase> bytes_cases() {
  // One map shared by several batches, so that entries kept for it are used again. The settings of
  // plc-1 sort before, between and after the fixed JSON members. Its custom "ts" is lost in JSON
  // to the batch time, but protobuf keeps settings in a list of their own, so "ts" and "enc" both
  // arrive there unchanged.
  const auto plant = std::make_shared<const DeviceMetaMap>(DeviceMetaMap{
      {"plc-1", DeviceMeta{"Line 1", {{"aa", "first"}, {"area", "A"}, {"enc", "raw"}, {"password", "x"},
                                      {"quality", "q"}, {"ts", "x"}, {"zone", "z9"}}}},
      {"plc-2", DeviceMeta{"", {{"device_name", "named by custom"}, {"site", "north"}}}},
      {"spare", DeviceMeta{"Spare", {{"line", "3"}}}},
      {"\xE6\xB8\xA9\xE5\xBA\xA6-dev", DeviceMeta{"\xE7\x82\x89 \"1\"", {{"note", "tab\there"}}}},
  });
  std::vector<BytesCase> cases;

  PointBatch numbers;
  numbers.gateway_id = "gw-7";
  numbers.ts = 1'700'000'000'987'654'321ULL;
  numbers.devices = plant;
  // Values at the edges of number formatting. 1e15 is written out as 1000000000000000.0 while 1e16
  // stays 1e16, -0.0 keeps its sign, and 0.1 + 0.2 needs all 17 digits. The literal
  // -9007199254740993.0 has no double of its own and is already ...992 before it reaches an
  // encoder.
  for (const auto& [id, v] : std::vector<std::pair<std::string, double>>{
           {"int", 20.0}, {"neg", -3.25}, {"zero", 0.0}, {"negzero", -0.0}, {"small", 1e-7},
           {"big", 123456789012.0}, {"huge", 1e21}, {"tie", 1059438285926254.25}, {"sum", 0.1 + 0.2},
           {"tiny", -1e-300}, {"p53", 9007199254740992.0}, {"m53", -9007199254740993.0}, {"e16", 1e16},
           {"e15", 123456789012345.0}, {"on", 1.0}, {"off", 0.0}, {"third", 1.0 / 3.0},
           {"below53", 9007199254740991.0}, {"e15whole", 1e15}, {"hundred", 100.0}, {"minus", -1.0},
           {"i64", -4611686018427387904.0}}) {
    numbers.points.push_back(sample("plc-1", id, v));
  }
  // Copied, not moved, because the batch is used again further down as the base for the next
  // cycle.
  cases.push_back({"Numbers", numbers});

  PointBatch odd;
  odd.gateway_id = "gw-7";
  odd.ts = 1'700'000'001'000'000'000ULL;
  odd.devices = plant;
  // A point of plc-2 comes first, so its JSON payload is expected before that of plc-1, against
  // the alphabetical order. The later points alternate between the two, and the protobuf form
  // keeps them all in batch order.
  odd.points.push_back(sample("plc-2", "nan", std::nan("")));
  odd.points.push_back(sample("plc-1", "inf", std::numeric_limits<double>::infinity()));
  odd.points.push_back(sample("plc-2", "ninf", -std::numeric_limits<double>::infinity()));
  // A NaN with the sign bit and a further low bit set. JSON can only write null for it, without
  // value_f64, whereas protobuf carries the bytes 010000000000f8ff as they are.
  odd.points.push_back(sample("plc-2", "snan", std::bit_cast<double>(0xFFF8000000000001ULL)));
  // Bad quality does not hide a finite number: 7.5 is still published in both members. The next
  // two points cover the other outcomes; index 5 gives quality 0, which JSON names
  // QUALITY_UNSPECIFIED and protobuf leaves out.
  odd.points.push_back(sample("plc-2", "bad", 7.5, 3));
  odd.points.push_back(sample("plc-2", "uncertain", 7.5, 0));
  odd.points.push_back(sample("plc-2", "sim", 7.5, 5));
  CodecPoint derived = sample("plc-1", "derived", 12.5);
  // Only the raw value is replaced, so value stays 12.5 and raw_value becomes 25.0. An encoder
  // that wrote one number for both members would fail here.
  derived.raw_value = 25.0;
  odd.points.push_back(derived);
  CodecPoint no_raw = sample("plc-1", "no-raw", 4.0, 4);
  no_raw.raw_value.reset();
  odd.points.push_back(no_raw);
  CodecPoint short_value = sample("plc-2", "short", 1.0);
  // Three bytes cannot be read as a double. JSON writes value as null, again without value_f64,
  // and still gives raw_value as 1.0; protobuf passes the three bytes through with length 3.
  short_value.value = "abc";
  odd.points.push_back(short_value);
  cases.push_back({"NonFiniteQualityAndDerived", odd});

  PointBatch texts;
  texts.gateway_id = "gw \"quoted\"";
  texts.ts = 1'700'000'002'000'000'000ULL;
  texts.devices = plant;
  CodecPoint unicode = sample("\xE6\xB8\xA9\xE5\xBA\xA6-dev", "t1", 21.5);
  unicode.name = "\xE6\xB8\xA9\xE5\xBA\xA6 \xE2\x84\x83";
  unicode.unit = "m\xC2\xB3/h";
  unicode.target_key = "plant/\xE6\xB8\xA9";
  texts.points.push_back(unicode);
  CodecPoint escaped = sample("\xE6\xB8\xA9\xE5\xBA\xA6-dev", "t2", -1.0);
  escaped.name = "a\"b\\c\nd\te\x01\x1F\x7F";
  // An empty unit stays in JSON as an empty text but takes no bytes in protobuf.
  escaped.unit = "";
  texts.points.push_back(escaped);
  // A device the map lacks, with a bad byte in its id. JSON gives it a payload of its own with an
  // empty name and no custom members, while protobuf sends the point and adds no device entry for
  // it.
  CodecPoint broken = sample("unknown\xFF", "p\xC3", 2.0);
  broken.unit = "\xE2\x82";
  texts.points.push_back(broken);
  texts.points.push_back(sample("plc-2", "last", 3.0));
  cases.push_back({"Texts", texts});

  // The next cycle of another gateway over the same devices map.
  PointBatch next = numbers;
  // The copy shares the devices pointer with the first batch, so device entries may be reused, but
  // gateway and time differ and must come from this batch.
  next.gateway_id = "gw-8";
  next.ts += 1'000'000'000;
  // Cuts the batch to the points "int" and "neg". The first is then replaced by one of plc-2,
  // which also turns the order of the JSON payloads round compared with the map.
  next.points.resize(2);
  next.points[0] = sample("plc-2", "int", 21.0);
  cases.push_back({"SameMapOtherGatewayAndCycle", next});

  // The devices pointer stays null, and 5'000'000 ns must come out as "5" in JSON.
  PointBatch bare;
  bare.gateway_id = "gw-9";
  bare.ts = 5'000'000;
  bare.points.push_back(sample("solo", "v", 1.0));
  cases.push_back({"NoDevicesMap", bare});
  return cases;
}


// The bytes each case was published as before the encoders kept anything between batches: the
// JSON payloads in order, then the protobuf payload in hex.
struct PublishedBytes {
  // The name is compared with the one in BytesCase before any bytes are, so entries that slipped
  // by one position are reported as such. The json list holds one text per device, in order of
  // first appearance, and its front is also what JsonCodec's encode must return.
  const char* name;
  std::vector<std::string> json;
  std::string protobuf_hex;
};

const std::vector<PublishedBytes>& published_bytes() {
  // Built once on the first call and handed out by reference. Non-ASCII bytes are written in
  // octal, which ends after three digits; a hex escape would swallow following letters such as a
  // to f. A protobuf entry reads as points (0a), then time (10), gateway (1a) and devices (2a):
  // the first, 0a3a, is a point of 58 bytes.
  static const std::vector<PublishedBytes> bytes{
    {"Numbers",
     {"{\"aa\":\"first\",\"area\":\"A\",\"device_id\":\"plc-1\",\"device_name\":\"Line 1\",\"enc\":\"ra"
      "w\",\"gateway_id\":\"gw-7\",\"points\":[{\"name\":\"n-int\",\"point_id\":\"int\",\"quality\":\"G"
      "OOD\",\"raw_value\":20.0,\"target_key\":\"int\",\"unit\":\"C\",\"value\":20.0},{\"name\":\"n-neg"
      "\",\"point_id\":\"neg\",\"quality\":\"GOOD\",\"raw_value\":-3.25,\"target_key\":\"neg\",\"unit\""
      ":\"C\",\"value\":-3.25},{\"name\":\"n-zero\",\"point_id\":\"zero\",\"quality\":\"GOOD\",\"raw_va"
      "lue\":0.0,\"target_key\":\"zero\",\"unit\":\"C\",\"value\":0.0},{\"name\":\"n-negzero\",\"point_"
      "id\":\"negzero\",\"quality\":\"GOOD\",\"raw_value\":-0.0,\"target_key\":\"negzero\",\"unit\":\"C"
      "\",\"value\":-0.0},{\"name\":\"n-small\",\"point_id\":\"small\",\"quality\":\"GOOD\",\"raw_value"
      "\":1e-7,\"target_key\":\"small\",\"unit\":\"C\",\"value\":1e-7},{\"name\":\"n-big\",\"point_id\""
      ":\"big\",\"quality\":\"GOOD\",\"raw_value\":123456789012.0,\"target_key\":\"big\",\"unit\":\"C\""
      ",\"value\":123456789012.0},{\"name\":\"n-huge\",\"point_id\":\"huge\",\"quality\":\"GOOD\",\"raw"
      "_value\":1e21,\"target_key\":\"huge\",\"unit\":\"C\",\"value\":1e21},{\"name\":\"n-tie\",\"point"
      "_id\":\"tie\",\"quality\":\"GOOD\",\"raw_value\":1059438285926254.2,\"target_key\":\"tie\",\"uni"
      "t\":\"C\",\"value\":1059438285926254.2},{\"name\":\"n-sum\",\"point_id\":\"sum\",\"quality\":\"G"
      "OOD\",\"raw_value\":0.30000000000000004,\"target_key\":\"sum\",\"unit\":\"C\",\"value\":0.300000"
      "00000000004},{\"name\":\"n-tiny\",\"point_id\":\"tiny\",\"quality\":\"GOOD\",\"raw_value\":-1e-3"
      "00,\"target_key\":\"tiny\",\"unit\":\"C\",\"value\":-1e-300},{\"name\":\"n-p53\",\"point_id\":\""
      "p53\",\"quality\":\"GOOD\",\"raw_value\":9007199254740992.0,\"target_key\":\"p53\",\"unit\":\"C"
      "\",\"value\":9007199254740992.0},{\"name\":\"n-m53\",\"point_id\":\"m53\",\"quality\":\"GOOD\","
      "\"raw_value\":-9007199254740992.0,\"target_key\":\"m53\",\"unit\":\"C\",\"value\":-9007199254740"
      "992.0},{\"name\":\"n-e16\",\"point_id\":\"e16\",\"quality\":\"GOOD\",\"raw_value\":1e16,\"target"
      "_key\":\"e16\",\"unit\":\"C\",\"value\":1e16},{\"name\":\"n-e15\",\"point_id\":\"e15\",\"quality"
      "\":\"GOOD\",\"raw_value\":123456789012345.0,\"target_key\":\"e15\",\"unit\":\"C\",\"value\":1234"
      "56789012345.0},{\"name\":\"n-on\",\"point_id\":\"on\",\"quality\":\"GOOD\",\"raw_value\":1.0,\"t"
      "arget_key\":\"on\",\"unit\":\"C\",\"value\":1.0},{\"name\":\"n-off\",\"point_id\":\"off\",\"qual"
      "ity\":\"GOOD\",\"raw_value\":0.0,\"target_key\":\"off\",\"unit\":\"C\",\"value\":0.0},{\"name\":"
      "\"n-third\",\"point_id\":\"third\",\"quality\":\"GOOD\",\"raw_value\":0.3333333333333333,\"targe"
      "t_key\":\"third\",\"unit\":\"C\",\"value\":0.3333333333333333},{\"name\":\"n-below53\",\"point_i"
      "d\":\"below53\",\"quality\":\"GOOD\",\"raw_value\":9007199254740991.0,\"target_key\":\"below53\""
      ",\"unit\":\"C\",\"value\":9007199254740991.0},{\"name\":\"n-e15whole\",\"point_id\":\"e15whole\""
      ",\"quality\":\"GOOD\",\"raw_value\":1000000000000000.0,\"target_key\":\"e15whole\",\"unit\":\"C"
      "\",\"value\":1000000000000000.0},{\"name\":\"n-hundred\",\"point_id\":\"hundred\",\"quality\":\""
      "GOOD\",\"raw_value\":100.0,\"target_key\":\"hundred\",\"unit\":\"C\",\"value\":100.0},{\"name\":"
      "\"n-minus\",\"point_id\":\"minus\",\"quality\":\"GOOD\",\"raw_value\":-1.0,\"target_key\":\"minu"
      "s\",\"unit\":\"C\",\"value\":-1.0},{\"name\":\"n-i64\",\"point_id\":\"i64\",\"quality\":\"GOOD\""
      ",\"raw_value\":-4.611686018427388e18,\"target_key\":\"i64\",\"unit\":\"C\",\"value\":-4.61168601"
      "8427388e18}],\"quality\":\"q\",\"ts\":\"1700000000987\",\"zone\":\"z9\"}",
      },
     "0a3a0a05706c632d311203696e741a080000000000003440220143288080a8b1e39fe7cb173001390000000000003440"
      "42056e2d696e744a03696e740a3a0a05706c632d3112036e65671a080000000000000ac0220143288080a8b1e39fe7cb"
      "173001390000000000000ac042056e2d6e65674a036e65670a3d0a05706c632d3112047a65726f1a0800000000000000"
      "00220143288080a8b1e39fe7cb17300139000000000000000042066e2d7a65726f4a047a65726f0a460a05706c632d31"
      "12076e65677a65726f1a080000000000000080220143288080a8b1e39fe7cb17300139000000000000008042096e2d6e"
      "65677a65726f4a076e65677a65726f0a400a05706c632d311205736d616c6c1a0848afbc9af2d77a3e220143288080a8"
      "b1e39fe7cb1730013948afbc9af2d77a3e42076e2d736d616c6c4a05736d616c6c0a3a0a05706c632d3112036269671a"
      "080000141a99be3c42220143288080a8b1e39fe7cb173001390000141a99be3c4242056e2d6269674a036269670a3d0a"
      "05706c632d311204687567651a0850efe2d6e41a4b44220143288080a8b1e39fe7cb1730013950efe2d6e41a4b444206"
      "6e2d687567654a04687567650a3a0a05706c632d3112037469651a08727b8d956d1c0e43220143288080a8b1e39fe7cb"
      "17300139727b8d956d1c0e4342056e2d7469654a037469650a3a0a05706c632d31120373756d1a08343333333333d33f"
      "220143288080a8b1e39fe7cb17300139343333333333d33f42056e2d73756d4a0373756d0a3d0a05706c632d31120474"
      "696e791a0859f3f8c21f6ea581220143288080a8b1e39fe7cb1730013959f3f8c21f6ea58142066e2d74696e794a0474"
      "696e790a3a0a05706c632d3112037035331a080000000000004043220143288080a8b1e39fe7cb173001390000000000"
      "00404342056e2d7035334a037035330a3a0a05706c632d3112036d35331a0800000000000040c3220143288080a8b1e3"
      "9fe7cb1730013900000000000040c342056e2d6d35334a036d35330a3a0a05706c632d3112036531361a080080e03779"
      "c34143220143288080a8b1e39fe7cb173001390080e03779c3414342056e2d6531364a036531360a3a0a05706c632d31"
      "12036531351a0840de77832112dc42220143288080a8b1e39fe7cb1730013940de77832112dc4242056e2d6531354a03"
      "6531350a370a05706c632d3112026f6e1a08000000000000f03f220143288080a8b1e39fe7cb17300139000000000000"
      "f03f42046e2d6f6e4a026f6e0a3a0a05706c632d3112036f66661a080000000000000000220143288080a8b1e39fe7cb"
      "17300139000000000000000042056e2d6f66664a036f66660a400a05706c632d31120574686972641a08555555555555"
      "d53f220143288080a8b1e39fe7cb17300139555555555555d53f42076e2d74686972644a0574686972640a460a05706c"
      "632d31120762656c6f7735331a08ffffffffffff3f43220143288080a8b1e39fe7cb17300139ffffffffffff3f434209"
      "6e2d62656c6f7735334a0762656c6f7735330a490a05706c632d31120865313577686f6c651a0800003426f56b0c4322"
      "0143288080a8b1e39fe7cb1730013900003426f56b0c43420a6e2d65313577686f6c654a0865313577686f6c650a460a"
      "05706c632d31120768756e647265641a080000000000005940220143288080a8b1e39fe7cb1730013900000000000059"
      "4042096e2d68756e647265644a0768756e647265640a400a05706c632d3112056d696e75731a08000000000000f0bf22"
      "0143288080a8b1e39fe7cb17300139000000000000f0bf42076e2d6d696e75734a056d696e75730a3a0a05706c632d31"
      "12036936341a08000000000000d0c3220143288080a8b1e39fe7cb17300139000000000000d0c342056e2d6936344a03"
      "69363410b1d1a188e79fe7cb171a0467772d372a580a05706c632d31124f0a064c696e652031120b0a02616112056669"
      "72737412090a0461726561120141120a0a03656e631203726177120c0a077175616c69747912017112070a0274731201"
      "78120a0a047a6f6e6512027a392a380a05706c632d32122f121e0a0b6465766963655f6e616d65120f6e616d65642062"
      "7920637573746f6d120d0a047369746512056e6f7274682a1b0a05737061726512120a05537061726512090a046c696e"
      "651201332a290a0ae6b8a9e5baa62d646576121b0a07e782892022312212100a046e6f746512087461620968657265"},
    {"NonFiniteQualityAndDerived",
     {"{\"device_id\":\"plc-2\",\"device_name\":\"named by custom\",\"enc\":\"json\",\"gateway_id\":\"g"
      "w-7\",\"points\":[{\"name\":\"n-nan\",\"point_id\":\"nan\",\"quality\":\"BAD\",\"raw_value\":nul"
      "l,\"target_key\":\"nan\",\"unit\":\"C\",\"value\":null,\"value_f64\":\"NaN\"},{\"name\":\"n-ninf"
      "\",\"point_id\":\"ninf\",\"quality\":\"BAD\",\"raw_value\":null,\"target_key\":\"ninf\",\"unit\""
      ":\"C\",\"value\":null,\"value_f64\":\"-Infinity\"},{\"name\":\"n-snan\",\"point_id\":\"snan\",\""
      "quality\":\"BAD\",\"raw_value\":null,\"target_key\":\"snan\",\"unit\":\"C\",\"value\":null},{\"n"
      "ame\":\"n-bad\",\"point_id\":\"bad\",\"quality\":\"BAD\",\"raw_value\":7.5,\"target_key\":\"bad"
      "\",\"unit\":\"C\",\"value\":7.5},{\"name\":\"n-uncertain\",\"point_id\":\"uncertain\",\"quality"
      "\":\"UNCERTAIN\",\"raw_value\":7.5,\"target_key\":\"uncertain\",\"unit\":\"C\",\"value\":7.5},{"
      "\"name\":\"n-sim\",\"point_id\":\"sim\",\"quality\":\"QUALITY_UNSPECIFIED\",\"raw_value\":7.5,\""
      "target_key\":\"sim\",\"unit\":\"C\",\"value\":7.5},{\"name\":\"n-short\",\"point_id\":\"short\","
      "\"quality\":\"GOOD\",\"raw_value\":1.0,\"target_key\":\"short\",\"unit\":\"C\",\"value\":null}],"
      "\"site\":\"north\",\"ts\":\"1700000001000\"}",
      "{\"aa\":\"first\",\"area\":\"A\",\"device_id\":\"plc-1\",\"device_name\":\"Line 1\",\"enc\":\"ra"
      "w\",\"gateway_id\":\"gw-7\",\"points\":[{\"name\":\"n-inf\",\"point_id\":\"inf\",\"quality\":\"B"
      "AD\",\"raw_value\":null,\"target_key\":\"inf\",\"unit\":\"C\",\"value\":null,\"value_f64\":\"Inf"
      "inity\"},{\"name\":\"n-derived\",\"point_id\":\"derived\",\"quality\":\"GOOD\",\"raw_value\":25."
      "0,\"target_key\":\"derived\",\"unit\":\"C\",\"value\":12.5},{\"name\":\"n-no-raw\",\"point_id\":"
      "\"no-raw\",\"quality\":\"GOOD\",\"raw_value\":null,\"target_key\":\"no-raw\",\"unit\":\"C\",\"va"
      "lue\":4.0}],\"quality\":\"q\",\"ts\":\"1700000001000\",\"zone\":\"z9\"}",
      },
     "0a3a0a05706c632d3212036e616e1a08000000000000f87f220143288080a8b1e39fe7cb17300339000000000000f87f"
      "42056e2d6e616e4a036e616e0a3a0a05706c632d311203696e661a08000000000000f07f220143288080a8b1e39fe7cb"
      "17300339000000000000f07f42056e2d696e664a03696e660a3d0a05706c632d3212046e696e661a08000000000000f0"
      "ff220143288080a8b1e39fe7cb17300339000000000000f0ff42066e2d6e696e664a046e696e660a3d0a05706c632d32"
      "1204736e616e1a08010000000000f8ff220143288080a8b1e39fe7cb17300339010000000000f8ff42066e2d736e616e"
      "4a04736e616e0a3a0a05706c632d3212036261641a080000000000001e40220143288080a8b1e39fe7cb173003390000"
      "000000001e4042056e2d6261644a036261640a4c0a05706c632d321209756e6365727461696e1a080000000000001e40"
      "220143288080a8b1e39fe7cb173002390000000000001e40420b6e2d756e6365727461696e4a09756e6365727461696e"
      "0a380a05706c632d32120373696d1a080000000000001e40220143288080a8b1e39fe7cb17390000000000001e404205"
      "6e2d73696d4a0373696d0a460a05706c632d311207646572697665641a080000000000002940220143288080a8b1e39f"
      "e7cb17300139000000000000394042096e2d646572697665644a07646572697665640a3a0a05706c632d3112066e6f2d"
      "7261771a080000000000001040220143288080a8b1e39fe7cb17300142086e2d6e6f2d7261774a066e6f2d7261770a3b"
      "0a05706c632d32120573686f72741a03616263220143288080a8b1e39fe7cb17300139000000000000f03f42076e2d73"
      "686f72744a0573686f7274108094938ee79fe7cb171a0467772d372a580a05706c632d31124f0a064c696e652031120b"
      "0a0261611205666972737412090a0461726561120141120a0a03656e631203726177120c0a077175616c697479120171"
      "12070a027473120178120a0a047a6f6e6512027a392a380a05706c632d32122f121e0a0b6465766963655f6e616d6512"
      "0f6e616d656420627920637573746f6d120d0a047369746512056e6f7274682a1b0a05737061726512120a0553706172"
      "6512090a046c696e651201332a290a0ae6b8a9e5baa62d646576121b0a07e782892022312212100a046e6f7465120874"
      "61620968657265"},
    {"Texts",
     {"{\"device_id\":\"\346\270\251\345\272\246-dev\",\"device_name\":\"\347\202\211 \\\"1\\\"\",\"enc"
      "\":\"json\",\"gateway_id\":\"gw \\\"quoted\\\"\",\"note\":\"tab\\there\",\"points\":[{\"name\":"
      "\"\346\270\251\345\272\246 \342\204\203\",\"point_id\":\"t1\",\"quality\":\"GOOD\",\"raw_value\""
      ":21.5,\"target_key\":\"plant/\346\270\251\",\"unit\":\"m\302\263/h\",\"value\":21.5},{\"name\":"
      "\"a\\\"b\\\\c\\nd\\te\\u0001\\u001f\177\",\"point_id\":\"t2\",\"quality\":\"GOOD\",\"raw_value\""
      ":-1.0,\"target_key\":\"t2\",\"unit\":\"\",\"value\":-1.0}],\"ts\":\"1700000002000\"}",
      "{\"device_id\":\"unknown\357\277\275\",\"device_name\":\"\",\"enc\":\"json\",\"gateway_id\":\"gw"
      " \\\"quoted\\\"\",\"points\":[{\"name\":\"n-p\357\277\275\",\"point_id\":\"p\357\277\275\",\"qua"
      "lity\":\"GOOD\",\"raw_value\":2.0,\"target_key\":\"p\357\277\275\",\"unit\":\"\357\277\275\",\"v"
      "alue\":2.0}],\"ts\":\"1700000002000\"}",
      "{\"device_id\":\"plc-2\",\"device_name\":\"named by custom\",\"enc\":\"json\",\"gateway_id\":\"g"
      "w \\\"quoted\\\"\",\"points\":[{\"name\":\"n-last\",\"point_id\":\"last\",\"quality\":\"GOOD\","
      "\"raw_value\":3.0,\"target_key\":\"last\",\"unit\":\"C\",\"value\":3.0}],\"site\":\"north\",\"ts"
      "\":\"1700000002000\"}",
      },
     "0a4d0a0ae6b8a9e5baa62d646576120274311a08000000000080354022056dc2b32f68288080a8b1e39fe7cb17300139"
      "0000000000803540420ae6b8a9e5baa620e284834a09706c616e742fe6b8a90a410a0ae6b8a9e5baa62d646576120274"
      "321a08000000000000f0bf288080a8b1e39fe7cb17300139000000000000f0bf420c6122625c630a640965011f7f4a02"
      "74320a440a0a756e6b6e6f776eefbfbd120470efbfbd1a0800000000000000402203efbfbd288080a8b1e39fe7cb1730"
      "0139000000000000004042066e2d70efbfbd4a0470efbfbd0a3d0a05706c632d3212046c6173741a0800000000000008"
      "40220143288080a8b1e39fe7cb17300139000000000000084042066e2d6c6173744a046c6173741080a8feeaea9fe7cb"
      "171a0b6777202271756f746564222a580a05706c632d31124f0a064c696e652031120b0a026161120566697273741209"
      "0a0461726561120141120a0a03656e631203726177120c0a077175616c69747912017112070a027473120178120a0a04"
      "7a6f6e6512027a392a380a05706c632d32122f121e0a0b6465766963655f6e616d65120f6e616d656420627920637573"
      "746f6d120d0a047369746512056e6f7274682a1b0a05737061726512120a05537061726512090a046c696e651201332a"
      "290a0ae6b8a9e5baa62d646576121b0a07e782892022312212100a046e6f746512087461620968657265"},
    {"SameMapOtherGatewayAndCycle",
     {"{\"device_id\":\"plc-2\",\"device_name\":\"named by custom\",\"enc\":\"json\",\"gateway_id\":\"g"
      "w-8\",\"points\":[{\"name\":\"n-int\",\"point_id\":\"int\",\"quality\":\"GOOD\",\"raw_value\":21"
      ".0,\"target_key\":\"int\",\"unit\":\"C\",\"value\":21.0}],\"site\":\"north\",\"ts\":\"1700000001"
      "987\"}",
      "{\"aa\":\"first\",\"area\":\"A\",\"device_id\":\"plc-1\",\"device_name\":\"Line 1\",\"enc\":\"ra"
      "w\",\"gateway_id\":\"gw-8\",\"points\":[{\"name\":\"n-neg\",\"point_id\":\"neg\",\"quality\":\"G"
      "OOD\",\"raw_value\":-3.25,\"target_key\":\"neg\",\"unit\":\"C\",\"value\":-3.25}],\"quality\":\""
      "q\",\"ts\":\"1700000001987\",\"zone\":\"z9\"}",
      },
     "0a3a0a05706c632d321203696e741a080000000000003540220143288080a8b1e39fe7cb173001390000000000003540"
      "42056e2d696e744a03696e740a3a0a05706c632d3112036e65671a080000000000000ac0220143288080a8b1e39fe7cb"
      "173001390000000000000ac042056e2d6e65674a036e656710b1e58ce5ea9fe7cb171a0467772d382a580a05706c632d"
      "31124f0a064c696e652031120b0a0261611205666972737412090a0461726561120141120a0a03656e63120372617712"
      "0c0a077175616c69747912017112070a027473120178120a0a047a6f6e6512027a392a380a05706c632d32122f121e0a"
      "0b6465766963655f6e616d65120f6e616d656420627920637573746f6d120d0a047369746512056e6f7274682a1b0a05"
      "737061726512120a05537061726512090a046c696e651201332a290a0ae6b8a9e5baa62d646576121b0a07e782892022"
      "312212100a046e6f746512087461620968657265"},
    {"NoDevicesMap",
     {"{\"device_id\":\"solo\",\"device_name\":\"\",\"enc\":\"json\",\"gateway_id\":\"gw-9\",\"points\""
      ":[{\"name\":\"n-v\",\"point_id\":\"v\",\"quality\":\"GOOD\",\"raw_value\":1.0,\"target_key\":\"v"
      "\",\"unit\":\"C\",\"value\":1.0}],\"ts\":\"5\"}",
      },
     "0a330a04736f6c6f1201761a08000000000000f03f220143288080a8b1e39fe7cb17300139000000000000f03f42036e"
      "2d764a017610c096b1021a0467772d39"},
  };
  return bytes;
}

// One JSON and one protobuf encoder serve every batch, as in the data plane, and each batch is
// encoded twice (the second time from whatever the first kept): every payload must be the bytes
// published before, member for member and field for field.
TEST(PublishedPayloads, BothEncodingsKeepTheirBytesForATableOfBatches) {
  const std::vector<BytesCase> cases = bytes_cases();
  const std::vector<PublishedBytes>& expected = published_bytes();
  // Must stop the test on a mismatch, because the loops index both tables with the same i.
  ASSERT_EQ(cases.size(), expected.size());
  const ProtobufCodec protobuf;
  // The second round starts with the Numbers batch straight after the batch without a devices map,
  // so the codec also has to go back from no map to one it has met before.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(testing::Message() << cases[i].name << ", round " << round);
      // Leaves the test at the first wrong pairing, since every byte comparison after it would
      // only report noise.
      ASSERT_STREQ(cases[i].name, expected[i].name);
      std::vector<std::string> json;
      for (const Payload& p : encode_json_per_device(cases[i].batch)) json.push_back(text(p));
      EXPECT_EQ(json, expected[i].json);
      // Checked for each batch, so the single-payload form cannot drift from the per-device form.
      // Calling front is fine because every case has at least one point and so at least one
      // payload.
      EXPECT_EQ(text(JsonCodec{}.encode(cases[i].batch).value()), expected[i].json.front());
      const Payload out = protobuf.encode(cases[i].batch).value();
      EXPECT_EQ(hex(out), expected[i].protobuf_hex);
      EXPECT_EQ(out.capacity(), out.size());
    }
  }
}

// Matching ignores case and looks inside the key: "db_password_2" and "clientSecret" count
// although the word is only a part of them. Names that merely share a beginning, such as "pass",
// "authorize" or "head", do not count, and neither does the empty key. Script settings are in
// neither list; the payload tests above cover them.
TEST(SecretKeys, OneRuleForViewsExportAndPayloads) {
  for (const char* key : {"password", "token", "PassWord", "db_password_2", "clientSecret", "API_TOKEN", "secret",
                          "header", "HTTP_Headers", "Authorization", "proxy_authorization"}) {
    EXPECT_TRUE(config::is_secret_key(key)) << key;
  }
  for (const char* key : {"user", "pass", "unit_id", "auth", "AUTH", "authorize", "head", "host", ""}) {
    EXPECT_FALSE(config::is_secret_key(key)) << key;
  }
}

}  // namespace
}  // namespace brenvo::codec
