#include "daemon/common/error.hpp"

#include <gtest/gtest.h>

namespace brenvo {
namespace {

TEST(DaemonError, DisplaysKindAndMessage) {
  struct Case {
    DaemonError error;
    std::string text;
  };
  const Case cases[] = {
      {DaemonError::storage("sqlite: disk I/O error"), "StorageError: sqlite: disk I/O error"},
      {DaemonError::config("toml parse: x"), "ConfigError: toml parse: x"},
      {DaemonError::protocol("group g: poll timeout after 5ms"),
       "ProtocolError: group g: poll timeout after 5ms"},
      {DaemonError::network(""), "NetworkError: "},
      {DaemonError::audit_key_drift("chain_ikm_fp"),
       "AuditKeyDrift: audit chain key was bound to a different IKM (chain_ikm_fp); refusing to "
       "append until the binding is restored or explicitly re-anchored"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(DaemonError, ResultCarriesError) {
  Result<int> r = fail(ErrorKind::AuthError, "denied");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::AuthError);
  EXPECT_EQ(r.error().message(), "denied");
}

}  // namespace
}  // namespace brenvo
