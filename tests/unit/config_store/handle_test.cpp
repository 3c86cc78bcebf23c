// Tests of the shared configuration handle.
#include "daemon/config_store/handle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace brenvo::config_store {
namespace {

// Builds a configuration that differs from the default only in its id, so the id tells which
// replacement a snapshot came from.
config::GatewayConfig named(std::string id) {
  config::GatewayConfig c;
  c.gateway.gateway_id = std::move(id);
  return c;
}

TEST(ConfigHandleTest, ReplacementsCountUpAndOldSnapshotsStayIntact) {
  ConfigHandle handle(named("v1"));
  EXPECT_EQ(handle.config_version(), 1u);
  auto old = handle.snapshot();
  EXPECT_EQ(old->gateway.gateway_id, "v1");

  EXPECT_EQ(handle.replace(named("v2")), 2u);
  EXPECT_EQ(handle.snapshot()->gateway.gateway_id, "v2");
  EXPECT_EQ(handle.replace(named("v3")), 3u);
  EXPECT_EQ(handle.snapshot()->gateway.gateway_id, "v3");
  EXPECT_EQ(handle.config_version(), 3u);

  EXPECT_EQ(old->gateway.gateway_id, "v1");
  // The weak pointer is taken while `old` still owns the first configuration. That it expires on
  // reset shows the handle keeps no reference to what it replaced.
  std::weak_ptr<const config::GatewayConfig> watch = old;
  old.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(ConfigHandleTest, ConcurrentReplacementsGetDistinctVersions) {
  ConfigHandle handle(named("start"));
  std::vector<std::uint64_t> versions(10);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) (void)handle.snapshot();
      // Each thread writes only its own element, so the vector needs no lock. `i` is captured by
      // value because the loop goes on changing it.
      versions[i] = handle.replace(named("t" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  std::sort(versions.begin(), versions.end());
  // Ten replacements starting from version 1 give 2 to 11 in some order. After sorting, element 0
  // must be 2 and element 9 must be 11; a repeated version would break the sequence.
  for (std::size_t i = 0; i < versions.size(); ++i) EXPECT_EQ(versions[i], i + 2);
  EXPECT_EQ(handle.config_version(), 11u);
  EXPECT_TRUE(handle.snapshot()->gateway.gateway_id.starts_with("t"));
}

}  // namespace
}  // namespace brenvo::config_store
