// The points CSV text: the record grammar, cell lookup, the validation of whole import texts (each
// faulty line and its exact error row), the rows an import writes, the request forms and the export.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "daemon/mgmt/devices/device_section.hpp"
#include "daemon/mgmt/devices/points_csv.hpp"

namespace brenvo {
namespace {

using mgmt::devices::CsvImportError;
using mgmt::devices::PointsImportRequest;

std::string show_record(std::string_view line) {
  auto fields = mgmt::devices::parse_csv_record(line);
  if (!fields) return "error: " + fields.error();
  return fmt::format("[{}]", fmt::join(*fields, "|"));
}

TEST(CsvRecord, FormsGiveFieldsOrErrors) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", "[]"},
      {"a,b,c", "[a|b|c]"},
      {"a,", "[a|]"},
      {" a , b ", "[ a | b ]"},
      {R"("a,b",c)", "[a,b|c]"},
      {R"("say ""hi""",x)", R"([say "hi"|x])"},
      {R"("",x)", "[|x]"},
      {R"("ab"cd,e)", "[abcd|e]"},
      {R"(ab"c)", "error: unexpected quote inside unquoted field"},
      {R"( "a")", "error: unexpected quote inside unquoted field"},
      {R"("ab"c"d)", "error: unexpected quote inside unquoted field"},
      {R"("abc)", "error: unterminated quoted field (missing closing quote)"},
      {R"("a"")", "error: unterminated quoted field (missing closing quote)"},
      {"温度,\"°C\"", "[温度|°C]"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(show_record(line), expected) << line;
}

TEST(CsvRecord, HeaderIndexAndCells) {
  const auto index = mgmt::devices::csv_header_index({" Device_ID ", "POINT_id", "push", "push", "\xEF\xBB\xBF" "endpoint"});
  EXPECT_EQ(index.at("device_id"), 0u);
  EXPECT_EQ(index.at("point_id"), 1u);
  EXPECT_EQ(index.at("push"), 3u);  // the later duplicate wins
  EXPECT_FALSE(index.contains("endpoint"));  // a byte-order mark is not white space
  const std::vector<std::string> row = {"  plc-1 ", "   ", "x"};
  EXPECT_EQ(mgmt::devices::csv_cell(index, row, "device_id"), "plc-1");
  EXPECT_EQ(mgmt::devices::csv_cell_opt(index, row, "point_id"), std::nullopt);  // blank
  EXPECT_EQ(mgmt::devices::csv_cell_opt(index, row, "push"), std::nullopt);      // row too short
  EXPECT_EQ(mgmt::devices::csv_cell_opt(index, row, "protocol"), std::nullopt);  // no such column
}

TEST(CsvRecord, PushFlag) {
  for (auto [cell, value] : std::vector<std::pair<std::string_view, bool>>{
           {"", true}, {" 1 ", true}, {"TRUE", true}, {"true", true}, {"0", false}, {"False", false}}) {
    ASSERT_TRUE(mgmt::devices::parse_push_flag(cell)) << cell;
    EXPECT_EQ(*mgmt::devices::parse_push_flag(cell), value) << cell;
  }
  EXPECT_EQ(mgmt::devices::parse_push_flag(" YES ").error(),
            R"(push "yes" is not a boolean (accepted: 1/0, true/false, empty = push))");
}

config::GatewayConfig fixture() {
  config::GatewayConfig c;
  for (const char* id : {"plc-1", "meter-2"}) {
    config::DeviceConfig d;
    d.device_id = id;
    c.devices.push_back(d);
  }
  config::PointConfig p;
  p.device_id = "plc-1";
  p.point_id = "40001";
  p.protocol = "modbus-tcp";
  p.address = "10.0.0.5:502";
  c.points.push_back(p);
  p.device_id = "legacy-3";  // known through its point only
  p.point_id = "40002";
  c.points.push_back(p);
  return c;
}

PointsImportRequest req(std::string csv, std::string device_id = "", bool replace = false) {
  PointsImportRequest r;
  r.csv = std::move(csv);
  r.device_id = std::move(device_id);
  r.replace = replace;
  return r;
}

std::string errors_text(const std::vector<CsvImportError>& errors) {
  std::string out;
  for (const auto& e : errors) out += fmt::format("{}: {} | {}\n", e.line, e.reason, e.allowed);
  return out;
}

constexpr std::string_view kHeader = "device_id,point_id,protocol,endpoint,frequency_ms,push";

// One faulty data line after a valid header and one valid line: exactly its error row.
TEST(CsvValidation, EachFaultyLineGivesItsErrorRow) {
  const std::string protocols = "modbus-tcp | modbus-rtu | opcua | s7 | mc | fins | ethernet-ip | ads | http | mqtt";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(plc-1,40003,modbus-tcp,"h:1)",
       "malformed CSV: unterminated quoted field (missing closing quote) | comma-separated fields; quote fields "
       "containing commas with double quotes"},
      {",40003,modbus-tcp,h:1,,",
       "device_id is empty (no column value and no ?device_id= default) | device_id column or ?device_id= query default"},
      {"ghost,40003,modbus-tcp,h:1,,",
       R"(unknown device "ghost" | device registered in [[devices]] or having existing [[points]] rows)"},
      {"plc-1, ,modbus-tcp,h:1,,", "point_id is empty | non-empty point identifier"},
      {"plc-1,40003,,h:1,,", "protocol is empty | " + protocols},
      {"plc-1,40003,Modbus-TCP,h:1,,", R"(unknown protocol "Modbus-TCP" | )" + protocols},
      {"plc-1,40003,modbus-tcp,,,",
       R"(endpoint is empty and device "plc-1" has no endpoint to follow | the point's own device access endpoint )"
       "(host:port, e.g. 127.0.0.1:502), or an endpoint on the device"},
      {"plc-1,40003,modbus-tcp,tcp://h:502,,",
       R"(endpoint scheme "tcp://" is not one protocol modbus-tcp takes | host[:port] (an IPv6 address in )"
       "brackets: [fd00::10]:502)"},
      {"plc-1,40003,modbus-tcp,u:pw@h:502,,",
       "endpoint carries user information (`user:password@`) | host[:port] (an IPv6 address in brackets: "
       "[fd00::10]:502)"},
      {"plc-1,temp,modbus-tcp,h:1,,",
       R"(invalid point_id "temp": not a register address accepted by driver::PointAddressParser | )" +
           std::string(R"(modbus-tcp point_id: register number (e.g. modbus "40001", s7 "DB1.DBX0.0", mc "D100"))")},
      {"plc-1,40003,modbus-tcp,40001,,",
       R"(endpoint "40001" looks like a register address (e.g. 40001); put the register in `point_id` and the device )"
       "access endpoint (host:port) in `endpoint` | device access endpoint (host:port) for `endpoint`; register "
       "number for `point_id`"},
      {"plc-1,40003,modbus-tcp,h:1,-5,",
       R"(frequency_ms "-5" is not a valid u64 | integer >= 100 (ms); empty = 1000)"},
      {"plc-1,40003,modbus-tcp,h:1,1e3,",
       R"(frequency_ms "1e3" is not a valid u64 | integer >= 100 (ms); empty = 1000)"},
      {"plc-1,40003,modbus-tcp,h:1,99,", "frequency_ms 99 is below the minimum collection frequency | >= 100 (ms); empty = 1000"},
      {"plc-1,40003,modbus-tcp,h:1,,maybe",
       R"(push "maybe" is not a boolean (accepted: 1/0, true/false, empty = push) | 1 | 0 | true | false (empty = push))"},
      {"plc-1,40010,modbus-tcp,10.0.0.5:502,,",
       R"(duplicate point "plc-1"/"40010" within the import file | unique (device_id, point_id) pair within the file)"},
      {"plc-1,40001,modbus-tcp,h:1,,",
       R"(point "plc-1"/"40001" already exists | unique point id within the device (use replace=true to overwrite the device's point table))"},
  };
  const auto config = fixture();
  for (const auto& [line, expected] : cases) {
    const auto request = req(fmt::format("{}\nplc-1,40010,modbus-tcp,10.0.0.5:502,,\n{}\n", kHeader, line));
    EXPECT_EQ(errors_text(mgmt::devices::parse_points_csv(request, config)), "3: " + expected + "\n") << line;
  }
}

TEST(CsvValidation, AcceptedTextsAndTheirRows) {
  const auto config = fixture();
  // Mixed-case header without push, blank lines, an opcua id that is no register, +100, CRLF.
  const auto request = req(
      " Point_ID ,DEVICE_ID,protocol,endpoint,frequency_ms\r\n40003,plc-1,modbus-tcp,10.0.0.5:502,+100\r\n\r\n"
      "  \nns=2;i=5,,opcua,opc.tcp://h:4840,\n40005,legacy-3,modbus-tcp,10.0.0.5:502,100,extra",
      "meter-2");
  EXPECT_EQ(errors_text(mgmt::devices::parse_points_csv(request, config)), "");
  const auto rows = mgmt::devices::build_csv_rows(request, config);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (mgmt::devices::CsvPointRow{"plc-1", "40003", "modbus-tcp", "10.0.0.5:502", 100, true, {}, false, 2}));
  EXPECT_EQ(rows[1], (mgmt::devices::CsvPointRow{"meter-2", "ns=2;i=5", "opcua", "opc.tcp://h:4840", 1000, true, {}, false, 5}));
  EXPECT_EQ(rows[2], (mgmt::devices::CsvPointRow{"legacy-3", "40005", "modbus-tcp", "10.0.0.5:502", 100, true, {}, false, 6}));

  // Replacing: the device column is ignored and the device's own points may be written again.
  const auto replace = req(std::string(kHeader) + "\nmeter-2,40001,modbus-tcp,h:1,,0\n", "plc-1", true);
  EXPECT_EQ(errors_text(mgmt::devices::parse_points_csv(replace, config)), "");
  EXPECT_EQ(mgmt::devices::build_csv_rows(replace, config),
            (std::vector<mgmt::devices::CsvPointRow>{{"plc-1", "40001", "modbus-tcp", "h:1", 1000, false, {}, true, 2}}));

  // A spreadsheet's UTF-8 export starts with a byte-order mark, which is no part of the first column.
  const auto marked = req("\xEF\xBB\xBF" + std::string(kHeader) + "\r\nmeter-2,40009,modbus-tcp,h:1,,1\r\n");
  EXPECT_EQ(errors_text(mgmt::devices::parse_points_csv(marked, config)), "");
  EXPECT_EQ(mgmt::devices::build_csv_rows(marked, config),
            (std::vector<mgmt::devices::CsvPointRow>{{"meter-2", "40009", "modbus-tcp", "h:1", 1000, true, {}, true, 2}}));
}

TEST(CsvValidation, HeaderAndRequestErrorsStopBeforeTheRows) {
  const auto config = fixture();
  const std::string allowed = std::string(kHeader);
  // A blank first line is the header: five missing columns and nothing from the data lines.
  EXPECT_EQ(errors_text(mgmt::devices::parse_points_csv(req("\nghost,x,y,z,1,\n"), config)),
            fmt::format("1: missing column \"device_id\" in header | {0}\n1: missing column \"point_id\" in header | {0}\n"
                        "1: missing column \"protocol\" in header | {0}\n1: missing column \"endpoint\" in header | {0}\n"
                        "1: missing column \"frequency_ms\" in header | {0}\n",
                        allowed));
  EXPECT_EQ(mgmt::devices::parse_points_csv(req("\"device_id,point_id\nx"), config).front(),
            (CsvImportError{"malformed header: unterminated quoted field (missing closing quote)", allowed, 1}));
  const auto empty = mgmt::devices::parse_points_csv(req(""), config);
  ASSERT_EQ(empty.size(), 6u);
  EXPECT_EQ(empty.front(), (CsvImportError{"missing header line", allowed, 1}));
  // replace=true without a device: the request error, then every data line (counted physically)
  // lacks its device; a blank id is used as given and is no known device.
  EXPECT_EQ(errors_text(mgmt::devices::parse_points_csv(
                req(std::string(kHeader) + "\nplc-1,40009,opcua,opc.tcp://h:1,,\n\n\nplc-1,40008,opcua,opc.tcp://h:1,,", " ", true),
                config)),
            "0: replace=true requires an explicit device_id | device_id (query ?device_id= or JSON field) when replace=true\n"
            "2: unknown device \" \" | device registered in [[devices]] or having existing [[points]] rows\n"
            "5: unknown device \" \" | device registered in [[devices]] or having existing [[points]] rows\n");
  EXPECT_EQ(errors_text(mgmt::devices::parse_points_csv(
                req(std::string(kHeader) + "\nplc-1,40009,opcua,opc.tcp://h:1,,\n\n\nplc-1,40008,opcua,opc.tcp://h:1,,", "", true),
                config)),
            "0: replace=true requires an explicit device_id | device_id (query ?device_id= or JSON field) when replace=true\n"
            "2: device_id is empty (no column value and no ?device_id= default) | device_id column or ?device_id= query default\n"
            "5: device_id is empty (no column value and no ?device_id= default) | device_id column or ?device_id= query default\n");
}

TEST(CsvValidation, TenThousandRowsPassAndTheNextStopsTheScan) {
  const auto config = fixture();
  std::string csv(kHeader);
  for (int i = 0; i < 10000; ++i) csv += fmt::format("\nmeter-2,p{},ads,h:1,,", i);
  EXPECT_TRUE(mgmt::devices::parse_points_csv(req(csv), config).empty());
  csv += "\nghost,a,b,,,\nghost,c,d,,,";
  EXPECT_EQ(errors_text(mgmt::devices::parse_points_csv(req(csv), config)),
            "10002: too many rows (limit 10000) | ≤ 10000 data rows per import\n");
}

TEST(CsvImportRequest, BodyFormsAndRefusals) {
  const std::vector<std::pair<std::string, std::string>> query = {{"device_id", "q"}, {"replace", "true"}};
  auto raw = mgmt::devices::parse_import_request(query, "device_id,point_id\n");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->csv, "device_id,point_id\n");
  EXPECT_EQ(raw->device_id, "q");
  EXPECT_TRUE(raw->replace);

  auto object = mgmt::devices::parse_import_request(query, R"({"csv":"h\n","device_id":"j","replace":"false","x":1})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->csv, "h\n");
  EXPECT_EQ(object->device_id, "j");
  EXPECT_TRUE(object->replace);  // a string `replace` is ignored

  auto flags = mgmt::devices::parse_import_request({{"replace", "TRUE"}, {"replace", "1"}}, R"({"csv":"h","replace":true})");
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->replace);
  EXPECT_FALSE(mgmt::devices::parse_import_request({{"replace", "TRUE"}}, "h")->replace);

  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"csv":5})", R"(body | JSON import body must carry a string field "csv" | {"csv": "device_id,point_id,...\n..."} or raw CSV text)"},
      {"[1]", R"(body | JSON body must be an object | {"csv": "..."} or raw CSV text)"},
      {"5", R"(body | JSON body must be an object | {"csv": "..."} or raw CSV text)"},
      {"a,\xff\n", "body | CSV body is not valid UTF-8 | UTF-8 encoded CSV text"},
      {"", R"(csv | csv body is empty | raw CSV text or JSON {"csv": "..."})"},
      {" \n\t ", R"(csv | csv body is empty | raw CSV text or JSON {"csv": "..."})"},
      {R"({"csv":"  "})", R"(csv | csv body is empty | raw CSV text or JSON {"csv": "..."})"},
  };
  for (const auto& [body, expected] : refusals) {
    auto refused = mgmt::devices::parse_import_request({}, body);
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error().status, 400u);
    const auto reply = nlohmann::json::parse(refused.error().body);
    EXPECT_EQ(reply["error"], "validation_failed");
    EXPECT_EQ(fmt::format("{} | {} | {}", reply["field"].get<std::string>(), reply["reason"].get<std::string>(),
                          reply["allowed"].get<std::string>()),
              expected)
        << body;
  }
}

TEST(CsvExport, QuotingRowsAndErrorRows) {
  EXPECT_EQ(mgmt::devices::csv_escape("plain"), "plain");
  EXPECT_EQ(mgmt::devices::csv_escape(""), "");
  EXPECT_EQ(mgmt::devices::csv_escape("a,b"), "\"a,b\"");
  EXPECT_EQ(mgmt::devices::csv_escape("say \"x\""), "\"say \"\"x\"\"\"");
  EXPECT_EQ(mgmt::devices::csv_escape("two\nlines\r"), "\"two\nlines\r\"");

  auto config = fixture();
  config.points[0].endpoint = "10.0.0.9:502";  // the endpoint wins over the address
  config.points[1].push_enabled = false;
  config.points[1].point_id = "a,\"b\"";
  config.points[1].device_id = "meter-2";
  config.points[1].protocol = "ads";
  constexpr std::string_view kExportHeader =
      "device_id,point_id,protocol,endpoint,frequency_ms,push,point_type,name,data_type,byte_order,unit,deadband,"
      "target_key,formula\n";
  EXPECT_EQ(mgmt::devices::export_points_csv(config, ""),
            std::string(kExportHeader) +
                "plc-1,40001,modbus-tcp,10.0.0.9:502,1000,1,physical,,,,,,,\n"
                "meter-2,\"a,\"\"b\"\"\",ads,10.0.0.5:502,1000,0,physical,,,,,,,\n");
  EXPECT_EQ(mgmt::devices::export_points_csv(config, "nobody"), kExportHeader);
  // What the export writes, the import reads back to the same rows.
  config.points.erase(config.points.begin());
  const auto text = mgmt::devices::export_points_csv(config, "");
  auto fresh = fixture();
  fresh.points.clear();
  const auto rows = mgmt::devices::build_csv_rows(req(text), fresh);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::tie(rows[0].device_id, rows[0].point_id, rows[0].protocol, rows[0].endpoint, rows[0].push),
            std::make_tuple("meter-2", "a,\"b\"", "ads", "10.0.0.5:502", false));

  EXPECT_EQ(mgmt::devices::import_error_row({"r", "a", 7}).dump(), R"({"allowed":"a","line":"7","reason":"r"})");
}

// An empty endpoint cell follows the device, as the point routes take it; the export writes one for
// every point that follows its device, so a round trip pins none of them to today's endpoint. A
// point an earlier build stored at another endpoint is exported as it is, and a new row naming
// another endpoint is refused: a device is read and written at one.
TEST(CsvEndpoints, EmptyCellsFollowTheDeviceBothWays) {
  auto config = fixture();
  config.devices[0].endpoint = "10.0.0.5:502";
  config.points[0].endpoint = "10.0.0.5:502";  // pinned by an earlier build: follows all the same
  config::PointConfig p = config.points[0];
  p.point_id = "40002";
  p.endpoint.reset();
  config.points.push_back(p);
  p.point_id = "40003";
  p.endpoint = p.address = "10.0.0.7:502";
  config.points.push_back(p);
  EXPECT_EQ(mgmt::devices::export_points_csv(config, "plc-1"),
            "device_id,point_id,protocol,endpoint,frequency_ms,push,point_type,name,data_type,byte_order,unit,deadband,"
            "target_key,formula\n"
            "plc-1,40001,modbus-tcp,,1000,1,physical,,,,,,,\n"
            "plc-1,40002,modbus-tcp,,1000,1,physical,,,,,,,\n"
            "plc-1,40003,modbus-tcp,10.0.0.7:502,1000,1,physical,,,,,,,\n");

  auto request = req(std::string(kHeader) +
                           "\nplc-1,40011,modbus-tcp,,,\nplc-1,40012,modbus-tcp,10.0.0.5:502,,\n"
                           "plc-1,40013,modbus-tcp,10.0.0.8:502,,\n");
  EXPECT_EQ(errors_text(mgmt::devices::parse_points_csv(request, config)),
            "4: endpoint \"10.0.0.8:502\" is not the device endpoint \"10.0.0.5:502\" of device \"plc-1\": a device is "
            "read and written at one endpoint | empty (the point follows its device) or the device's endpoint; change "
            "the device's endpoint to move all its points\n");
  request.csv.erase(request.csv.rfind("plc-1,40013"));
  ASSERT_EQ(errors_text(mgmt::devices::parse_points_csv(request, config)), "");
  auto next = config;
  mgmt::devices::apply_csv_rows(next, request, mgmt::devices::build_csv_rows(request, config));
  std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> made;
  for (const auto& q : next.points) {
    if (q.point_id > "4001") made.emplace_back(q.point_id, q.address, q.endpoint);
  }
  const decltype(made) expected{{"40011", "10.0.0.5:502", std::nullopt},
                                {"40012", "10.0.0.5:502", std::nullopt}};
  EXPECT_EQ(made, expected);
}

// A device as the API leaves it: typed, named and scaled points, a derived point, a point with
// its own endpoint, a simulated one, and ids a spreadsheet would run as formulas.
config::GatewayConfig typed_plant() {
  auto c = fixture();
  config::DeviceConfig odd_device;
  odd_device.device_id = "=cmd|x";
  c.devices.push_back(odd_device);
  config::PointConfig p;
  p.device_id = "plc-1";
  p.protocol = "modbus-tcp";
  p.address = "10.0.0.5:502";
  p.point_id = "40003";
  p.name = "Oven, zone \"1\"";
  p.data_type = "float32";
  p.byte_order = "CDAB";
  p.unit = "°C";
  p.deadband = 0.1;
  p.target_key = "oven_t";
  p.frequency_ms = 500;
  c.points.push_back(p);
  config::PointConfig d = p;
  d.point_id = "t_f";
  d.point_type = "derived";
  d.formula = "[40003] * 1.8 + 32";
  d.data_type.reset();
  d.byte_order.reset();
  d.name.reset();
  d.target_key.reset();
  d.unit = "°F";
  c.points.push_back(d);
  config::PointConfig own = p;
  own.point_id = "40004";
  own.endpoint = "10.0.0.6:502";
  own.sim_enabled = true;
  own.sim_mode = "ramp";
  own.sim_max = 50.0;
  own.push_enabled = false;
  own.deadband.reset();
  c.points.push_back(own);
  config::PointConfig odd = p;
  odd.device_id = "=cmd|x";
  odd.protocol = "ads";
  for (const char* id : {"=1+1", "+sum", "-neg", "@at", "'quoted", "plain"}) {
    odd.point_id = id;
    c.points.push_back(odd);
  }
  return c;
}

// An unedited export imported back with replace changes nothing, for every device; the derived
// row comes back derived, and ids beginning with = + - @ travel with a protective apostrophe.
TEST(CsvRoundTrip, UneditedExportImportsBackUnchanged) {
  const auto config = typed_plant();
  for (const std::string device : {"plc-1", "=cmd|x"}) {
    const auto text = mgmt::devices::export_points_csv(config, device);
    const auto request = req(text, device, true);
    ASSERT_EQ(errors_text(mgmt::devices::parse_points_csv(request, config)), "") << text;
    auto next = config;
    mgmt::devices::apply_csv_rows(next, request, mgmt::devices::build_csv_rows(request, config));
    EXPECT_TRUE(next == config) << text;
  }
  const auto text = mgmt::devices::export_points_csv(config, "=cmd|x");
  EXPECT_NE(text.find("\n'=cmd|x,'=1+1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\n'=cmd|x,''quoted,"), std::string::npos) << text;
  EXPECT_NE(text.find("\n'=cmd|x,plain,"), std::string::npos) << text;

  // Into a gateway that lacks the points, the export creates them as they were, all but the one
  // an earlier build stored at another endpoint than its device's: that one is not created anew.
  auto empty = config;
  empty.points.erase_if([](const config::PointConfig& p) { return p.device_id == "plc-1"; });
  auto fresh = req(mgmt::devices::export_points_csv(config, "plc-1"));
  EXPECT_EQ(errors_text(mgmt::devices::parse_points_csv(fresh, empty)),
            "5: endpoint \"10.0.0.6:502\" is not the device endpoint \"10.0.0.5:502\" of device \"plc-1\": a device is "
            "read and written at one endpoint | empty (the point follows its device) or the device's endpoint; change "
            "the device's endpoint to move all its points\n");
  const auto astray = fresh.csv.find("plc-1,40004,");
  ASSERT_NE(astray, std::string::npos) << fresh.csv;
  fresh.csv.erase(astray, fresh.csv.find('\n', astray) + 1 - astray);
  ASSERT_EQ(errors_text(mgmt::devices::parse_points_csv(fresh, empty)), "");
  mgmt::devices::apply_csv_rows(empty, fresh, mgmt::devices::build_csv_rows(fresh, empty));
  const auto made = [&](std::string_view id) {
    return *std::find_if(empty.points.begin(), empty.points.end(),
                         [&](const config::PointConfig& p) { return p.device_id == "plc-1" && p.point_id == id; });
  };
  EXPECT_TRUE(made("40003") == config.points[2]);
  EXPECT_TRUE(made("t_f") == config.points[3]);
}

// The documented six columns with replace: every field the file does not carry keeps its stored
// value (a float32 point stays float32); what it carries is taken.
TEST(CsvRoundTrip, ReplaceKeepsWhatTheFileDoesNotCarry) {
  const auto config = typed_plant();
  const auto request = req(std::string(kHeader) +
                               "\nplc-1,40003,modbus-tcp,10.0.0.5:502,1000,0\nplc-1,t_f,modbus-tcp,10.0.0.5:502,500,"
                               "\nplc-1,40009,modbus-tcp,10.0.0.5:502,,\n",
                           "plc-1", true);
  ASSERT_EQ(errors_text(mgmt::devices::parse_points_csv(request, config)), "");
  auto next = config;
  EXPECT_EQ(mgmt::devices::apply_csv_rows(next, request, mgmt::devices::build_csv_rows(request, config)), 4u);
  const auto at = [&](std::string_view id) {
    return *std::find_if(next.points.begin(), next.points.end(),
                         [&](const config::PointConfig& p) { return p.device_id == "plc-1" && p.point_id == id; });
  };
  EXPECT_EQ(next.points.size(), config.points.size() - 1);  // 40001 and 40004 went, 40009 came
  const auto typed = at("40003");
  EXPECT_EQ(typed.data_type, "float32");
  EXPECT_EQ(typed.byte_order, "CDAB");
  EXPECT_EQ(typed.name, "Oven, zone \"1\"");
  EXPECT_EQ(typed.unit, "°C");
  EXPECT_EQ(typed.deadband, 0.1);
  EXPECT_EQ(typed.frequency_ms, 1000u);  // carried
  EXPECT_FALSE(typed.push_enabled);      // carried
  const auto derived = at("t_f");
  EXPECT_EQ(derived.point_type, "derived");
  EXPECT_EQ(derived.formula, "[40003] * 1.8 + 32");
  const auto added = next.points.back();
  EXPECT_EQ(added.point_id, "40009");
  EXPECT_EQ(added.data_type, std::nullopt);
  EXPECT_EQ(added.point_type, "physical");

  // A carried empty cell clears the field.
  const auto cleared = req("device_id,point_id,protocol,endpoint,frequency_ms,name,data_type\n"
                           "plc-1,40003,modbus-tcp,10.0.0.5:502,1000,,\n",
                           "plc-1", true);
  ASSERT_EQ(errors_text(mgmt::devices::parse_points_csv(cleared, config)), "");
  next = config;
  mgmt::devices::apply_csv_rows(next, cleared, mgmt::devices::build_csv_rows(cleared, config));
  EXPECT_EQ(at("40003").data_type, std::nullopt);
  EXPECT_EQ(at("40003").name, std::nullopt);
  EXPECT_EQ(at("40003").unit, "°C");
}

// What the acquisition cannot run is an error row, like every other faulty cell.
TEST(CsvValidation, PointContentAndIdsAreChecked) {
  auto config = typed_plant();
  for (const auto& [id, protocol] : {std::pair{"mc-1", "mc"}, {"s7-1", "s7"}, {"fins-1", "fins"}}) {
    config::DeviceConfig device;
    device.device_id = id;
    device.protocol = protocol;
    config.devices.push_back(device);
  }
  const std::string header =
      "device_id,point_id,protocol,endpoint,frequency_ms,push,point_type,data_type,byte_order,deadband,formula";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plc-1,40010,modbus-tcp,10.0.0.5:502,,,,float16,,,", R"(unknown data_type "float16")"},
      {"plc-1,40010,modbus-tcp,10.0.0.5:502,,,,,WXYZ,,", R"(unknown byte_order "WXYZ")"},
      {"plc-1,40010,modbus-tcp,10.0.0.5:502,,,virtual,,,,", R"(unknown point type "virtual")"},
      {"plc-1,40010,modbus-tcp,10.0.0.5:502,,,,,,-1,", "invalid deadband -1"},
      {"plc-1,40010,modbus-tcp,10.0.0.5:502,,,,,,abc,", R"(not a number: "abc")"},
      {"plc-1,40010,modbus-tcp,10.0.0.5:502,,,,,,,bogus(((", "公式语法错误"},
      {"plc-1,40010,modbus-tcp,10.0.0.5:502,,,,,,,x / 10", R"(formula "x / 10" references "x", which no configured point)"},
      {"plc-1,flow,modbus-tcp,10.0.0.5:502,,,derived,,,,[nope] + 1", R"(formula "[nope] + 1" references "nope")"},
      {"plc-1,ns=1;s=a\tb,opcua,10.0.0.5:502,,,,,,,", R"(point_id "ns=1;s=a\tb" must not contain NUL or control characters)"},
      {std::string("plc-1,a") + '\0' + "b,opcua,h:1,,,,,,,", R"(point_id "a\0b" must not contain NUL or control)"},
      // An address no frame carries, a type wider than its address.
      {"mc-1,D99999999,mc,h:1,,,,,,,", "mc: D99999999: device number above 0xFFFFFF"},
      {"fins-1,DM65535,fins,h:1,,,,uint32,,,", "fins: 2 words from DM65535 pass word 65535"},
      {"s7-1,DB1.DBD0,s7,h:1,,,,float64,,,", R"(data_type "float64" takes 8 bytes; "DB1.DBD0" holds 4)"},
  };
  for (const auto& [line, expected] : cases) {
    const auto request = req(fmt::format("{}\nplc-1,40011,modbus-tcp,10.0.0.5:502,,,,float32,CDAB,0.5,[40011] / 10\n{}\n", header, line));
    const auto errors = mgmt::devices::parse_points_csv(request, config);
    ASSERT_EQ(errors.size(), 1u) << line << "\n" << errors_text(errors);
    EXPECT_EQ(errors[0].line, 3u) << line;
    EXPECT_TRUE(errors[0].reason.starts_with(expected)) << line << "\n" << errors[0].reason;
  }
  // A derived row names no register, and its formula may read a point of the same file.
  const auto ok = req(header + "\nplc-1,flow,modbus-tcp,10.0.0.5:502,,,derived,,,,[40012] + [40003]\n"
                               "plc-1,40012,modbus-tcp,10.0.0.5:502,,,,,,,\n");
  EXPECT_EQ(errors_text(mgmt::devices::parse_points_csv(ok, config)), "");
}

// A device is polled with one protocol for all its points, judged as the import leaves the device;
// a row that carries a stored point unchanged is not judged again, so points an earlier build
// stored do not block an unedited export coming back.
TEST(CsvValidation, ServedPointsAreJudgedAsTheImportLeavesThem) {
  auto config = fixture();
  config::DeviceConfig feed;
  feed.device_id = "feed";
  feed.protocol = "mqtt";
  config.devices.push_back(feed);
  // Points an earlier build stored: a wildcard topic polled every three years, an S7 point on a
  // Modbus device.
  for (auto [device, id, protocol, address, frequency_ms] :
       {std::tuple{"feed", "plant/+/t", "mqtt", "tcp://h:1883", 99999999999ULL},
        std::tuple{"plc-1", "DB1.DBW2", "s7", "h:102", 1000ULL}}) {
    config::PointConfig p;
    p.device_id = device;
    p.point_id = id;
    p.protocol = protocol;
    p.address = address;
    p.frequency_ms = frequency_ms;
    config.points.push_back(p);
  }

  const auto mismatch = [](int line, std::string_view protocol, std::string_view device, std::string_view own) {
    return fmt::format("{}: point protocol \"{}\" differs from device \"{}\"'s protocol \"{}\": the device would be "
                       "polled with one protocol for all its points | {} (the device's protocol)\n",
                       line, protocol, device, own, own);
  };
  struct Case {
    std::string replace;  // the device replaced; empty: rows are added
    std::string rows;
    std::string errors;
  };
  const std::vector<Case> cases = {
      // A device without a protocol of its own moves to another as a whole, not row by row.
      {"legacy-3", "legacy-3,D100,mc,h:5007,,\nlegacy-3,D101,mc,h:5007,,", ""},
      {"legacy-3", "legacy-3,40002,modbus-tcp,h:1,,\nlegacy-3,D100,mc,h:1,,",
       mismatch(3, "mc", "legacy-3", "modbus-tcp")},
      {"", "legacy-3,D100,mc,10.0.0.5:502,,", mismatch(2, "mc", "legacy-3", "modbus-tcp")},
      // Wrong twice over, the device's protocol and another endpoint than the one it is reached at:
      // the first, as the point routes name it.
      {"", "feed,40001,modbus-tcp,h:1,,", mismatch(2, "modbus-tcp", "feed", "mqtt")},
      // Stored points carried unchanged; a change is judged.
      {"feed", "feed,plant/+/t,mqtt,tcp://h:1883,99999999999,", ""},
      {"feed", "feed,plant/+/t,mqtt,tcp://h:1883,99999999998,",
       "2: frequency_ms 99999999998ms is longer than one day (86400000ms) | <= 86400000 (ms, one day)\n"},
      {"feed", "feed,plant/+/t,mqtt,tcp://h:1883,1000,\nfeed,plant/#,mqtt,tcp://h:1883,,",
       "3: mqtt topic \"plant/#\" is not one exact topic (`+` and `#` wildcards are not served) | an exact MQTT topic "
       "without `+` / `#` wildcards (one subscription per point)\n"},
      {"plc-1", "plc-1,40001,modbus-tcp,h:1,,\nplc-1,DB1.DBW2,s7,h:102,,", ""},
      {"plc-1", "plc-1,40001,modbus-tcp,h:1,,\nplc-1,DB1.DBW4,s7,h:1,,", mismatch(3, "s7", "plc-1", "modbus-tcp")},
  };
  for (const auto& c : cases) {
    const auto request = req(fmt::format("{}\n{}\n", kHeader, c.rows), c.replace, !c.replace.empty());
    EXPECT_EQ(errors_text(mgmt::devices::parse_points_csv(request, config)), c.errors) << c.rows;
  }
}

// A row is refused for what any other commit of its point refuses (a rollback to a configuration
// holding the same point, the point routes), and for no more: a setting an earlier build stored is
// judged only where a row changes it, as the points' own validator judges it.
TEST(CsvValidation, RowsAreJudgedAsEveryOtherCommitJudgesThePoint) {
  auto config = fixture();
  using Edit = std::function<void(config::PointConfig&)>;
  // Stored points, each with a setting no write takes now.
  for (const auto& [id, legacy] : std::vector<std::pair<std::string, Edit>>{
           {"40005", [](auto& p) { p.frequency_ms = 50; }},
           {"40006", [](auto& p) { p.deadband = -1.0; }},
           {"40007", [](auto& p) { p.data_type = "float16"; }},
           {"40008", [](auto& p) { p.byte_order = "WXYZ"; }},
           {"40009", [](auto& p) { p.point_type = "virtual"; }},
           {"temp", [](auto&) {}}}) {
    config::PointConfig p = config.points.front();
    p.point_id = id;
    legacy(p);
    config.points.push_back(p);
  }
  struct Case {
    std::string point;
    Edit edit;
    std::string field;  // empty: taken
    bool csv_words;     // the import's own words for the rule (a frequency too short)
  };
  const std::vector<Case> cases = {
      {"40001", [](auto&) {}, "", false},
      {"temp", [](auto& p) { p.name = "renamed"; }, "", false},
      {"40005", [](auto& p) { p.frequency_ms = 150; }, "", false},
      {"40005", [](auto& p) { p.frequency_ms = 60; }, "frequency_ms", true},
      {"40006", [](auto& p) { p.deadband = -2.0; }, "deadband", false},
      {"40007", [](auto& p) { p.data_type = "float8"; }, "data_type", false},
      {"40008", [](auto& p) { p.byte_order = "XYZW"; }, "byte_order", false},
  };
  for (const auto& c : cases) {
    auto edited = config;
    for (auto& p : edited.points) {
      if (p.point_id == c.point) c.edit(p);
    }
    const auto text = mgmt::devices::export_points_csv(edited, "plc-1");
    const auto csv = mgmt::devices::parse_points_csv(req(text, "plc-1", true), config);
    const auto section = mgmt::devices::check_device_section(config, edited);
    if (c.field.empty()) {
      EXPECT_EQ(errors_text(csv), "") << c.point << "\n" << text;
      EXPECT_FALSE(section) << c.point << "\n" << (section ? section->reply.body : "");
      continue;
    }
    ASSERT_TRUE(section) << c.point;
    const auto reply = nlohmann::json::parse(section->reply.body);
    EXPECT_EQ(reply["field"], c.field) << c.point;
    ASSERT_EQ(csv.size(), 1u) << c.point << "\n" << errors_text(csv);
    if (c.csv_words) {
      EXPECT_TRUE(csv[0].reason.starts_with(c.field + " ")) << csv[0].reason;
    } else {
      EXPECT_EQ(csv[0].reason, reply["reason"].get<std::string>()) << c.point;
      EXPECT_EQ(csv[0].allowed, reply["allowed"].get<std::string>()) << c.point;
    }
  }
}

}  // namespace
}  // namespace brenvo
