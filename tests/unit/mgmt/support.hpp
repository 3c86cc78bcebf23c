// What the management tests share: a coroutine run to its end on an io_context of its own.
#pragma once

#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace brenvo::test {

template <typename T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace brenvo::test
