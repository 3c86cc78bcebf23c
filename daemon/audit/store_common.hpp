// What the audit log's writer and its readers share about the stored chain.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string_view>

#include "daemon/common/error.hpp"

namespace brenvo::audit::detail {

// The previous hash of the first entry of a chain.
inline constexpr std::string_view kZeroHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

inline std::unexpected<DaemonError> storage(std::string_view what, const DaemonError& cause) {
  return fail(ErrorKind::StorageError, fmt::format("{}: {}", what, cause.message()));
}

}  // namespace brenvo::audit::detail
