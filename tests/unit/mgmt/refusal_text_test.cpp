// What refusals show of the values they refuse: excerpts of values quoted by other modules, of
// values written as they came, and the members an update that takes none of them is refused with.
#include <gtest/gtest.h>

#include "daemon/common/json/reader.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/request_readers.hpp"

namespace brenvo::mgmt {
namespace {

const std::string kLong(40, 'x');                       // 40 characters
const std::string kCut = std::string(32, 'x') + "…";  // what is left of it

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(RefusalText, QuotedValuesOfOtherModulesAreCut) {
  struct Case {
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {"short \"ab\" and `cd` stay", "short \"ab\" and `cd` stay"},
      {"condition \"" + kLong + "\" has no operator", "condition \"" + kCut + "\" has no operator"},
      {"field `" + kLong + "` unknown", "field `" + kCut + "` unknown"},
      // An escaped quote inside the quoted form does not end it.
      {"value \"a\\\"" + kLong + "\" refused", "value \"a\\\"" + std::string(29, 'x') + "…\" refused"},
      // Characters are counted, not bytes.
      {"\"" + repeat("é", 40) + "\"", "\"" + repeat("é", 32) + "…\""},
      // A mark without its end is left as it is.
      {"dangling \"" + kLong, "dangling \"" + kLong},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_quotes(c.message), c.shown) << c.message;
}

TEST(RefusalText, ValuesWrittenAsTheyCameAreCutWhereverTheyStand) {
  const std::string with_quote = kLong + "\"";
  EXPECT_EQ(cut_echoes("invalid point address " + kLong + ": area '" + kLong + "'", kLong),
            "invalid point address " + kCut + ": area '" + kCut + "'");
  // In its quoted form as well, where escaping changed it.
  EXPECT_EQ(cut_echoes("got \"" + kLong + "\\\"\"", with_quote), "got \"" + kCut + "\"");
  EXPECT_EQ(cut_echoes("short ab", "ab"), "short ab");
  // Every long text of a body, values and member names, nested or not.
  const std::string body = "{\"commands\":[{\"op\":\"" + kLong + "\"}],\"" + kLong + "k\":1}";
  EXPECT_EQ(cut_body_echoes("unsupported op " + kLong + "; member " + kLong + "k", body),
            "unsupported op " + kCut + "; member " + kCut);
  EXPECT_EQ(cut_body_echoes("not JSON " + kLong, "{"), "not JSON " + kLong);
}

struct UpdateBody {
  std::optional<std::string> role;
  std::optional<std::string> status;
};
const record::Table<UpdateBody>& record_table(std::type_identity<UpdateBody>) {
  static const record::Table<UpdateBody> t{
      "UpdateBody",
      {record::field<&UpdateBody::role>("role"), record::field<&UpdateBody::status>("status").with_alias("state")}};
  return t;
}
struct Confirmation {
  std::optional<std::string> reason;
};
const record::Table<Confirmation>& record_table(std::type_identity<Confirmation>) {
  static const record::Table<Confirmation> t{"Confirmation", {record::field<&Confirmation::reason>("reason")}};
  return t;
}

TEST(RefusalText, AnUpdateNamingNothingToChangeIsRefusedNamingWhatItGave) {
  struct Case {
    std::string body;
    std::optional<std::string> refused;  // by a route that would commit it; none: the route goes on
    bool answered_refuses;               // by a route that answers "nothing changed" itself
  };
  const std::string nothing = "names nothing to change";
  const Case cases[] = {
      {R"({"Status":"disabled"})", R"(names no member this route takes: "Status")", true},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7})",
       R"(names no member this route takes: "a", "b", "c", "d", "e" and 2 more)", true},
      {"{\"" + kLong + "\":1}", "names no member this route takes: \"" + kCut + "\"", true},
      // A change, under its key or its alias, beside unknown members.
      {R"({"status":"disabled","Status":"x"})", std::nullopt, false},
      {R"({"state":"disabled"})", std::nullopt, false},
      {R"({"role":"ops","reason":"r"})", std::nullopt, false},
      // Nothing at all, nothing but null, or only what confirms a change.
      {"{}", nothing, false},
      {R"({"role":null,"state":null})", nothing, false},
      {R"({"reason":"r"})", nothing, false},
      {R"({"reason":"r","x":1})", R"(names no member this route takes: "x")", false},
      // No object: the route's own reader judges it.
      {"[1]", std::nullopt, false},
      {"not json", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto refused = undeclared_members<UpdateBody, Confirmation>(std::string_view(c.body));
    ASSERT_EQ(refused.has_value(), c.refused.has_value()) << c.body;
    const auto answered = undeclared_members<UpdateBody, Confirmation>(std::string_view(c.body), NoChange::answered);
    EXPECT_EQ(answered.has_value(), c.answered_refuses) << c.body;
    if (!refused) continue;
    EXPECT_EQ(refused->reason, *c.refused);
    // What confirms a change is no change to ask for.
    EXPECT_EQ(refused->allowed, "at least one of `role`, `status`");
  }
}

}  // namespace
}  // namespace brenvo::mgmt
