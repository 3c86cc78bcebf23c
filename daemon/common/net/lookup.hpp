// Host names to addresses without blocking an io thread: the system resolver runs on the blocking
// pool, since a name server that never answers would otherwise hold the thread for its full retries.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "daemon/common/error.hpp"

namespace brenvo::net {

// Every IPv4 and IPv6 address `host` names, in the resolver's order; an address literal (IPv6
// without brackets) is its own answer, looked up nowhere. NetworkError "name lookup {host}: {reason}"
// when the resolver fails or names no address. Abandoning the wait (a time limit, an abort) returns
// at once; the lookup runs on to its end on its pool thread and its answer is dropped.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> lookup_host(std::string host);

}  // namespace brenvo::net
