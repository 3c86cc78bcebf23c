/*
 * Turns error kinds and whole error values into text. The usual form is the kind's name, a colon
 * and the message; for AuditKeyDrift the message is a key name, set into a fixed sentence instead.
 * The unanswered flag does not show in the text.
 */
#include "daemon/common/error.hpp"

namespace brenvo {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ProtocolError: return "ProtocolError";
    case ErrorKind::ConfigError: return "ConfigError";
    case ErrorKind::AuthError: return "AuthError";
    case ErrorKind::StorageError: return "StorageError";
    case ErrorKind::MqttError: return "MqttError";
    case ErrorKind::NetworkError: return "NetworkError";
    case ErrorKind::SecurityError: return "SecurityError";
    case ErrorKind::AuditKeyDrift: return "AuditKeyDrift";
  }
  // Reached only by a value outside the enumerators.
  return "UnknownError";
}

std::string DaemonError::to_string() const {
  if (kind_ == ErrorKind::AuditKeyDrift) {
    return fmt::format(
        "AuditKeyDrift: audit chain key was bound to a different IKM ({}); refusing to append "
        "until the binding is restored or explicitly re-anchored",
        message_);
  }
  return fmt::format("{}: {}", error_kind_name(kind_), message_);
}

}  // namespace brenvo
