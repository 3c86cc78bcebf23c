// JSON writer with exact number and escape formatting (the API's texts depend on it).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brenvo::json {

enum class Format { Compact, Pretty };  // Pretty: two-space indent, "key": value

// Generic objects (nlohmann::json) come out in ascending byte order of their keys; records built
// as nlohmann::ordered_json come out in insertion (declaration) order.
std::string dump(const nlohmann::json& value, Format format = Format::Compact);
std::string dump(const nlohmann::ordered_json& value, Format format = Format::Compact);

// Shortest text that reads back to the same double, always with a fraction or an exponent:
// 10.0, 0.25, 1e-7, 1.5e300, -0.0. Non-finite values give "null".
// Layout: plain decimal while 1e-5 <= |v| < 1e16
// (1000000000000000.0, 0.00001), otherwise exponent form without '+' or leading zeros
// (1e16, 1.5e-6); the exponent form puts a point after the first digit when there are more.
std::string format_f64(double value);
// Plain decimal form without exponent and without a trailing ".0" for integral values
// (10, 0.25, 0.0000001), for the places that ask for it. Non-finite values give "null".
std::string format_f64_plain(double value);

// The JSON string literal of a text, quotes included: \" \\ \b \t \n \f \r, other controls as
// \u00xx (lower-case hex), everything else (non-ASCII included) raw.
std::string quote(std::string_view text);

// Appending forms of the above, for encoders that build one text piece by piece.
void append_quoted(std::string& out, std::string_view text);
void append_f64(std::string& out, double value);
// Appends a value; in Pretty form its inner lines are indented as if the value stood at nesting
// level `level` (two spaces per level), its first line not at all, so that a value can be placed
// after "key": inside a document that is being written by hand.
void append_dump(std::string& out, const nlohmann::json& value, Format format, int level = 0);
void append_dump(std::string& out, const nlohmann::ordered_json& value, Format format,
                 int level = 0);

}  // namespace brenvo::json
