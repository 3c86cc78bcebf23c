// The daemon's error value: every fallible operation returns std::expected<T, DaemonError>.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brenvo {

enum class ErrorKind {
  ProtocolError,
  ConfigError,
  AuthError,
  StorageError,
  MqttError,
  NetworkError,
  SecurityError,
  AuditKeyDrift,
};

std::string_view error_kind_name(ErrorKind kind);

class DaemonError {
public:
  DaemonError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static DaemonError protocol(std::string m) { return {ErrorKind::ProtocolError, std::move(m)}; }
  static DaemonError config(std::string m) { return {ErrorKind::ConfigError, std::move(m)}; }
  static DaemonError auth(std::string m) { return {ErrorKind::AuthError, std::move(m)}; }
  static DaemonError storage(std::string m) { return {ErrorKind::StorageError, std::move(m)}; }
  static DaemonError mqtt(std::string m) { return {ErrorKind::MqttError, std::move(m)}; }
  static DaemonError network(std::string m) { return {ErrorKind::NetworkError, std::move(m)}; }
  static DaemonError security(std::string m) { return {ErrorKind::SecurityError, std::move(m)}; }
  // Carries the name of the drifted key; the displayed text is the audit log's fixed sentence.
  static DaemonError audit_key_drift(std::string key_name) {
    return {ErrorKind::AuditKeyDrift, std::move(key_name)};
  }

  // A request that went out and got no answer telling what the device did (a time-out, the
  // connection lost while waiting, an answer that cannot be read): the device may have carried it
  // out. A write failing so is reported as unconfirmed, never as undelivered, and never resent.
  static DaemonError unanswered(DaemonError error) {
    error.unanswered_ = true;
    return error;
  }

  ErrorKind kind() const { return kind_; }
  bool is_unanswered() const { return unanswered_; }
  // The message alone (for AuditKeyDrift: the key name).
  const std::string& message() const { return message_; }
  // "Kind: message".
  std::string to_string() const;

  bool operator==(const DaemonError&) const = default;

private:
  ErrorKind kind_;
  std::string message_;
  bool unanswered_ = false;
};

template <typename T = void>
using Result = std::expected<T, DaemonError>;

inline std::unexpected<DaemonError> fail(ErrorKind kind, std::string message) {
  return std::unexpected(DaemonError(kind, std::move(message)));
}

}  // namespace brenvo

template <>
struct fmt::formatter<brenvo::DaemonError> : fmt::formatter<std::string_view> {
  auto format(const brenvo::DaemonError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
