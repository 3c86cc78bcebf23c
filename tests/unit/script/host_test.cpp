// Host functions as scripts call them: points.set and its texts, vars and its store, the value
// conversions and their limits, console.log, the response object.
#include "daemon/script/types.hpp"
#include "tests/unit/script/fixture.hpp"

namespace brenvo::script {
namespace {

using testing::EngineFixture;

// Runs short scripts through the engine as post scripts and compares the points they store, or the
// exact text of their failure. A script reports what it saw by setting points, with a condition
// turned into 1 or 0. Calls within one test share the fixture's variable store, so their order
// matters: a later script reads, replaces or counts what an earlier one kept. Where a script could
// not tell the difference, the tests ask the store itself for the converted JSON, the number of
// scopes and their bytes.
TEST_F(EngineFixture, PointsSetAcceptsNumbersAndNumericTextsOnly) {
  struct Case {
    const char* call;
    // Empty means the call must fail, and failure then holds the whole expected text.
    std::optional<double> stored;  // under id "t"
    const char* failure = "";
  };
  // Texts are read as plain decimals with outer blanks ignored, not by the language's own
  // conversion, which would make 16 of '0x10' and 0 of ''. Other values do follow that conversion:
  // null gives 0, [7] gives 7, {} and a missing argument give NaN. An integer text is refused when
  // a double would change it: 2^53 and -2^64 are exact, while 2^53 + 1 and 2^64 - 1 would round to
  // a neighbour. In the last case the value would throw as well, so the id is checked before the
  // value is converted.
  const Case cases[] = {
      {"points.set('t', 4.5)", 4.5},
      {"points.set('t', ' 2.5e1 ')", 25},
      {"points.set('t', '-.5')", -0.5},
      {"points.set('t', true)", 1},
      {"points.set('t', null)", 0},
      {"points.set('t', [7])", 7},
      {"points.set('t', {valueOf: function() { return 3 }})", 3},
      {"points.set('t', ' 9007199254740992 ')", 9007199254740992.0},
      {"points.set('t', '-9007199254740993')", {},
       "script error: points.set: the integer -9007199254740993 has no exact float64, the form of every reading "
       "(exact up to 2^53 = 9007199254740992): it would show as another number"},
      {"points.set('t', '18446744073709551615')", {},
       "script error: points.set: the integer 18446744073709551615 has no exact float64, the form of every reading "
       "(exact up to 2^53 = 9007199254740992): it would show as another number"},
      // Beyond 64 bits alike: exact where a float64 holds it, refused where it would round.
      {"points.set('t', '-18446744073709551616')", -18446744073709551616.0},
      {"points.set('t', ' 18446744073709551617 ')", {},
       "script error: points.set: the integer 18446744073709551617 has no exact float64, the form of every reading "
       "(exact up to 2^53 = 9007199254740992): it would show as another number"},
      {"points.set('t', '0x10')", {}, "script error: points.set: value \"0x10\" is not a number or numeric string"},
      {"points.set('t', '')", {}, "script error: points.set: value \"\" is not a number or numeric string"},
      {"points.set('t', ' 5 kg')", {}, "script error: points.set: value \" 5 kg\" is not a number or numeric string"},
      {"points.set('t', '1,5')", {}, "script error: points.set: value \"1,5\" is not a number or numeric string"},
      {"points.set('t', 'a\"b\\\\\\n')", {}, "script error: points.set: value \"a\\\"b\\\\\\n\" is not a number or numeric string"},
      {"points.set('t', 'Infinity')", {}, "script error: points.set: value must be finite (NaN/Infinity rejected)"},
      {"points.set('t', 'NaN')", {}, "script error: points.set: value must be finite (NaN/Infinity rejected)"},
      {"points.set('t', '1e400')", {}, "script error: points.set: value must be finite (NaN/Infinity rejected)"},
      {"points.set('t')", {}, "script error: points.set: value must be finite (NaN/Infinity rejected)"},
      {"points.set('t', {})", {}, "script error: points.set: value must be finite (NaN/Infinity rejected)"},
      {"points.set('t', Symbol('s'))", {}, "script error: points.set: value must be a number or numeric string"},
      {"points.set('t', {valueOf: function() { throw 1 }})", {}, "script error: points.set: value must be a number or numeric string"},
      {"points.set(' \\t', 1)", {}, "script error: points.set: point id must be a non-empty string"},
      {"points.set('', {valueOf: function() { throw 1 }})", {}, "script error: points.set: point id must be a non-empty string"},
  };
  for (const Case& c : cases) {
    const auto r = post(c.call);
    // The comparison covers the whole reply, so a point besides "t", or one left from the case
    // before, fails it too.
    if (c.stored) {
      EXPECT_EQ(points(r), (PointValues{{"t", *c.stored}})) << c.call;
    } else {
      EXPECT_EQ(failure(r), c.failure) << c.call;
    }
  }
}

TEST_F(EngineFixture, PointsKeepIdsAsGivenAndTheLastValue) {
  // The blank in ' a' is part of the id, so points.get('a') finds nothing and a2 becomes 2.
  // points.set returns the stored number, not the text, so r is 3 + 1 = 4 and not '31'. The keys
  // are counted before n itself is stored: ' a', 'a2', 'x' and 'r' make 4.
  EXPECT_EQ(points(post("points.set(' a', 1); points.set('a2', points.get('a') === null ? 2 : 0);"
                        "points.set('r', points.set('x', '3') + 1); points.set('x', 9);"
                        "points.set('n', points.keys().length)")),
            (PointValues{{" a", 1}, {"a2", 2}, {"r", 4}, {"x", 9}, {"n", 4}}));
}

TEST_F(EngineFixture, VarsBelongToTheirDeviceAndOrderTheirNamesByBytes) {
  // The names come back as B, a, b, u, capitals first, because 'B' is byte 0x42 and 'a' is 0x61. A
  // set without a value stores null, so only vars.has tells it from a name never set. The first
  // delete of b returns true and the second false: 10 + 0.
  EXPECT_EQ(points(post("vars.set('b', 1); vars.set('a', {x: [1]}); vars.set('B', 'v'); vars.set('u');"
                        "points.set('order', vars.keys().join('') === 'BabU'.replace('U','u') ? 1 : 0);"
                        "points.set('unset', vars.get('never') === null ? 1 : 0);"
                        "points.set('u', vars.has('u') && vars.get('u') === null ? 1 : 0);"
                        "points.set('del', (vars.delete('b') ? 10 : 0) + (vars.delete('b') ? 1 : 0))")),
            (PointValues{{"order", 1}, {"unset", 1}, {"u", 1}, {"del", 10}}));
  // The next job, on the same device: a JSON snapshot, kept; another device sees nothing.
  EXPECT_EQ(points(post("var o = vars.get('a'); o.x.push(2); points.set('len', vars.get('a').x.length);"
                        "points.set('ret', vars.set('k', 41) + 1)")),
            (PointValues{{"len", 1}, {"ret", 42}}));
  // The {} is an empty response, needed only to reach the device argument.
  EXPECT_EQ(points(post("points.set('n', vars.keys().length)", {}, "other")), (PointValues{{"n", 0}}));
  // A value that cannot convert leaves the store as it was.
  EXPECT_EQ(failure(post("vars.set('k', Symbol('s'))")), "script error: unsupported value type for JSON conversion");
  // 41 comes from the script that set ret: vars.set returned the value it stored, which made ret
  // 42.
  EXPECT_EQ(points(post("points.set('k', vars.get('k'))")), (PointValues{{"k", 41}}));
}

TEST_F(EngineFixture, AProbesScriptsKeepVariablesApartFromEveryDevices) {
  ASSERT_EQ(failure(post("vars.set('session', 'S-1')")), "ok");
  // Built by hand because post() leaves probe_vars unset.
  const auto probe_post = [&](std::string source) {
    engine::Evaluation job;
    job.device_id = "dev";
    job.source = std::move(source);
    job.payload = ResponseParts{200, {}, ""};
    job.phase = ScriptPhase::Post;
    job.probe_vars = "dev";  // under the very name of a device's, even
    return engine::evaluate(job, vars);
  };
  // The device already holds session, yet the probe counts no names and reads null: the scope is
  // told apart by its kind as well as its name.
  EXPECT_EQ(points(probe_post("points.set('n', vars.keys().length);"
                              "points.set('s', vars.get('session') === null ? 1 : 0); vars.set('session', 'P-1')")),
            (PointValues{{"n", 0}, {"s", 1}}));
  // A probe's variables last from one of its scripts to the next, until its scope is dropped.
  EXPECT_EQ(points(probe_post("points.set('p', vars.get('session') === 'P-1' ? 1 : 0)")), (PointValues{{"p", 1}}));
  // The probe's write of the same name did not reach the device's value.
  EXPECT_EQ(points(post("points.set('d', vars.get('session') === 'S-1' ? 1 : 0)")), (PointValues{{"d", 1}}));
  // The probe over, its variables are gone; the device keeps its own.
  vars->drop(VarsScope{"dev", true});
  EXPECT_EQ(points(probe_post("points.set('n', vars.keys().length)")), (PointValues{{"n", 0}}));
  EXPECT_EQ(points(post("points.set('n', vars.keys().length)")), (PointValues{{"n", 1}}));
}

// What a device's scripts keep belongs to the configuration that made them: a job of the device
// under another one reads nothing of it, and the store keeps only the devices it is told are in
// force, telling of any scope made under an identity it was not told.
TEST_F(EngineFixture, ADevicesVariablesBelongToTheConfigurationThatMadeThem) {
  // Evaluates under a given configuration identity. The reply goes through points(), so a script
  // that fails also fails the test.
  const auto under = [&](std::string identity, std::string source, std::string device = "dev") {
    engine::Evaluation job;
    job.device_id = std::move(device);
    job.vars_identity = std::move(identity);
    job.source = std::move(source);
    job.payload = ResponseParts{200, {}, ""};
    job.phase = ScriptPhase::Post;
    return points(engine::evaluate(job, vars));
  };
  // n counts the names in the job's own scope; s is 1 only if the value written under A can be
  // read.
  const std::string tell = "points.set('n', vars.keys().length); points.set('s', vars.get('s') === 'S-A' ? 1 : 0)";
  auto untold = vars->subscribe_untold();
  under("A", "vars.set('s', 'S-A')");
  under("A", "vars.set('s', 'S-A')", "gone");
  EXPECT_TRUE(untold.consume_change()) << "made before the store was told of any device";
  EXPECT_EQ(under("A", tell), (PointValues{{"n", 1}, {"s", 1}}));
  EXPECT_EQ(under("B", tell), (PointValues{{"n", 0}, {"s", 0}}));
  // The scopes are those of "dev" and "gone" under A. The job under B only read, and reading makes
  // no scope.
  EXPECT_EQ(vars->figures().device_scopes, 2U);

  // The device in force under B, and "gone" no more: the rest goes.
  vars->keep_devices({{"dev", "B"}});
  // "dev" is listed under B but its one scope was made under A, and "gone" is not listed at all,
  // so both go and their bytes with them.
  EXPECT_EQ(vars->figures().device_scopes, 0U);
  EXPECT_EQ(vars->figures().device_bytes, 0U);
  // Clears any change signalled so far, so the next check sees only what the write under B causes.
  untold.consume_change();
  under("B", "vars.set('s', 'S-B')");
  EXPECT_FALSE(untold.consume_change()) << "a scope of the configuration in force";
  EXPECT_EQ(under("A", tell), (PointValues{{"n", 0}, {"s", 0}}));
  // A job of the configuration before, still running: its scope is told of, and goes with the
  // next look, the device's own staying.
  under("A", "vars.set('s', 'S-A')");
  EXPECT_TRUE(untold.consume_change());
  // One device now has two scopes, one for each identity.
  EXPECT_EQ(vars->figures().device_scopes, 2U);
  vars->keep_devices({{"dev", "B"}});
  EXPECT_EQ(vars->figures().device_scopes, 1U);
  // 5 is the length of the value as JSON: the three characters of S-B and two quotes.
  EXPECT_EQ(vars->figures().device_bytes, VarsStore::entry_bytes("s", 5));
  EXPECT_EQ(under("B", "points.set('b', vars.get('s') === 'S-B' ? 1 : 0)"), (PointValues{{"b", 1}}));
  // An empty list means no device is in force, so even the scope under B goes.
  vars->keep_devices({});
  EXPECT_EQ(vars->figures().device_scopes, 0U);
}

TEST_F(EngineFixture, ValuesConvertToJsonAsSpecified) {
  ASSERT_EQ(failure(post("vars.set('o', {b: 1, a: [1, 2.5, NaN], c: undefined, '0': true});"
                         "vars.set('n', [3.0, Math.pow(2, 53), 1e300, -0, -7, Math.pow(2, 63), Infinity]);"
                         "vars.set('t', new Uint8Array(4)); vars.set('s', 'caf\\u00e9 \\ud83d\\ude00')")),
            "ok");
  // Reads the store directly, so the checks see the stored JSON and not what a script gets after
  // it is converted back.
  auto get = [&](const char* name) { return **vars->get(VarsScope{"dev"}, name); };
  // Both c, which is undefined, and the key '0' are left out, while NaN inside the array becomes
  // null and so keeps its place. The object's keys come out sorted.
  EXPECT_EQ(get("o").dump(), R"({"a":[1,2.5,null],"b":1})");
  const auto n = get("n");
  // A script has one number type, so whole numbers in range are stored as integers, 3.0 as 3 and
  // -0 as 0, and 1e300 stays a float. 2^63 is stored as 9223372036854775807, the largest signed
  // 64-bit value, and Infinity as null.
  EXPECT_TRUE(n[0].is_number_unsigned());
  EXPECT_EQ(n[1].get<std::uint64_t>(), 9007199254740992ULL);
  EXPECT_TRUE(n[2].is_number_float());
  EXPECT_EQ(n.dump(), "[3,9007199254740992,1e+300,0,-7,9223372036854775807,null]");
  EXPECT_EQ(get("t").dump(), "{}");
  // The surrogate pair d83d de00 becomes the one four-byte UTF-8 sequence of U+1F600, not two
  // three-byte ones.
  EXPECT_EQ(get("s").get<std::string>(), "caf\xC3\xA9 \xF0\x9F\x98\x80");

  // And back: large integers as the nearest double.
  ASSERT_TRUE(vars->set(VarsScope{"dev"}, "big",
                        nlohmann::json::parse("[4294967296, -5, 9007199254740993, {\"__proto__\": 1}]"), 40));
  // 4294967296 is 2^32, so a conversion through 32 bits would show as 0. 9007199254740993 lies
  // halfway between two doubles and becomes 9007199254740992. The key __proto__ arrives as an
  // ordinary property, which is why Object.keys counts 1.
  EXPECT_EQ(points(post("var b = vars.get('big'); points.set('a', b[0]); points.set('b', b[1]);"
                        "points.set('c', b[2] === 9007199254740992 ? 1 : 0);"
                        "points.set('p', Object.keys(b[3]).length)")),
            (PointValues{{"a", 4294967296.0}, {"b", -5}, {"c", 1}, {"p", 1}}));
}

TEST_F(EngineFixture, ConversionLimitsThrowTypeErrors) {
  struct Case {
    const char* source;
    const char* failure;
  };
  // The array length is refused although the slots are empty; 4e9 is still a length the language
  // allows, being under 2^32. A cycle has no text of its own and runs into the 64 levels. The byte
  // limit case keeps within the other two: 1000 strings of 12 bytes with quotes make an inner
  // array of 13001 bytes, and 1000 of those come to about 13 MB.
  const Case cases[] = {
      {"a=[]; a.length=4e9; vars.set('a', a)", "script error: JSON conversion: array length 4000000000 exceeds 100000"},
      {"var o={}, c=o; for (var i=0;i<70;i++) { c.x={}; c=c.x } vars.set('d', o)",
       "script error: JSON conversion nests deeper than 64 levels"},
      {"var o={}; o.self=o; vars.set('c', o)", "script error: JSON conversion nests deeper than 64 levels"},
      {"vars.set('f', function() {})", "script error: JSON conversion nests deeper than 64 levels"},
      {"var b=[]; for (var i=0;i<1000;i++) b.push('0123456789'); var a=[]; for (var i=0;i<1000;i++) a.push(b);"
       "vars.set('z', a)",
       "script error: vars.set: the device's variables would exceed 1048576 bytes of JSON"},
      {"try { vars.set('a', 1) } catch (e) {} a=[]; a.length=100001; vars.set('a', a)",
       "script error: JSON conversion: array length 100001 exceeds 100000"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(post(c.source)), c.failure) << c.source;
  // A length just at the limit converts.
  EXPECT_EQ(points(post("a=[]; a.length=100000; vars.set('a', a); points.set('n', vars.get('a').length)")),
            (PointValues{{"n", 100000}}));
}

TEST_F(EngineFixture, ADevicesVariablesStayWithinOneMebibyte) {
  // 655360 characters each: one fits, two do not.
  const std::string text = "function text(c) { var s = c; for (var i = 0; i < 16; i++) s += s; return s + s + s + s + s + s + s + s + s + s }";
  // Sixteen doublings give 65536 characters and ten copies 655360, under the limit of 1048576; a
  // second such text would bring the device to 1310720.
  EXPECT_EQ(points(post(text + "; vars.set('one', text('x')); points.set('ok', 1)")), (PointValues{{"ok", 1}}));
  EXPECT_EQ(failure(post(text + "; vars.set('two', text('y'))")),
            "script error: vars.set: the device's variables would exceed 1048576 bytes of JSON");
  // Unchanged, and replacing a variable counts only its new size.
  EXPECT_EQ(points(post(text + "; points.set('has', vars.has('two') ? 1 : 0); vars.set('one', text('z'));"
                        "points.set('z', vars.get('one').charAt(7) === 'z' ? 1 : 0)")),
            (PointValues{{"has", 0}, {"z", 1}}));
  EXPECT_EQ(points(post("vars.set('one', 'x'); points.set('ok', 1)", {}, "other")), (PointValues{{"ok", 1}}));
}

TEST_F(EngineFixture, ResponseObjectAndJson) {
  // Header names are lower-cased for the script, so 'x-id' is found and 'Content-Type' is
  // undefined. json() parses the body as it stands at the call: after the assignment it returns
  // [5], not the earlier result.
  EXPECT_EQ(points(post("points.set('s', response.status); points.set('id', response.headers['x-id']);"
                        "points.set('ct', response.headers['Content-Type'] === undefined ? 1 : 0);"
                        "points.set('v', response.json().v[0]);"
                        "response.body = '[5]'; points.set('b', response.json()[0])")),
            (PointValues{{"s", 200}, {"id", 7}, {"ct", 1}, {"v", 1}, {"b", 5}}));
  // Called without its object, json has no response to read the body from.
  EXPECT_EQ(failure(post("var j = response.json; j()")), "script error: json() must be called on a response object");
  // The three leading bytes are a UTF-8 byte order mark, which json() must skip before it parses.
  EXPECT_EQ(points(post("points.set('v', response.json().v)", ResponseParts{200, {}, "\xEF\xBB\xBF{\"v\":3}"})),
            (PointValues{{"v", 3}}));
  // A number past the float64 range is Infinity, its neighbours stand; one beyond 64 bits the nearest float.
  EXPECT_EQ(points(post("var j = response.json(); points.set('v', j.v); points.set('inf', j.h === Infinity ? 1 : 0);"
                        "points.set('neg', j.n === -Infinity ? 1 : 0); points.set('big', j.b)",
                        ResponseParts{200, {}, R"({"h": 1e400, "n": -1E400, "b": 18446744073709551617, "v": 3})"})),
            (PointValues{{"v", 3}, {"inf", 1}, {"neg", 1}, {"big", 18446744073709551616.0}}));
  const auto empty = post("response.json()", ResponseParts{200, {}, ""});
  // Only the start is compared, since the rest is the parser's own wording. An empty body is a
  // failure, not null.
  EXPECT_TRUE(failure(empty).starts_with("script error: json(): invalid JSON body: ")) << failure(empty);
}

TEST_F(EngineFixture, ConsoleLogConvertsEveryArgument) {
  // No arguments at all are accepted, log is the same call without console, and the result is
  // undefined.
  EXPECT_EQ(points(post("console.log(); log('a', 1, {}); points.set('r', console.log('x') === undefined ? 1 : 0)")),
            (PointValues{{"r", 1}}));
  // An argument's toString runs script code; what it throws ends the script with its own message.
  EXPECT_EQ(failure(post("console.log({toString: function() { throw new Error('conv') }})")), "script error: conv");
}

}  // namespace
}  // namespace brenvo::script
