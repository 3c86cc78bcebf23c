// The task that hands the heap's free pages back to the system.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace brenvo::bin {

// How often the free pages of the heap are handed back.
inline constexpr std::chrono::seconds kReturnFreeMemoryPeriod{10};

// Hands the heap's free pages back to the system once every period. Never ends by itself.
boost::asio::awaitable<void> return_free_memory(std::chrono::steady_clock::duration period);

}  // namespace brenvo::bin
