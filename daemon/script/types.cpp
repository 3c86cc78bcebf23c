// Display texts of script failures.
#include "daemon/script/types.hpp"

#include <fmt/format.h>

namespace brenvo::script {

// Picks the text by kind; a timeout leaves message_ out, and Internal shares the final return with
// any value without a case.
std::string ScriptError::to_string() const {
  switch (kind_) {
    case Kind::Script: return fmt::format("script error: {}", message_);
    case Kind::Timeout: return "script timeout";
    case Kind::Internal: break;
  }
  return fmt::format("script engine internal error: {}", message_);
}

}  // namespace brenvo::script
