// TLS contexts of the MQTT client: how files are read and refused, and handshakes against the
// real broker with a CA made for the test.
#include <gtest/gtest.h>

#include <netdb.h>

#include <cstdlib>
#include <string>

#include "daemon/common/mqtt/client.hpp"
#include "daemon/common/mqtt/tls.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/unit/common_mqtt/async_test_support.hpp"

namespace brenvo::mqtt {
namespace {

using namespace test_support;
using brenvo::test::BrokerOptions;
using brenvo::test::make_tls_material;
using brenvo::test::MosquittoBroker;
using brenvo::test::read_file;
using brenvo::test::TempDir;
using brenvo::test::TlsMaterial;
using brenvo::test::write_file;

std::string show_tls(const std::expected<void, LinkError>& r) {
  return r ? std::string("connected")
           : fmt::format("kind {}: {}", static_cast<int>(r.error().kind), r.error().detail);
}

TlsSettings trust(std::optional<std::string> ca, std::optional<std::string> cert = std::nullopt,
                  std::optional<std::string> key = std::nullopt) {
  TlsSettings s;
  s.ca_cert_path = std::move(ca);
  s.client_cert_path = std::move(cert);
  s.client_key_path = std::move(key);
  return s;
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

class MqttTls : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ours_ = new TlsMaterial(make_tls_material(dir_->path(), "ours"));
    other_ = new TlsMaterial(make_tls_material(dir_->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete ours_;
    delete other_;
    delete dir_;
  }
  static std::string file(const std::string& name, const std::string& text) {
    const auto path = dir_->path() / name;
    write_file(path, text);
    return path.string();
  }
  static inline TempDir* dir_ = nullptr;
  static inline TlsMaterial* ours_ = nullptr;
  static inline TlsMaterial* other_ = nullptr;
};

TEST_F(MqttTls, RefusesFilesItCannotUse) {
  const std::string key = read_file(ours_->ca_key);
  const std::string cert = ours_->ca_cert.string();
  const std::string key_only = file("key-only.pem", key);
  const std::string plain = file("plain.txt", "this is not a certificate\n");
  const std::string empty = file("empty.pem", "");
  const std::string missing = (dir_->path() / "missing.pem").string();
  const std::string bad_base64 =
      file("bad-b64.pem", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
  const std::string not_a_cert =
      file("not-cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const std::string client_cert = ours_->client_cert.string();
  const std::string client_key = ours_->client_key.string();

  const std::string folder = dir_->path().string();
  // Real PEM text at the start and a hole after it, one byte over the limit: refused from its size.
  const auto oversized = [&](const char* name, const std::filesystem::path& from) {
    const std::string path = file(name, read_file(from));
    std::filesystem::resize_file(path, kMaxPemFileBytes + 1);
    return path;
  };
  const std::string big_ca = oversized("big-ca.pem", ours_->ca_cert);
  const std::string big_key = oversized("big-key.pem", ours_->client_key);

  struct Case {
    const char* name;
    TlsSettings settings;
    ErrorKind kind;
    std::string field;    // the setting the settings check names
    std::string message;  // whole text, or its beginning when `prefix_only`
    bool prefix_only;
  };
  const Case cases[] = {
      {"CA file holding only a key", trust(key_only), ErrorKind::SecurityError, "ca_cert_path",
       "outlet tls: `ca_cert_path` `" + key_only + "` contains no certificate", false},
      {"plain text", trust(plain), ErrorKind::SecurityError, "ca_cert_path",
       "outlet tls: ca_cert_path `" + plain + "` is not a PEM file", false},
      {"empty file", trust(empty), ErrorKind::SecurityError, "ca_cert_path",
       "outlet tls: ca_cert_path `" + empty + "` is not a PEM file", false},
      {"missing file", trust(missing), ErrorKind::SecurityError, "ca_cert_path",
       "outlet tls: read ca_cert_path `" + missing + "`: No such file or directory", false},
      {"unreadable file", trust(folder), ErrorKind::SecurityError, "ca_cert_path",
       "outlet tls: read ca_cert_path `" + folder + "`: Is a directory", false},
      {"CA file above the limit", trust(big_ca), ErrorKind::SecurityError, "ca_cert_path",
       "outlet tls: ca_cert_path `" + big_ca + "` is 4194305 bytes, more than the 4 MiB a PEM file may hold", false},
      {"key file above the limit", trust(cert, client_cert, big_key), ErrorKind::SecurityError, "client_key_path",
       "outlet tls: client_key_path `" + big_key + "` is 4194305 bytes, more than the 4 MiB a PEM file may hold",
       false},
      {"malformed section", trust(bad_base64), ErrorKind::SecurityError, "ca_cert_path",
       "outlet tls: parse ca_cert_path: ", true},
      {"section that is no certificate", trust(not_a_cert), ErrorKind::SecurityError, "ca_cert_path",
       "outlet tls: unparsable certificate in ca_cert_path: ", true},
      {"certificate without key", trust(std::nullopt, client_cert), ErrorKind::ConfigError, "client_key_path",
       "outlet tls: client_key_path is required when client_cert_path is set", false},
      {"key without certificate", trust(std::nullopt, std::nullopt, client_key), ErrorKind::ConfigError,
       "client_cert_path", "outlet tls: client_cert_path is required when client_key_path is set", false},
      {"client certificate file without certificate", trust(cert, key_only, client_key),
       ErrorKind::SecurityError, "client_cert_path", "outlet tls: `client_cert_path` contains no certificate", false},
      {"client key file without key", trust(cert, client_cert, ours_->ca_cert.string()),
       ErrorKind::SecurityError, "client_key_path", "outlet tls: `client_key_path` contains no private key", false},
      {"key of another pair", trust(cert, client_cert, other_->client_key.string()), ErrorKind::SecurityError,
       "client_key_path", "outlet tls: invalid client identity (cert/key mismatch?): ", true},
  };
  // The CA cases name a real file for the CA where they test something else. The settings check
  // refuses exactly what the build refuses, naming the field, and quotes no file's contents.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSettings s = c.settings;
    if (!s.ca_cert_path && (s.client_cert_path || s.client_key_path)) s.ca_cert_path = cert;
    auto built = build_tls_context(s);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), c.kind);
    if (c.prefix_only) {
      EXPECT_TRUE(built.error().message().starts_with(c.message)) << built.error().message();
      EXPECT_GT(built.error().message().size(), c.message.size()) << "no reason given";
    } else {
      EXPECT_EQ(built.error().message(), c.message);
    }
    const auto fault = check_tls_files(s);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->field, c.field);
    EXPECT_EQ(fault->error, built.error());
    EXPECT_EQ(fault->error.message().find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(fault->error.message().find(key.substr(40, 20)), std::string::npos);
  }
  EXPECT_FALSE(check_tls_files(trust(cert, client_cert, client_key)));
}

TEST_F(MqttTls, SystemRootsComeFromTheSystemFileAndAnEmptyStoreIsRefused) {
  {
    ScopedEnv env("SSL_CERT_FILE", file("no-roots.pem", ""));
    auto built = build_tls_context({});
    ASSERT_FALSE(built);
    EXPECT_EQ(
        built.error().to_string(),
        "SecurityError: outlet tls: OS root certificate store is empty; provide `ca_cert_path` explicitly to "
        "verify the broker certificate (skipping certificate verification is not supported)");
  }
  {
    ScopedEnv env("SSL_CERT_FILE", (dir_->path() / "absent.pem").string());
    EXPECT_FALSE(build_tls_context({})) << "a missing root file is an empty store";
  }
  {
    ScopedEnv env("SSL_CERT_FILE", ours_->ca_cert.string());
    EXPECT_TRUE(build_tls_context({}));
  }
}

TEST_F(MqttTls, VerifiesTheBrokerAgainstTheConfiguredTrust) {
  BrokerOptions options;
  options.tls = *ours_;
  MosquittoBroker broker(options);
  // A bundle with another CA and a private key before ours: other sections are skipped and
  // every certificate is trusted.
  const std::string bundle =
      file("bundle.pem", read_file(other_->ca_cert) + read_file(other_->ca_key) + read_file(ours_->ca_cert));

  struct Case {
    const char* name;
    std::optional<std::string> ca;
    bool connects;
  };
  const Case cases[] = {
      {"our CA", ours_->ca_cert.string(), true},
      {"bundle holding our CA", bundle, true},
      {"another CA", other_->ca_cert.string(), false},
      {"system roots", std::nullopt, false},
  };
  for (const auto& c : cases) {
    run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      ClientOptions o = local_options(broker.tls_port(), "tls");
      o.tls = trust(c.ca);
      auto client = Client::create(ex, o);
      CO_ASSERT(client, c.name);
      auto r = co_await client->connect(5s);
      if (!c.connects) {
        CO_ASSERT(!r, c.name);
        EXPECT_EQ(r.error().kind, LinkError::Kind::tls) << c.name << ": " << show_tls(r);
        EXPECT_TRUE(r.error().detail.starts_with("certificate verify failed: ")) << c.name << ": " << show_tls(r);
        co_return;
      }
      CO_ASSERT(r, fmt::format("{}: {}", c.name, show_tls(r)));
      auto mid = client->publish("tls/a", "over tls", Qos::exactly_once, false);
      CO_ASSERT(mid, mid.error().to_string());
      auto done = co_await wait_event(*client, published(*mid));
      EXPECT_TRUE(done) << c.name;
    });
  }
}

TEST_F(MqttTls, AHandshakeThatNeverCompletesIsBounded) {
  brenvo::test::FakeBroker silent;
  run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClientOptions o = local_options(silent.port(), "tls-silent");
    o.tls = trust(ours_->ca_cert.string());
    auto client = Client::create(ex, o);
    CO_ASSERT(client, "create");
    auto r = co_await client->connect(500ms);
    CO_ASSERT(!r, "connected to a silent peer");
    EXPECT_EQ(r.error().kind, LinkError::Kind::timeout) << show_tls(r);
    EXPECT_GT(silent.bytes_received(), 0u) << "no ClientHello was sent";
  });
}

TEST_F(MqttTls, TheCertificateMustNameTheBrokerHost) {
  TempDir dir;
  const TlsMaterial elsewhere = make_tls_material(dir.path(), "elsewhere", "DNS:broker.invalid");
  BrokerOptions options;
  options.tls = elsewhere;
  MosquittoBroker broker(options);
  run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClientOptions o = local_options(broker.tls_port(), "tls-name");
    o.tls = trust(elsewhere.ca_cert.string());
    auto client = Client::create(ex, o);
    CO_ASSERT(client, "create");
    auto r = co_await client->connect(5s);
    CO_ASSERT(!r, "a certificate for another host was accepted");
    EXPECT_EQ(r.error().kind, LinkError::Kind::tls) << show_tls(r);
    EXPECT_NE(r.error().detail.find("mismatch"), std::string::npos) << show_tls(r);
  });
}

TEST_F(MqttTls, AHostNameIsResolvedAndVerifiedByName) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  ASSERT_EQ(::getaddrinfo("localhost", nullptr, &hints, &res), 0);
  char text[64] = {};
  ::getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(res);
  if (std::string(text) != "127.0.0.1") GTEST_SKIP() << "localhost resolves to " << text << " first here";

  BrokerOptions options;
  options.tls = *ours_;
  MosquittoBroker broker(options);
  run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClientOptions o = local_options(broker.tls_port(), "tls-host");
    o.host = "localhost";
    o.tls = trust(ours_->ca_cert.string());
    auto client = Client::create(ex, o);
    CO_ASSERT(client, "create");
    auto r = co_await client->connect(5s);
    EXPECT_TRUE(r) << show_tls(r);
  });
}

TEST_F(MqttTls, MutualTlsPresentsTheClientCertificate) {
  BrokerOptions options;
  options.tls = *ours_;
  options.require_client_certificate = true;
  MosquittoBroker broker(options);
  for (const bool with_identity : {true, false}) {
    run_bounded([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      ClientOptions o = local_options(broker.tls_port(), "mtls");
      TlsSettings tls = trust(ours_->ca_cert.string());
      if (with_identity) {
        tls.client_cert_path = ours_->client_cert.string();
        tls.client_key_path = ours_->client_key.string();
      }
      o.tls = tls;
      auto client = Client::create(ex, o);
      CO_ASSERT(client, "create");
      auto r = co_await client->connect(5s);
      if (!with_identity) {
        EXPECT_FALSE(r) << "the broker accepted a client without certificate";
        co_return;
      }
      CO_ASSERT(r, show_tls(r));
      auto mid = client->publish("mtls/a", "x", Qos::at_least_once, false);
      CO_ASSERT(mid, mid.error().to_string());
      auto done = co_await wait_event(*client, published(*mid));
      EXPECT_TRUE(done);
    });
  }
}

}  // namespace
}  // namespace brenvo::mqtt
