// Builds the OpenSSL client contexts of the MQTT connections.
#include "daemon/common/mqtt/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <variant>

namespace brenvo::mqtt {
namespace {

// Every text here begins with this, whichever connection the context is for.
constexpr std::string_view kPrefix = "outlet tls: ";

// Callers pass only the part after the prefix. A DaemonError built here is handed on as it is,
// since wrapping its text again would repeat the prefix.
DaemonError security(std::string message) { return DaemonError::security(std::string(kPrefix) + message); }

// Drains OpenSSL's error queue of this thread into one description.
std::string openssl_reason() {
  std::string out;
  // ERR_get_error removes the oldest entry first, so the reasons read in the order they were
  // raised. The queue outlives the call that filled it, which is why callers run ERR_clear_error
  // before an operation whose failure they describe with this.
  while (const unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!out.empty()) out += "; ";
    // A code with no registered text yields null and is shown in hex instead.
    out += reason != nullptr ? reason : fmt::format("error {:#x}", e);
  }
  return out.empty() ? std::string("unknown error") : out;
}

// A file that is larger than this, or grows beyond it while read.
struct TooLarge {
  std::uint64_t bytes;  // what fstat said, or the limit + 1 once the read passed it
};

// The whole file, the errno of the failed step, or TooLarge: a file above `limit` is refused from
// its size without being read, and a read that passes the limit (a file still growing, a pipe)
// stops there.
std::expected<std::string, std::variant<int, TooLarge>> read_file(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  // Only a regular file's size is trusted here. A pipe, or a failed fstat, goes on to the read
  // loop, which enforces the limit by itself.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return std::unexpected(TooLarge{static_cast<std::uint64_t>(st.st_size)});
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      // Checked after the append, so memory may pass the limit by at most one buffer. A file of
      // exactly `limit` bytes is accepted.
      if (out.size() > limit) {
        ::close(fd);
        return std::unexpected(TooLarge{static_cast<std::uint64_t>(limit) + 1});
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved before close, which may overwrite errno. An interrupted read (EINTR) enters no
      // branch and is simply tried again.
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
  }
  ::close(fd);
  return out;
}

struct PemSection {
  std::string name;
  std::string der;
};

// The PEM sections of `text` in order, or the parser's description of a malformed one.
std::expected<std::vector<PemSection>, std::string> pem_sections(const std::string& text) {
  // The BIO reads `text` in place without copying it, so `text` must stay alive and unchanged
  // until the loop is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                &BIO_free);
  if (!bio) return std::unexpected(openssl_reason());
  std::vector<PemSection> out;
  // Leftover errors of earlier calls must go, because the end of the input is recognised below by
  // the last error in the queue.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long e = ERR_peek_last_error();
      // PEM_read_bio reports this both at the end and when there was no section at all, so an
      // empty text gives an empty vector, not an error. Callers have to check for that themselves.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // no further section: the normal end
        return out;
      }
      return std::unexpected(openssl_reason());
    }
    // The section is copied because the three buffers belong to OpenSSL's allocator and are freed
    // right after. `header` is dropped and nothing is decrypted, so a key encrypted in the old
    // header style keeps its ciphertext in `der`.
    out.push_back({name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

bool is_certificate(std::string_view name) {
  return name == "CERTIFICATE" || name == "X509 CERTIFICATE" || name == "TRUSTED CERTIFICATE";
}

// `ENCRYPTED PRIVATE KEY` does not match, so a file holding only a passphrase-protected key of
// that kind is reported as containing no private key.
bool is_private_key(std::string_view name) {
  return name == "PRIVATE KEY" || name == "RSA PRIVATE KEY" || name == "EC PRIVATE KEY";
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

std::expected<X509Ptr, std::string> parse_certificate(const PemSection& s) {
  ERR_clear_error();
  auto p = reinterpret_cast<const unsigned char*>(s.der.data());
  const long len = static_cast<long>(s.der.size());
  // A trusted certificate carries extra trust data behind the certificate, which only the _AUX
  // parser reads. Both parsers advance the pointer they are given, hence the local `p`.
  X509* cert = s.name == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len);
  if (cert == nullptr) return std::unexpected(openssl_reason());
  return X509Ptr(cert, &X509_free);
}

// Reads every certificate of a PEM text into the store; returns how many were added.
Result<std::size_t> add_certificates(X509_STORE* store, const std::string& text, std::string_view field) {
  // The whole text is split before anything is added, so a malformed section anywhere leaves the
  // store untouched. An unparsable certificate, in contrast, is found only after those before it
  // went in.
  auto sections = pem_sections(text);
  if (!sections) return std::unexpected(security(fmt::format("parse {}: {}", field, sections.error())));
  std::size_t added = 0;
  for (const auto& s : *sections) {
    if (!is_certificate(s.name)) continue;
    auto cert = parse_certificate(s);
    if (!cert) {
      return std::unexpected(security(fmt::format("unparsable certificate in {}: {}", field, cert.error())));
    }
    // The store takes its own reference, so `cert` can release its one at the end of the
    // iteration.
    if (X509_STORE_add_cert(store, cert->get()) != 1) {
      return std::unexpected(
          security(fmt::format("unparsable certificate in {}: {}", field, openssl_reason())));
    }
    ++added;
  }
  // Zero is a success here; build_context turns it into an error that names the file.
  return added;
}

Result<void> load_system_roots(X509_STORE* store) {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  // A variable that is set but empty counts as unset.
  const std::string path = env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
  // A missing file is an empty store, reported below.
  auto text = read_file(path, std::numeric_limits<std::size_t>::max());
  // With the largest size_t as the limit TooLarge cannot occur, so a failed read always holds an
  // errno here. ENOENT alone passes on as empty text; others, such as a denied permission, are
  // reported with the path.
  const int* failed = text ? nullptr : std::get_if<int>(&text.error());
  if (failed != nullptr && *failed != ENOENT) {
    return std::unexpected(security(fmt::format("failed to load OS root certificate store: read {}: {}", path,
                                                std::strerror(*failed))));
  }
  auto sections = pem_sections(text ? *text : std::string());
  if (!sections) {
    return std::unexpected(
        security(fmt::format("failed to load OS root certificate store: {}", sections.error())));
  }
  std::size_t added = 0;
  for (const auto& s : *sections) {
    if (!is_certificate(s.name)) continue;
    auto cert = parse_certificate(s);
    if (!cert || X509_STORE_add_cert(store, cert->get()) != 1) {
      // When `cert` holds a value, the store refused it and the reason is still in OpenSSL's
      // queue. When it does not, parse_certificate has already drained the queue into its error.
      return std::unexpected(security(fmt::format("OS root store contains an unparsable certificate: {}",
                                                  cert ? openssl_reason() : cert.error())));
    }
    ++added;
  }
  if (added == 0) {
    return std::unexpected(
        security("OS root certificate store is empty; provide `ca_cert_path` explicitly to verify the broker "
                 "certificate (skipping certificate verification is not supported)"));
  }
  return {};
}

// A failure of the context build with the setting it is about.
struct Fault {
  // A view, so it must name a string literal or other static text: the Fault travels up out of the
  // function that made it. check_tls_files copies it into a std::string.
  std::string_view field;
  DaemonError error;
};
// Returning std::unexpected lets functions with different success types, void and the context
// pointer, share this helper.
std::unexpected<Fault> fault(std::string_view field, DaemonError error) {
  return std::unexpected(Fault{field, std::move(error)});
}

std::expected<void, Fault> load_client_identity(SSL_CTX* ctx, const std::string& cert_path,
                                                const std::string& key_path) {
  constexpr std::string_view kCert = "client_cert_path";
  constexpr std::string_view kKey = "client_key_path";
  auto cert_text = read_pem_file(cert_path, kCert);
  if (!cert_text) return fault(kCert, cert_text.error());
  auto cert_sections = pem_sections(*cert_text);
  if (!cert_sections) return fault(kCert, security("parse client_cert_path: " + cert_sections.error()));
  std::vector<X509Ptr> chain;
  for (const auto& s : *cert_sections) {
    // Other sections are skipped, here and in the key search below, so one file holding both
    // certificate and key can serve as both paths.
    if (!is_certificate(s.name)) continue;
    auto cert = parse_certificate(s);
    if (!cert) return fault(kCert, security("parse client_cert_path: " + cert.error()));
    chain.push_back(std::move(*cert));
  }
  if (chain.empty()) return fault(kCert, security("`client_cert_path` contains no certificate"));

  auto key_text = read_pem_file(key_path, kKey);
  if (!key_text) return fault(kKey, key_text.error());
  auto key_sections = pem_sections(*key_text);
  if (!key_sections) return fault(kKey, security("parse client_key_path: " + key_sections.error()));
  // Points into `key_sections`, which must not change while this is used. The first private key
  // wins and later ones are ignored.
  const PemSection* key_section = nullptr;
  for (const auto& s : *key_sections) {
    if (is_private_key(s.name)) {
      key_section = &s;
      break;
    }
  }
  if (key_section == nullptr) return fault(kKey, security("`client_key_path` contains no private key"));
  ERR_clear_error();
  auto p = reinterpret_cast<const unsigned char*>(key_section->der.data());
  // The key type is worked out from the DER itself, so the section's label is not needed beyond
  // is_private_key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_section->der.size())), &EVP_PKEY_free);
  if (!key) return fault(kKey, security("parse client_key_path: " + openssl_reason()));

  ERR_clear_error();
  // The file's order matters: the first certificate is the client's own, the rest are sent as its
  // chain. A file with leaf, A, B gives chain[0] = leaf and adds A and B. The certificate is set
  // first because chain certificates attach to the current one. OpenSSL takes its own references,
  // so `chain` and `key` may be freed on return.
  bool ok = SSL_CTX_use_certificate(ctx, chain.front().get()) == 1;
  for (std::size_t i = 1; ok && i < chain.size(); ++i) ok = SSL_CTX_add1_chain_cert(ctx, chain[i].get()) == 1;
  // Each step runs only if the previous one succeeded, so the queue describes the first failure.
  ok = ok && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  // A key that does not belong to the certificate is the key file's fault as often as the
  // certificate's; the message says both.
  if (!ok) return fault(kKey, security("invalid client identity (cert/key mismatch?): " + openssl_reason()));
  return {};
}

Result<void> set_alpn(SSL_CTX* ctx, const std::vector<std::string>& alpn) {
  // Nothing is set, so the handshake carries no ALPN extension.
  if (alpn.empty()) return {};
  std::string wire;
  for (const auto& proto : alpn) {
    // The length has to fit the single byte that precedes each name, and the protocol forbids
    // empty names.
    if (proto.empty() || proto.size() > 255) {
      return std::unexpected(security(fmt::format("alpn protocol `{}` must be 1 to 255 bytes", proto)));
    }
    // The wire form is a length byte followed by the name, without separators: `mqtt` becomes 04
    // 6d 71 74 74. Lengths above 127 may turn negative as char but keep the same byte.
    wire.push_back(static_cast<char>(proto.size()));
    wire += proto;
  }
  // Unlike most of OpenSSL, 0 means success here.
  if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0) {
    return std::unexpected(security("alpn: " + openssl_reason()));
  }
  return {};
}

}  // namespace

// Looks only at which paths are set and opens no file. Its failures are ConfigError, while those
// of the files themselves are security errors, so the prefix is written out in its texts.
Result<void> check_client_identity_pair(const TlsSettings& settings) {
  if (settings.client_cert_path && !settings.client_key_path) {
    return fail(ErrorKind::ConfigError,
                "outlet tls: client_key_path is required when client_cert_path is set");
  }
  if (settings.client_key_path && !settings.client_cert_path) {
    return fail(ErrorKind::ConfigError,
                "outlet tls: client_cert_path is required when client_key_path is set");
  }
  return {};
}

Result<std::string> read_pem_file(const std::string& path, std::string_view field) {
  auto text = read_file(path, kMaxPemFileBytes);
  if (!text) {
    if (const auto* large = std::get_if<TooLarge>(&text.error())) {
      // The shift turns bytes into MiB: 4194304 >> 20 is 4. For a file that grew while read,
      // `bytes` is the limit plus one, not its real size.
      return std::unexpected(security(fmt::format("{} `{}` is {} bytes, more than the {} MiB a PEM file may hold",
                                                  field, path, large->bytes, kMaxPemFileBytes >> 20)));
    }
    return std::unexpected(
        security(fmt::format("read {} `{}`: {}", field, path, std::strerror(std::get<int>(text.error())))));
  }
  // Without this, a DER file would pass pem_sections as a text with no sections and be reported
  // less clearly as containing no certificate or key.
  if (text->find("-----BEGIN") == std::string::npos) {
    return std::unexpected(security(fmt::format("{} `{}` is not a PEM file", field, path)));
  }
  return std::move(*text);
}

namespace {

// The context, or the first failure with the setting it is about.
std::expected<std::shared_ptr<SSL_CTX>, Fault> build_context(const TlsSettings& settings) {
  if (auto pair = check_client_identity_pair(settings); !pair) {
    // The fault names the missing setting: with only the certificate set, it is the key path.
    return fault(settings.client_cert_path ? "client_key_path" : "client_cert_path", pair.error());
  }

  static std::once_flag init_once;
  static bool init_ok = false;
  // Runs once per process, and concurrent builds wait for it, so `init_ok` is written before
  // anyone reads it. A failure is remembered and not tried again.
  std::call_once(init_once, [] { init_ok = OPENSSL_init_ssl(0, nullptr) == 1; });
  if (!init_ok) return fault("tls", security("failed to install a OpenSSL default provider: " + openssl_reason()));

  ERR_clear_error();
  // Owned from the start, so each early return below frees the context.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return fault("tls", security("create context: " + openssl_reason()));

  // Borrowed from the context, which frees it; it must not be released here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  constexpr std::string_view kCa = "ca_cert_path";
  // A configured CA file replaces the system roots and is not added to them.
  if (settings.ca_cert_path) {
    auto text = read_pem_file(*settings.ca_cert_path, kCa);
    if (!text) return fault(kCa, text.error());
    auto added = add_certificates(store, *text, kCa);
    if (!added) return fault(kCa, added.error());
    if (*added == 0) {
      return fault(kCa, security(fmt::format("`ca_cert_path` `{}` contains no certificate", *settings.ca_cert_path)));
    }
  } else if (auto roots = load_system_roots(store); !roots) {
    // Blamed on `ca_cert_path` although it is unset, since setting it is the way to do without the
    // system roots.
    return fault(kCa, roots.error());
  }

  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A server whose chain does not verify fails the handshake; the null callback leaves OpenSSL's
  // verdict as it is.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  if (settings.client_cert_path && settings.client_key_path) {
    auto identity = load_client_identity(ctx.get(), *settings.client_cert_path, *settings.client_key_path);
    if (!identity) return std::unexpected(std::move(identity.error()));
  }
  if (auto alpn = set_alpn(ctx.get(), settings.alpn); !alpn) return fault("alpn", alpn.error());
  return ctx;
}

}  // namespace

Result<TlsContext> build_tls_context(const TlsSettings& settings) {
  auto built = build_context(settings);
  // The field name is dropped here; only check_tls_files hands it on.
  if (!built) return std::unexpected(std::move(built.error().error));
  return TlsContext(std::move(*built));
}

std::optional<TlsFileFault> check_tls_files(const TlsSettings& settings) {
  // Builds a complete context and throws it away, so check and build cannot disagree about the
  // same files. They may still differ if a file changes in between.
  auto built = build_context(settings);
  if (built) return std::nullopt;
  return TlsFileFault{std::string(built.error().field), std::move(built.error().error)};
}

}  // namespace brenvo::mqtt
