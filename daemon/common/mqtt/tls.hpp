// TLS client contexts for the MQTT connections: trust anchors, optional client identity,
// TLS 1.2/1.3 and ALPN, built on OpenSSL. Server certificates are always verified.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/common/error.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace brenvo::mqtt {

struct TlsSettings {
  // Offered in ALPN in this order; empty: no ALPN.
  std::vector<std::string> alpn;
  // PEM file of trusted CA certificates; absent: the operating system's root store.
  std::optional<std::string> ca_cert_path;
  // Mutual TLS: both or neither.
  std::optional<std::string> client_cert_path;
  std::optional<std::string> client_key_path;
};

// A setting the context cannot be built from: the field (`ca_cert_path`, `client_cert_path`,
// `client_key_path`, `alpn`, or `tls` for the library itself) and the failure. Messages name files
// by their path and OpenSSL's reason, never by their contents.
struct TlsFileFault {
  std::string field;
  DaemonError error;
};

// An OpenSSL client context. Copies share one context; the client that uses it binds it to
// its broker host (server name and certificate name check), so build one per connection.
class TlsContext {
public:
  SSL_CTX* native() const { return ctx_.get(); }

private:
  friend Result<TlsContext> build_tls_context(const TlsSettings& settings);
  explicit TlsContext(std::shared_ptr<SSL_CTX> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<SSL_CTX> ctx_;
};

// ConfigError when exactly one of client_cert_path and client_key_path is set.
Result<void> check_client_identity_pair(const TlsSettings& settings);

// The most a CA, certificate or key file may hold: a bundle of every public root is well under
// 1 MiB, and a file named by mistake (a disk image, a log) must not be read into memory whole.
inline constexpr std::size_t kMaxPemFileBytes = 4 * 1024 * 1024;

// The whole file, which must contain "-----BEGIN" and hold at most kMaxPemFileBytes (a larger one
// is refused from its size, unread); SecurityError otherwise. `field` names the setting the path
// came from, for the message.
Result<std::string> read_pem_file(const std::string& path, std::string_view field);

// Trust anchors from the CA file (every certificate section; other sections skipped) or from
// the system root file (SSL_CERT_FILE when set, else OpenSSL's default file), the client
// identity when both paths are set, TLS 1.2 minimum, peer verification on, ALPN. Files are read
// with blocking reads; nothing is cached, so a corrected file is seen by the next build.
Result<TlsContext> build_tls_context(const TlsSettings& settings);

// build_tls_context's own checks, to refuse settings before they are stored: the first failure
// with the setting it is about, or none. Blocks on the files like the build.
std::optional<TlsFileFault> check_tls_files(const TlsSettings& settings);

}  // namespace brenvo::mqtt
