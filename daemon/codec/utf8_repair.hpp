// Lossy UTF-8 for the codecs: texts bound for receivers that insist on UTF-8 keep their readable
// parts instead of failing whole.
#pragma once

#include <string>
#include <string_view>

namespace brenvo::codec {

// The text with every ill-formed sequence (each maximal subpart) replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view s);

}  // namespace brenvo::codec
