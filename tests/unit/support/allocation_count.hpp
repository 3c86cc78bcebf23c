// Counts the heap allocations of a driver's poll on the calling thread, for the driver tests that
// hold a warm poll to a number of allocations.
//
// Include this header from exactly ONE source file of a test executable: it replaces the global
// operator new and delete, which a program may define only once (a second source file including
// it fails to link with multiple definitions).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/driver/driver.hpp"

namespace brenvo::test {

// Only operator new calls on the thread that armed the count are counted: a test then counts what
// its own driver call allocates, not what a peer on another thread of the process does meanwhile.
thread_local bool t_count_allocations = false;
thread_local std::size_t t_allocations = 0;

// What the driver's poll allocates, after `warm` polls that are not counted, for a caller on the
// executor it is awaited on.
boost::asio::awaitable<std::size_t> poll_allocations(driver::DeviceDriver& driver,
                                                     const std::vector<driver::ReadPoint>& points,
                                                     std::vector<driver::ReadResult>& results, int warm) {
  for (int i = 0; i <= warm; ++i) {
    t_allocations = 0;
    t_count_allocations = i == warm;
    Result<void> read = co_await driver.read_into(points, results);
    t_count_allocations = false;
    if (!read) throw std::runtime_error(read.error().to_string());
  }
  co_return t_allocations;
}

}  // namespace brenvo::test

void* operator new(std::size_t size) {
  if (brenvo::test::t_count_allocations) ++brenvo::test::t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
