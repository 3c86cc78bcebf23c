// What the management tests share: a coroutine run to its end on an io_context of its own, and
// the development administrator that minted tokens name.
#pragma once

#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/mgmt/core/auth_login.hpp"

namespace brenvo::test {

// A token is only taken while the account it names exists: states whose configuration holds no
// account enable the development administrator, and the tests mint their tokens for it.
inline constexpr const char* kDevAdmin = "root";
inline mgmt::auth_login::EnvLookup dev_admin_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    if (name == mgmt::auth_login::kDevAdminVar) return "dev-pass-1";
    return std::nullopt;
  };
}

template <typename T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace brenvo::test
