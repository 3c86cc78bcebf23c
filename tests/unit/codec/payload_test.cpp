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

CodecPoint pt(std::string device, std::string id, double value, std::uint8_t quality_index = 1,
              std::string target_key = "") {
  return point_from_sample(SampleView{.device_id = device,
                                      .point_id = id,
                                      .name = "n-" + id,
                                      .target_key = target_key,
                                      .unit = "C",
                                      .value = value,
                                      .ts = 5,
                                      .quality_index = quality_index});
}

PointBatch batch_of(std::vector<CodecPoint> points, DeviceMetaMap devices = {}) {
  PointBatch b;
  b.points = std::move(points);
  b.gateway_id = "gw-1";
  b.devices = std::make_shared<const DeviceMetaMap>(std::move(devices));
  b.ts = 1'700'000'000'123'456'789ULL;
  return b;
}

std::string text(const Payload& p) { return {p.begin(), p.end()}; }

std::string hex(const Payload& p) {
  std::string out;
  for (const std::uint8_t b : p) out += fmt::format("{:02x}", b);
  return out;
}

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
    EXPECT_EQ(pt("d", "p", c.value, c.index).quality, c.quality) << c.value << " " << int(c.index);
    MappedSample m;
    m.point_id = "p";
    m.value = c.value;
    m.quality = c.index;
    EXPECT_EQ(point_from_sample(m).quality, c.quality) << c.value << " " << int(c.index);
  }
  const CodecPoint p = pt("d", "p", 1.0, 1);
  EXPECT_EQ(p.target_key, "p");
  EXPECT_EQ(pt("d", "p", 1.0, 1, "k").target_key, "k");
  EXPECT_EQ(p.value, std::string("\0\0\0\0\0\0\xF0\x3F", 8));
  EXPECT_EQ(p.raw_value, 1.0);
}

TEST(JsonPayload, PointObjects) {
  const auto point_with_bits = [](std::uint64_t bits) {
    CodecPoint p = pt("d", "p", std::bit_cast<double>(bits), 1);
    return point_json(p);
  };
  const std::string head = R"({"name":"n-p","point_id":"p","quality":)";
  EXPECT_EQ(point_json(pt("d", "p", 20.0, 4)),
            head + R"("GOOD","raw_value":20.0,"target_key":"p","unit":"C","value":20.0})");
  EXPECT_EQ(point_json(pt("d", "p", 1e-7, 0)),
            head + R"("UNCERTAIN","raw_value":1e-7,"target_key":"p","unit":"C","value":1e-7})");
  EXPECT_EQ(point_with_bits(0x7FF0000000000000ULL),
            head + R"("BAD","raw_value":null,"target_key":"p","unit":"C","value":null,"value_f64":"Infinity"})");
  EXPECT_EQ(point_with_bits(0xFFF0000000000000ULL),
            head + R"("BAD","raw_value":null,"target_key":"p","unit":"C","value":null,"value_f64":"-Infinity"})");
  EXPECT_EQ(point_with_bits(0x7FF8000000000000ULL),
            head + R"("BAD","raw_value":null,"target_key":"p","unit":"C","value":null,"value_f64":"NaN"})");
  // Any other NaN pattern (here the sign bit set) is a bare null.
  EXPECT_EQ(point_with_bits(0xFFF8000000000000ULL),
            head + R"("BAD","raw_value":null,"target_key":"p","unit":"C","value":null})");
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
  EXPECT_EQ(point_json(p), R"({"name":"a\"b\\c\td\u0001","point_id":"p","quality":"GOOD","raw_value":5.0,)"
                           "\"target_key\":\"k/1\",\"unit\":\"\xE2\x84\x83\x7F\",\"value\":2.5}");
  // A physical point's long raw value: both members get the same digits.
  const std::string out = point_json(pt("d", "p", 1059438285926254.25, 1));
  EXPECT_NE(out.find(R"("raw_value":1059438285926254.2,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("value":1059438285926254.2})"), std::string::npos) << out;
}

TEST(JsonPayload, OnePayloadPerDeviceInFirstAppearanceOrder) {
  const PointBatch b = batch_of({pt("A", "1", 1), pt("B", "2", 2), pt("A", "3", 3)},
                                {{"A", DeviceMeta{"Pump", {}}}});
  const std::vector<Payload> payloads = encode_json_per_device(b);
  ASSERT_EQ(payloads.size(), 2U);
  const std::string point = R"({"name":"n-%","point_id":"%","quality":"GOOD","raw_value":#,"target_key":"%","unit":"C","value":#})";
  const auto p = [&](std::string id, std::string v) {
    std::string s = point;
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
  };
  for (const Case& c : cases) {
    PointBatch b = batch_of({}, {});
    b.ts = 2'999'999;
    EXPECT_EQ(device_json(b, "D", DeviceMeta{"N", c.custom}), c.object);
  }
}

TEST(JsonPayload, InvalidUtf8BecomesTheReplacementCharacter) {
  CodecPoint p = pt("dev\xFF", "p\xC3", 1, 1);
  p.unit = "\xE2\x82";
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

TEST(JsonPayload, EmptyBatch) {
  PointBatch b = batch_of({});
  b.gateway_id = "gw-unset";
  EXPECT_TRUE(encode_json_per_device(b).empty());
  EXPECT_EQ(text(JsonCodec{}.encode(b).value()),
            R"({"device_id":"","device_name":"","enc":"json","gateway_id":"gw-unset","points":[],"ts":"1700000000123"})");
  PointBatch no_devices;  // no devices map at all
  EXPECT_EQ(text(JsonCodec{}.encode(no_devices).value()),
            R"({"device_id":"","device_name":"","enc":"json","gateway_id":"","points":[],"ts":"0"})");
  EXPECT_TRUE(JsonCodec{}.per_device_payloads());
  EXPECT_EQ(JsonCodec{}.content_type(), "application/json");
}

TEST(ProtobufPayload, ExactBytes) {
  struct Case {
    std::string name;
    PointBatch batch;
    std::string hex;
  };
  CodecPoint zero;
  zero.device_id = "d";
  zero.point_id = "p";
  zero.name = "n";
  zero.target_key = "k";
  zero.value = std::string(8, '\0');
  zero.raw_value = 0.0;
  CodecPoint good = zero;
  good.quality = 1;
  good.ts = 300;
  good.unit = "C";
  good.raw_value.reset();
  CodecPoint negative = zero;
  negative.quality = -1;
  PointBatch empty;
  empty.gateway_id = "gw-unset";
  empty.ts = 300;
  PointBatch devices;
  devices.devices = std::make_shared<const DeviceMetaMap>(DeviceMetaMap{
      {"a", DeviceMeta{}}, {"b", DeviceMeta{"N", {{"", ""}, {"password", "x"}}}}, {"c", DeviceMeta{"", {{"token", "t"}}}}});
  PointBatch annex;
  annex.annex = Annex{"x", "", 1, "z"};
  CodecPoint ill_formed = zero;
  ill_formed.device_id = "d\xFF";
  PointBatch ill_formed_batch{{ill_formed}, "g\xC3", {}, nullptr, 0};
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
    EXPECT_EQ(out.capacity(), out.size()) << c.name << ": the length pass must be exact";
  }
  EXPECT_FALSE(ProtobufCodec{}.per_device_payloads());
  EXPECT_EQ(ProtobufCodec{}.content_type(), "application/x-protobuf");
}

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
  std::vector<CodecPoint> points{pt("boiler", "40001", 21.5, 1, "temp"), pt("boiler", "40003", -kInf, 1),
                                 pt("pump-2", "v", 0.0, 4)};
  points[2].unit.clear();
  points[2].ts = 1'700'000'000'000'000'000ULL;
  return batch_of(std::move(points),
                  {{"boiler", DeviceMeta{"Boiler 1", {{"site", "north"}, {"password", "hunter2"}, {"auth", "basic"}}}},
                   {"pump-2", DeviceMeta{}},
                   {"spare", DeviceMeta{"", {{"line", "3"}}}}});
}

// Runs a shell command and returns its standard output; fails the test on a non-zero exit.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << command << "\n" << out;
  return out;
}

class PayloadFile {
public:
  explicit PayloadFile(const Payload& payload)
      : path_(std::filesystem::temp_directory_path() / fmt::format("brenvo-payload-{}.bin", getpid())) {
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(payload.data()),
                                                 static_cast<std::streamsize>(payload.size()));
  }
  ~PayloadFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

private:
  std::filesystem::path path_;
};

TEST(ProtobufPayload, ReadBackByProtocAndByPythonWithThePublishedSchema) {
  const PayloadFile file(ProtobufCodec{}.encode(sample_batch()).value());

  const std::string raw = run("protoc --decode_raw < " + file.path());
  EXPECT_NE(raw.find("3: \"gw-1\""), std::string::npos) << raw;
  EXPECT_NE(raw.find("2: 1700000000123456789"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("hunter2"), std::string::npos) << raw;

  const std::string decoded =
      run(std::string(BRENVO_PYTHON " " BRENVO_CODEC_TEST_DIR "/decode_payload.py " BRENVO_PROTO_DIR " ") +
          file.path());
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
  const ProtobufCodec kept;
  PointBatch batch = sample_batch();
  const auto expect_fresh = [&](const char* step) {
    const Payload out = kept.encode(batch).value();
    EXPECT_EQ(hex(out), hex(ProtobufCodec{}.encode(batch).value())) << step;
    EXPECT_EQ(out.capacity(), out.size()) << step;
  };
  expect_fresh("first configuration");
  batch.points[0] = pt("boiler", "40001", 99.0, 3);
  batch.ts += 1'000'000'000;
  expect_fresh("next cycle, same configuration");

  // A configuration change: renamed device, a new one, a changed setting, an ill-formed name.
  DeviceMetaMap changed = *batch.devices;
  changed["boiler"].name = "Boiler A";
  changed["boiler"].custom["site"] = "south";
  changed["new"] = DeviceMeta{"N\xFF", {{"k", "v"}}};
  batch.devices = std::make_shared<const DeviceMetaMap>(std::move(changed));
  expect_fresh("changed configuration");

  batch.devices.reset();
  expect_fresh("no devices map");

  // The next configuration's map at the address of the previous one, which is gone.
  alignas(DeviceMetaMap) unsigned char storage[sizeof(DeviceMetaMap)];
  const auto map_in_storage = [&](DeviceMetaMap contents) {
    const auto* map = new (storage) DeviceMetaMap(std::move(contents));
    return std::shared_ptr<const DeviceMetaMap>(map, [](const DeviceMetaMap* m) { m->~DeviceMetaMap(); });
  };
  batch.devices = map_in_storage({{"a", DeviceMeta{"A", {}}}});
  expect_fresh("a map");
  batch.devices.reset();
  batch.devices = map_in_storage({{"b", DeviceMeta{"B", {}}}});
  expect_fresh("the next map at the same address");
}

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
