// JSON forms of the records: exact section texts, null and omission rules, and a table of
// decoding errors with their texts and positions.
#include <cmath>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "daemon/config/codec.hpp"
#include "tests/unit/config/env_guard.hpp"

namespace {

using namespace brenvo;
using namespace brenvo::config;

// Pins the JSON codec from both sides: the text written for records and the message given for
// input that cannot be decoded. The form tests decode text into a record, encode it again and
// compare whole strings, so member order and spacing count as well as values. The error tests are
// driven by a table of strings: a record name picks a decoder from a map, and the decoder turns
// its failure into text for comparison.
template <class T>
T read(std::string_view text) {
  auto r = from_json_text<T>(text);
  // A non-fatal check is needed, since the ASSERT macros return without a value and cannot be used
  // in a function that returns one. After a failure the caller goes on with a default record.
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
  return r ? *r : T{};
}

TEST(JsonForm, DefaultSectionsAreWrittenExactly) {
  // Lives until the end of the test, so it covers the building of the default sections below.
  EnvGuard env;
  // In this section absent optional members, such as the certificate paths and manifest_url, are
  // written as null. Most other records here leave such members out.
  EXPECT_EQ(to_json_text(GatewaySection{}),
            R"({"gateway_id":"gw-unset","data_dir":"data","cache":{"sqlite_path":"brenvo.db",)"
            R"("max_size_mb":512,"retention_days":7},"security":{"tls_cert_path":null,)"
            R"("tls_key_path":null,"web_auth_enabled":true},"ota":{"enabled":true,"manifest_url":null,)"
            R"("poll_interval_secs":3600,"signing_key_b64":"uTzQqLqaX9B/iH13x4mrzKRu2cau5cDo/o8XhgR9mmk=",)"
            R"("current_version":0}})");
  EXPECT_EQ(to_json_text(SettingsSection{}),
            R"({"backup_policy":{"auto_before_write":true,"retention_count":20,"interval_min":0},)"
            R"("oem":{"brand_name":"数据网关控制台","brand_subtitle":"工业边缘数据采集网关",)"
            R"("brand_tagline":"","brand_footer":"","brand_logo":"","brand_color":"#17C3B2"}})");
  // Both restart members are absent by default and are omitted rather than written as null, which
  // leaves an empty object.
  EXPECT_EQ(to_json_text(OpsSection{}), "{}");
  EXPECT_EQ(to_json_text(AlarmsSection{}), R"({"enabled":false,"rules":[]})");
  EXPECT_EQ(to_json_text(std::vector<OutletConfig>{}), "[]");
  EXPECT_EQ(to_json_text(std::vector<MgmtAuthRole>{}), "[]");
}

TEST(JsonForm, MinimalRecordsWriteOnlyTheirAlwaysWrittenMembers) {
  // Six members beyond the two given are written with their defaults. An absent device_filter
  // shows as null, while absent certificate paths and credentials are left out.
  EXPECT_EQ(to_json_text(read<OutletConfig>(R"({"name":"o","broker":"b"})")),
            R"({"name":"o","broker":"b","topic_prefix":"telemetry","qos":1,"tls":false,)"
            R"("encoding":"protobuf","device_filter":null,"device_ids":[]})");
  // A record can also be read from an array, its elements taken in member order; members past the
  // end of the array take their defaults.
  EXPECT_EQ(to_json_text(read<OutletConfig>(R"(["o","b"])")), to_json_text(read<OutletConfig>(R"({"name":"o","broker":"b"})")));
  // A null endpoint reads as absent, so it disappears when written back.
  EXPECT_EQ(to_json_text(read<DeviceConfig>(R"({"device_id":"d","endpoint":null})")), R"({"device_id":"d","enabled":true})");
  // An empty custom map is a present value and is kept, unlike a null or missing one.
  EXPECT_EQ(to_json_text(read<DeviceConfig>(R"({"device_id":"d","custom":{}})")),
            R"({"device_id":"d","enabled":true,"custom":{}})");
  // Here empty lists are dropped on writing along with the null condition, so an empty and a
  // missing actions list give the same text.
  EXPECT_EQ(to_json_text(read<RuleConfig>(R"({"id":"r","name":"n","when":null,"actions":[],"select":[]})")),
            R"({"id":"r","name":"n","priority":0,"enabled":true})");
  EXPECT_EQ(to_json_text(read<AlarmRuleConfig>(R"(["a"])")), R"({"id":"a","enabled":true})");
  EXPECT_EQ(to_json_text(read<MgmtAuthRole>(R"({"id":"x","name":"y"})")),
            R"({"id":"x","name":"y","permissions":[],"builtin":false})");
  EXPECT_EQ(to_json_text(read<MgmtAuthSection>(
                R"({"users":[{"name":"u","role":"r","password_hash":"h","display_name":null}]})")),
            R"({"users":[{"name":"u","role":"r","password_hash":"h"}]})");
  // The two lists differ when empty: users is written as [], while roles, as the check above
  // shows, is left out.
  EXPECT_EQ(to_json_text(read<MgmtAuthSection>(R"({"roles":[["x","y"]]})")),
            R"({"users":[],"roles":[{"id":"x","name":"y","permissions":[],"builtin":false}]})");
  // The second array element lands in last_restart_date, so reordering the members would change
  // the meaning of array input.
  EXPECT_EQ(to_json_text(read<OpsSection>(R"(["", "2024-05-01"])")), R"({"last_restart_date":"2024-05-01"})");
  // One element sets the first member; the other two keep their defaults of 20 and 0.
  EXPECT_EQ(to_json_text(read<BackupPolicy>("[false]")),
            R"({"auto_before_write":false,"retention_count":20,"interval_min":0})");
}

TEST(JsonForm, SigningKeyAbsentTakesTheBuiltInKeyButNullLeavesItAbsent) {
  EXPECT_EQ(read<OtaSection>("{}").signing_key_b64, std::string(kBuiltinSigningKeyB64));
  const auto ota = read<OtaSection>(R"({"signing_key_b64":null,"enabled":false})");
  EXPECT_FALSE(ota.signing_key_b64.has_value());
  // The null has to be written out. If the member were omitted, the next read would take the
  // built-in key and undo the choice to have none.
  EXPECT_EQ(to_json_text(ota),
            R"({"enabled":false,"manifest_url":null,"poll_interval_secs":3600,"signing_key_b64":null,"current_version":0})");
  // This member is absent by default, so an explicit null gives the same record as leaving it out.
  const auto sec = read<SecuritySection>(R"({"tls_cert_path":null})");
  EXPECT_EQ(sec, SecuritySection{});
}

TEST(JsonForm, UpdatesAreLeftOutOnlyWhenBothMembersAreAbsent) {
  auto s = read<SettingsSection>(R"({"updates":{"source_url":null,"signing_key":null}})");
  // An updates object holding two nulls leaves no trace: the section equals a default one, and the
  // next check finds no updates member in its text.
  EXPECT_EQ(s, SettingsSection{});
  EXPECT_EQ(to_json_text(s).find("updates"), std::string::npos);
  s = read<SettingsSection>(R"({"updates":{"source_url":""},"oem":{"brand_name":"B","brand_subtitle":""}})");
  EXPECT_EQ(s.updates.source_url, "");
  EXPECT_EQ(s.oem.brand_subtitle, "");
  // Defaults apply member by member: an oem object that names other members still gets the default
  // colour.
  EXPECT_EQ(s.oem.brand_color, "#17C3B2");
  EXPECT_NE(to_json_text(s).find(R"("updates":{"source_url":""})"), std::string::npos);
}

TEST(JsonForm, NonFiniteAlarmThresholdIsWrittenAsNullAndReadsBackAbsent) {
  AlarmRuleConfig rule;
  rule.id = "a";
  // JSON has no form for NaN, so a present but non-finite threshold can only be written as null.
  rule.threshold = std::nan("");
  rule.duration_ms = 0;
  const std::string text = to_json_text(rule);
  // The null marks a threshold that was set, as an unset one is omitted. The zero duration is an
  // ordinary value and is written.
  EXPECT_EQ(text, R"({"id":"a","threshold":null,"duration_ms":0,"enabled":true})");
  const auto back = read<AlarmRuleConfig>(text);
  // The round trip is lossy here: the record went out with a NaN threshold and comes back with
  // none.
  EXPECT_FALSE(back.threshold.has_value());
  EXPECT_EQ(back.duration_ms, 0U);
  // An integer literal is accepted for a floating-point member, so 80 reads as 80.0.
  EXPECT_EQ(read<AlarmRuleConfig>(R"({"id":"a","threshold":80})").threshold, 80.0);
}

TEST(JsonForm, ListsDecodeFromText) {
  // One list may mix both record forms. The first point is an array of its four required members,
  // the second an object, and blanks around the list are allowed.
  const auto points = read<std::vector<PointConfig>>(
      " [[\"d\",\"p\",\"s7\",\"a\"], {\"device_id\":\"d\",\"point_id\":\"q\",\"protocol\":\"s7\",\"address\":\"b\",\"deadband\":2}] ");
  ASSERT_EQ(points.size(), 2U);
  EXPECT_EQ(points[1].deadband, 2.0);
  const auto custom = read<std::map<std::string, std::string>>(R"({"b":"2","a":"1"})");
  // The map keeps its keys sorted, so "a" is written before "b" whatever the input order.
  EXPECT_EQ(to_json_text(custom), R"({"a":"1","b":"2"})");
  // Blanks may follow the value but nothing else may. The second brace pair opens at column 4,
  // counting from 1, and that is the position reported.
  auto trailing = from_json_text<OpsSection>("{} {}");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().to_string(), "trailing characters at line 1 column 4");
}

TEST(JsonForm, DataDirMustBeUtf8ToBeWritten) {
  EXPECT_EQ(path_text("/srv/数据").value(), "/srv/数据");
  // The byte 0xFF cannot occur in UTF-8, so this path cannot be put into JSON text and an error is
  // returned instead.
  auto bad = path_text(std::string("/srv/\xff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "ConfigError: path contains invalid UTF-8 characters");
}

struct Case {
  // A key of kDecoders, not free text: it must match an entry there exactly.
  const char* record;
  const char* json;
  // The whole message with its position, columns counted from 1. A wrong value is reported at its
  // last character: in {"oem":null} the null fills columns 8 to 11, giving 11. A missing member is
  // reported at the closing brace, so {} gives column 2.
  const char* error;
};

template <class T>
std::string error_of(std::string_view text) {
  auto r = from_json_text<T>(text);
  // The word "decoded" matches no expected message, so input that is wrongly accepted fails its
  // row instead of passing unnoticed.
  return r ? "decoded" : r.error().to_string();
}

// Gives the decoder instantiations one common type, so a table row can choose a record by name at
// run time. A record new to the table needs an entry here first.
const std::map<std::string, std::function<std::string(std::string_view)>> kDecoders{
    {"GatewaySection", error_of<GatewaySection>},   {"OutletConfig", error_of<OutletConfig>},
    {"PointConfig", error_of<PointConfig>},         {"DeviceConfig", error_of<DeviceConfig>},
    {"DeviceGroupConfig", error_of<DeviceGroupConfig>}, {"RuleConfig", error_of<RuleConfig>},
    {"AlarmsSection", error_of<AlarmsSection>},     {"AlarmRuleConfig", error_of<AlarmRuleConfig>},
    {"MgmtAuthSection", error_of<MgmtAuthSection>}, {"MgmtAuthUser", error_of<MgmtAuthUser>},
    {"MgmtAuthRole", error_of<MgmtAuthRole>},       {"SettingsSection", error_of<SettingsSection>},
    {"BackupPolicy", error_of<BackupPolicy>},       {"OpsSection", error_of<OpsSection>}};

class JsonErrors : public ::testing::TestWithParam<Case> {};

TEST_P(JsonErrors, FirstFailureWithTextAndPosition) {
  // A name missing from the map makes at() throw, which fails the row rather than skipping it.
  EXPECT_EQ(kDecoders.at(GetParam().record)(GetParam().json), GetParam().error)
      << GetParam().record << " " << GetParam().json;
}

// Repeated members are caught at the second name: the outlet's second "qos" ends at column 38. For
// points, push and push_enabled name one member, so giving both is a duplicate. Unknown names are
// passed over, which is why "nmae" surfaces as a missing name. Numbers of the wrong kind are an
// invalid type, those out of range an invalid value: 256 is one past u8, 4294967296 one past u32.
// In the last row decoding stops at the second action, so the 7 after it is not reported.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonErrors,
    ::testing::Values(
        Case{"OutletConfig", R"({"name":"o","broker":"b","qos":1,"qos":1})", "duplicate field `qos` at line 1 column 38"},
        Case{"PointConfig", R"({"device_id":"d","point_id":"p","protocol":"s7","address":"a","push_enabled":true,"push":false})", "duplicate field `push_enabled` at line 1 column 88"},
        Case{"AlarmRuleConfig", R"({"id":"a","op":"gt","op":"gt"})", "duplicate field `op` at line 1 column 24"},
        Case{"MgmtAuthRole", R"({"id":"x","name":"y","builtin":false,"builtin":true})", "duplicate field `builtin` at line 1 column 46"},
        Case{"MgmtAuthUser", R"({"name":"u","role":"r","password_hash":"h","created_at_ms":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 62"},
        Case{"RuleConfig", R"({"id":"r","name":"n","actions":null})", "invalid type: null, expected a sequence at line 1 column 35"},
        Case{"RuleConfig", R"({"id":"r","name":"n","enabled":null})", "invalid type: null, expected a boolean at line 1 column 35"},
        Case{"RuleConfig", R"({"id":"r","name":"n","priority":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 35"},
        Case{"OpsSection", R"({"scheduled_restart_at":null})", "invalid type: null, expected a string at line 1 column 28"},
        Case{"SettingsSection", R"({"oem":null})", "invalid type: null, expected struct OemConfig at line 1 column 11"},
        Case{"SettingsSection", R"({"oem":{"brand_name":null}})", "invalid type: null, expected a string at line 1 column 25"},
        Case{"GatewaySection", R"({"data_dir":5})", "invalid type: integer `5`, expected path string at line 1 column 13"},
        Case{"GatewaySection", R"({"cache":"c.db"})", "invalid type: string \"c.db\", expected struct CacheSection at line 1 column 15"},
        Case{"DeviceConfig", R"({"device_id":"d","custom":{"port":502}})", "invalid type: integer `502`, expected a string at line 1 column 37"},
        Case{"PointConfig", R"({"device_id":"d","point_id":"p","protocol":"s7","address":"a","frequency_ms":null})", "invalid type: null, expected u64 at line 1 column 81"},
        Case{"AlarmsSection", R"({"rules":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
        Case{"MgmtAuthSection", R"({"users":null})", "invalid type: null, expected a sequence at line 1 column 13"},
        Case{"OutletConfig", R"({"name":"o","broker":"b","tls":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 37"},
        Case{"MgmtAuthUser", R"({"name":"u","role":"r","password_hash":"h","created_at_ms":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 61"},
        Case{"BackupPolicy", R"({"retention_count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
        Case{"OutletConfig", R"({"name":"o","broker":"b","qos":256})", "invalid value: integer `256`, expected u8 at line 1 column 34"},
        Case{"RuleConfig", R"({"id":"r","name":"n","priority":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 51"},
        Case{"PointConfig", R"({"device_id":"d","point_id":"p","protocol":"s7","address":"a","sim_dec":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 74"},
        Case{"AlarmRuleConfig", R"({"id":"a","duration_ms":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 26"},
        Case{"OutletConfig", R"({})", "missing field `name` at line 1 column 2"},
        Case{"OutletConfig", R"({"name":"o"})", "missing field `broker` at line 1 column 12"},
        Case{"MgmtAuthUser", R"({"role":"r"})", "missing field `name` at line 1 column 12"},
        Case{"RuleConfig", R"({"enabled":true})", "missing field `id` at line 1 column 16"},
        Case{"DeviceGroupConfig", R"({"id":"g","nmae":"x"})", "missing field `name` at line 1 column 21"},
        Case{"AlarmRuleConfig", R"({"name":"x"})", "missing field `id` at line 1 column 12"},
        Case{"PointConfig", R"({"device_id":"d","point_id":"p","address":"a"})", "missing field `protocol` at line 1 column 46"},
        Case{"DeviceConfig", R"({"Device_id":"d"})", "missing field `device_id` at line 1 column 17"},
        Case{"OutletConfig", R"(["o"])", "invalid length 1, expected struct OutletConfig with 15 elements at line 1 column 5"},
        Case{"AlarmRuleConfig", R"([])", "invalid length 0, expected struct AlarmRuleConfig with 12 elements at line 1 column 2"},
        Case{"MgmtAuthUser", R"(["u","r"])", "invalid length 2, expected struct MgmtAuthUser with 8 elements at line 1 column 9"},
        Case{"MgmtAuthRole", R"(["x"])", "invalid length 1, expected struct MgmtAuthRole with 4 elements at line 1 column 5"},
        Case{"RuleConfig", R"(["r"])", "invalid length 1, expected struct RuleConfig with 9 elements at line 1 column 5"},
        Case{"PointConfig", R"(["d","p","s7"])", "invalid length 3, expected struct PointConfig with 21 elements at line 1 column 14"},
        Case{"DeviceConfig", R"([])", "invalid length 0, expected struct DeviceConfig with 9 elements at line 1 column 2"},
        Case{"DeviceGroupConfig", R"(["g"])", "invalid length 1, expected struct DeviceGroupConfig with 2 elements at line 1 column 5"},
        Case{"OutletConfig", R"({"name":"o","broker":"b","encoding":"Protobuf"})", "unknown variant `Protobuf`, expected `protobuf` or `json` at line 1 column 46"},
        Case{"OutletConfig", R"({"name":"o","broker":"b","encoding":" json"})", "unknown variant ` json`, expected `protobuf` or `json` at line 1 column 43"},
        Case{"RuleConfig", R"({"id":"r","name":"n","when":{"kind":"CMP"}})", "condition: unknown kind \"CMP\" (expected `cmp` | `and` | `or` | `not`) at line 1 column 42"},
        Case{"RuleConfig", R"({"id":"r","name":"n","actions":[{"kind":"publish","topic":"a"},{"kind":"publish"},7]})", "publish action: missing field `topic` at line 1 column 81"}));

}  // namespace
