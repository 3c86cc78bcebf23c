// The task that hands the heap's free pages back to the system.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace brenvo::bin {

// How often the resident size is looked at.
inline constexpr std::chrono::seconds kResidentCheckPeriod{5};

// Whether the process, `resident` bytes now, has grown enough since it was `baseline` bytes just
// after the last trim (0: none yet) to be worth trimming.
bool trim_due(std::uint64_t resident, std::uint64_t baseline);

// Looks at the resident size once every period and hands the heap's free pages back to the system
// when it has grown (see trim_due). Never ends by itself.
boost::asio::awaitable<void> return_free_memory(std::chrono::steady_clock::duration period);

}  // namespace brenvo::bin
