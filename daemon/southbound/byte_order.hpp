// How a point's byte_order is spelled: one reading of it for the point's reads and its writes.
#pragma once

#include <optional>
#include <string_view>

#include "daemon/codec/value.hpp"

namespace brenvo::southbound {

// The order a point's byte_order names, spelled any way its reads take it (case, '-', '_' and
// blanks aside); none for a blank or unknown one.
std::optional<codec::ByteOrder> point_byte_order(std::string_view byte_order);

}  // namespace brenvo::southbound
