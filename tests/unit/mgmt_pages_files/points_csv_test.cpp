// The points CSV text: the record grammar, cell lookup, the validation of whole import texts (each
// faulty line and its exact error row), the rows an import writes, the request forms and the export.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "daemon/mgmt/pages/points_csv.hpp"

namespace brenvo {
namespace {

using pages::CsvImportError;
using pages::PointsImportRequest;

// Checks the CSV functions by flattening records and error lists into plain text and comparing
// them with literals, so a changed word, line number or order fails a test. The validation tests
// share one small configuration and a request builder. Validation and row building are separate
// calls on the same request and configuration: the first gives a list of errors, empty when the
// text is accepted, and the second gives the rows. The export test ends by feeding exported text
// back to the row builder.
std::string show_record(std::string_view line) {
  auto fields = pages::parse_csv_record(line);
  if (!fields) return "error: " + fields.error();
  return fmt::format("[{}]", fmt::join(*fields, "|"));
}

// Brackets and bars make empty fields visible: "a," has two fields and shows as [a|]. Spaces
// belong to the field, so the quote in ' "a"' comes inside an unquoted field and is refused. Text
// after a closing quote is joined on, giving abcd, but one more quote there is an error.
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
  // Names are trimmed and lower-cased, so " Device_ID " is found as device_id. The last name is
  // written as two literals because a hex escape takes every hex digit after it: \xBF directly
  // followed by "endpoint" would swallow the e.
  const auto index = pages::csv_header_index({" Device_ID ", "POINT_id", "push", "push", "\xEF\xBB\xBF" "endpoint"});
  EXPECT_EQ(index.at("device_id"), 0u);
  EXPECT_EQ(index.at("point_id"), 1u);
  EXPECT_EQ(index.at("push"), 3u);  // the later duplicate wins
  EXPECT_FALSE(index.contains("endpoint"));  // a byte-order mark is not white space
  // Three cells cover columns 0 to 2, while push was indexed at 3, so looking up push runs past
  // the end of the row and must give no value.
  const std::vector<std::string> row = {"  plc-1 ", "   ", "x"};
  EXPECT_EQ(pages::csv_cell(index, row, "device_id"), "plc-1");
  EXPECT_EQ(pages::csv_cell_opt(index, row, "point_id"), std::nullopt);  // blank
  EXPECT_EQ(pages::csv_cell_opt(index, row, "push"), std::nullopt);      // row too short
  EXPECT_EQ(pages::csv_cell_opt(index, row, "protocol"), std::nullopt);  // no such column
}

TEST(CsvRecord, PushFlag) {
  for (auto [cell, value] : std::vector<std::pair<std::string_view, bool>>{
           {"", true}, {" 1 ", true}, {"TRUE", true}, {"true", true}, {"0", false}, {"False", false}}) {
    // Stops the test before the next line dereferences a result that holds an error.
    ASSERT_TRUE(pages::parse_push_flag(cell)) << cell;
    EXPECT_EQ(*pages::parse_push_flag(cell), value) << cell;
  }
  // The message quotes the cell after trimming and lower-casing, so " YES " appears as "yes".
  EXPECT_EQ(pages::parse_push_flag(" YES ").error(),
            R"(push "yes" is not a boolean (accepted: 1/0, true/false, empty = push))");
}

// Gives three known device ids: two registered ones, of which only plc-1 has a point, and
// legacy-3, which appears in a point row alone. The order matters to the export test, which
// changes points by index: 0 is plc-1/40001 and 1 is legacy-3/40002.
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

// An empty device_id means the request names no device. Otherwise it fills in for rows with an
// empty device cell, or, when replace is set, stands for the device of every row.
PointsImportRequest req(std::string csv, std::string device_id = "", bool replace = false) {
  PointsImportRequest r;
  r.csv = std::move(csv);
  r.device_id = std::move(device_id);
  r.replace = replace;
  return r;
}

// Writes one line per error as "line: reason | allowed". No errors give an empty string, so
// comparing with "" asserts that the text was accepted.
std::string errors_text(const std::vector<CsvImportError>& errors) {
  std::string out;
  for (const auto& e : errors) out += fmt::format("{}: {} | {}\n", e.line, e.reason, e.allowed);
  return out;
}

// Fixes the column order of the data lines that follow it in these tests. The same text is also
// expected as the allowed part of header errors, push included, although a header without push is
// accepted.
constexpr std::string_view kHeader = "device_id,point_id,protocol,endpoint,frequency_ms,push";

// One faulty data line after a valid header and one valid line: exactly its error row.
TEST(CsvValidation, EachFaultyLineGivesItsErrorRow) {
  const std::string protocols = "modbus-tcp | modbus-rtu | opcua | s7 | mc | fins | ethernet-ip | ads | http | mqtt";
  // Near misses separate checks that look alike. 99 is a number but under the minimum of 100,
  // while -5 and 1e3 already fail as numbers, so their messages differ. Protocol names are
  // compared with case, so "Modbus-TCP" is unknown.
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
       "endpoint is empty | non-empty device access endpoint (host:port, e.g. 127.0.0.1:502)"},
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
      {"plc-1,40010,modbus-tcp,h:1,,",
       R"(duplicate point "plc-1"/"40010" within the import file | unique (device_id, point_id) pair within the file)"},
      {"plc-1,40001,modbus-tcp,h:1,,",
       R"(point "plc-1"/"40001" already exists | unique point id within the device (use replace=true to overwrite the device's point table))"},
  };
  const auto config = fixture();
  for (const auto& [line, expected] : cases) {
    const auto request = req(fmt::format("{}\nplc-1,40010,modbus-tcp,h:1,,\n{}\n", kHeader, line));
    EXPECT_EQ(errors_text(pages::parse_points_csv(request, config)), "3: " + expected + "\n") << line;
  }
}

TEST(CsvValidation, AcceptedTextsAndTheirRows) {
  const auto config = fixture();
  // Mixed-case header without push, blank lines, an opcua id that is no register, +100, CRLF.
  const auto request = req(
      " Point_ID ,DEVICE_ID,protocol,endpoint,frequency_ms\r\n40003,plc-1,modbus-tcp,10.0.0.5:502,+100\r\n\r\n"
      "  \nns=2;i=5,,opcua,opc.tcp://h:4840,\nD100,legacy-3,mc,h:5007,100,extra",
      "meter-2");
  EXPECT_EQ(errors_text(pages::parse_points_csv(request, config)), "");
  const auto rows = pages::build_csv_rows(request, config);
  // Four line breaks follow the header's own, but the empty line and the one holding only spaces
  // give no row.
  ASSERT_EQ(rows.size(), 3u);
  // Cells are found by header name, so swapping the first two columns changes nothing. "+100" is
  // read as 100, exactly the minimum, and a missing push column means true.
  EXPECT_EQ(rows[0], (pages::CsvPointRow{"plc-1", "40003", "modbus-tcp", "10.0.0.5:502", 100, true}));
  // The empty device cell takes the request's meter-2, and the empty frequency becomes 1000. The
  // id ns=2;i=5 passes for opcua, whereas "temp" is refused for modbus-tcp.
  EXPECT_EQ(rows[1], (pages::CsvPointRow{"meter-2", "ns=2;i=5", "opcua", "opc.tcp://h:4840", 1000, true}));
  // The sixth field, "extra", has no header column and is dropped. legacy-3 counts as known
  // through its point row alone.
  EXPECT_EQ(rows[2], (pages::CsvPointRow{"legacy-3", "D100", "mc", "h:5007", 100, true}));

  // Replacing: the device column is ignored and the device's own points may be written again.
  const auto replace = req(std::string(kHeader) + "\nmeter-2,40001,modbus-tcp,h:1,,0\n", "plc-1", true);
  EXPECT_EQ(errors_text(pages::parse_points_csv(replace, config)), "");
  // The line names meter-2, yet the row carries plc-1 from the request. The last cell, 0, turns
  // push off.
  EXPECT_EQ(pages::build_csv_rows(replace, config),
            (std::vector<pages::CsvPointRow>{{"plc-1", "40001", "modbus-tcp", "h:1", 1000, false}}));
}

TEST(CsvValidation, HeaderAndRequestErrorsStopBeforeTheRows) {
  const auto config = fixture();
  const std::string allowed = std::string(kHeader);
  // A blank first line is the header: five missing columns and nothing from the data lines.
  EXPECT_EQ(errors_text(pages::parse_points_csv(req("\nghost,x,y,z,1,\n"), config)),
            fmt::format("1: missing column \"device_id\" in header | {0}\n1: missing column \"point_id\" in header | {0}\n"
                        "1: missing column \"protocol\" in header | {0}\n1: missing column \"endpoint\" in header | {0}\n"
                        "1: missing column \"frequency_ms\" in header | {0}\n",
                        allowed));
  // The header's opening quote is never closed, so the header itself cannot be split into names.
  // Only the first error is compared here.
  EXPECT_EQ(pages::parse_points_csv(req("\"device_id,point_id\nx"), config).front(),
            (CsvImportError{"malformed header: unterminated quoted field (missing closing quote)", allowed, 1}));
  const auto empty = pages::parse_points_csv(req(""), config);
  // An empty text gives one error more than the blank header line above: the missing header line
  // comes first, and is the only one compared.
  ASSERT_EQ(empty.size(), 6u);
  EXPECT_EQ(empty.front(), (CsvImportError{"missing header line", allowed, 1}));
  // replace=true without a device: the request error, then every data line (counted physically)
  // lacks its device; a blank id is used as given and is no known device.
  EXPECT_EQ(errors_text(pages::parse_points_csv(
                req(std::string(kHeader) + "\nplc-1,40009,opcua,h:1,,\n\n\nplc-1,40008,opcua,h:1,,", " ", true),
                config)),
            "0: replace=true requires an explicit device_id | device_id (query ?device_id= or JSON field) when replace=true\n"
            "2: unknown device \" \" | device registered in [[devices]] or having existing [[points]] rows\n"
            "5: unknown device \" \" | device registered in [[devices]] or having existing [[points]] rows\n");
  EXPECT_EQ(errors_text(pages::parse_points_csv(
                req(std::string(kHeader) + "\nplc-1,40009,opcua,h:1,,\n\n\nplc-1,40008,opcua,h:1,,", "", true),
                config)),
            "0: replace=true requires an explicit device_id | device_id (query ?device_id= or JSON field) when replace=true\n"
            "2: device_id is empty (no column value and no ?device_id= default) | device_id column or ?device_id= query default\n"
            "5: device_id is empty (no column value and no ?device_id= default) | device_id column or ?device_id= query default\n");
}

TEST(CsvValidation, TenThousandRowsPassAndTheNextStopsTheScan) {
  const auto config = fixture();
  std::string csv(kHeader);
  // Each id is different, p0 to p9999, so the duplicate check stays quiet and only the row count
  // is under test.
  for (int i = 0; i < 10000; ++i) csv += fmt::format("\nmeter-2,p{},opcua,h:1,,", i);
  EXPECT_TRUE(pages::parse_points_csv(req(csv), config).empty());
  // With the header and 10000 rows before it, the first added line is number 10002. Both added
  // lines are faulty in several ways, but only the limit error is expected, which shows that they
  // are not checked.
  csv += "\nghost,a,b,,,\nghost,c,d,,,";
  EXPECT_EQ(errors_text(pages::parse_points_csv(req(csv), config)),
            "10002: too many rows (limit 10000) | ≤ 10000 data rows per import\n");
}

TEST(CsvImportRequest, BodyFormsAndRefusals) {
  const std::vector<std::pair<std::string, std::string>> query = {{"device_id", "q"}, {"replace", "true"}};
  // This body is not JSON, so it is taken whole as CSV text, and the device and the replace flag
  // come from the query.
  auto raw = pages::parse_import_request(query, "device_id,point_id\n");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->csv, "device_id,point_id\n");
  EXPECT_EQ(raw->device_id, "q");
  EXPECT_TRUE(raw->replace);

  auto object = pages::parse_import_request(query, R"({"csv":"h\n","device_id":"j","replace":"false","x":1})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->csv, "h\n");
  // The body's device_id wins over the query's "q".
  EXPECT_EQ(object->device_id, "j");
  EXPECT_TRUE(object->replace);  // a string `replace` is ignored

  auto flags = pages::parse_import_request({{"replace", "TRUE"}, {"replace", "1"}}, R"({"csv":"h","replace":true})");
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->replace);
  // The query flag is compared with case: "TRUE" does not switch replacing on, while "true" does.
  EXPECT_FALSE(pages::parse_import_request({{"replace", "TRUE"}}, "h")->replace);

  // A body that parses as JSON is judged as JSON: "5" is refused for not being an object, although
  // it could also be read as one CSV cell. White space alone counts as empty, both as the raw body
  // and inside the csv member.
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
    auto refused = pages::parse_import_request({}, body);
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error().status, 400u);
    // The error is a whole reply with a status and a JSON body. Its three texts are joined again
    // so that one literal per case covers them all.
    const auto reply = nlohmann::json::parse(refused.error().body);
    EXPECT_EQ(reply["error"], "validation_failed");
    EXPECT_EQ(fmt::format("{} | {} | {}", reply["field"].get<std::string>(), reply["reason"].get<std::string>(),
                          reply["allowed"].get<std::string>()),
              expected)
        << body;
  }
}

TEST(CsvExport, QuotingRowsAndErrorRows) {
  // Quotes are added only where a comma, a quote or a line break needs them, and inner quotes are
  // doubled. An empty cell stays empty.
  EXPECT_EQ(pages::csv_escape("plain"), "plain");
  EXPECT_EQ(pages::csv_escape(""), "");
  EXPECT_EQ(pages::csv_escape("a,b"), "\"a,b\"");
  EXPECT_EQ(pages::csv_escape("say \"x\""), "\"say \"\"x\"\"\"");
  EXPECT_EQ(pages::csv_escape("two\nlines\r"), "\"two\nlines\r\"");

  auto config = fixture();
  config.points[0].endpoint = "10.0.0.9:502";  // the endpoint wins over the address
  config.points[1].push_enabled = false;
  config.points[1].point_id = "a,\"b\"";
  config.points[1].device_id = "meter-2";
  config.points[1].protocol = "opcua";
  EXPECT_EQ(pages::export_points_csv(config, ""),
            "device_id,point_id,protocol,endpoint,frequency_ms,push\n"
            "plc-1,40001,modbus-tcp,10.0.0.9:502,1000,1\n"
            "meter-2,\"a,\"\"b\"\"\",opcua,10.0.0.5:502,1000,0\n");
  // An unknown device is no error for the export: the header is written with no rows.
  EXPECT_EQ(pages::export_points_csv(config, "nobody"), "device_id,point_id,protocol,endpoint,frequency_ms,push\n");
  // What the export writes, the import reads back to the same rows.
  config.points.erase(config.points.begin());
  // The row left is the one whose id holds a comma and quotes, so this round trip depends on the
  // escaping and the record parser agreeing.
  const auto text = pages::export_points_csv(config, "");
  auto fresh = fixture();
  fresh.points.clear();
  const auto rows = pages::build_csv_rows(req(text), fresh);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (pages::CsvPointRow{"meter-2", "a,\"b\"", "opcua", "10.0.0.5:502", 1000, false}));

  // The line number goes out as a string, "7", not as a JSON number.
  EXPECT_EQ(pages::import_error_row({"r", "a", 7}).dump(), R"({"allowed":"a","line":"7","reason":"r"})");
}

}  // namespace
}  // namespace brenvo
