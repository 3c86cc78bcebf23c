// The blocking-pool name lookup every caller that checks or connects to a host name shares.
#include "daemon/common/net/lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <expected>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "daemon/common/async/blocking.hpp"

namespace brenvo::net {

namespace {

namespace ip = boost::asio::ip;

DaemonError lookup_failed(const std::string& host, std::string_view reason) {
  return DaemonError::network(fmt::format("name lookup {}: {}", host, reason));
}

// getaddrinfo as a named job: g++ 12 mishandles lambdas with captures built inside a coroutine.
struct HostLookupJob {
  // Owned by the job, because it runs on a pool thread and may outlast the coroutine that started
  // it.
  std::string host;
  Result<std::vector<ip::address>> operator()() const {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list each address once per type, giving duplicates.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
      // getaddrinfo returns its own codes, which gai_strerror explains and strerror does not.
      return std::unexpected(lookup_failed(host, ::gai_strerror(rc)));
    }
    std::vector<ip::address> out;
    for (const addrinfo* it = found; it != nullptr; it = it->ai_next) {
      if (it->ai_family != AF_INET && it->ai_family != AF_INET6) continue;
      ip::tcp::endpoint endpoint;
      // The raw socket address is copied over the endpoint's storage, family included, and
      // address() then reads it as IPv4 or IPv6 by that family. The length is capped at the size
      // of a sockaddr_storage.
      std::memcpy(endpoint.data(), it->ai_addr, std::min<std::size_t>(it->ai_addrlen, sizeof(sockaddr_storage)));
      out.push_back(endpoint.address());
    }
    ::freeaddrinfo(found);
    if (out.empty()) return std::unexpected(lookup_failed(host, "no address"));
    return out;
  }
};

}  // namespace

boost::asio::awaitable<Result<std::vector<ip::address>>> lookup_host(std::string host) {
  boost::system::error_code ec;
  const ip::address literal = ip::make_address(host, ec);
  if (!ec) co_return std::vector<ip::address>{literal};
  HostLookupJob job{std::move(host)};
  auto joined = co_await async::spawn_blocking(std::move(job),
                                               async::JoinFailure::task(ErrorKind::NetworkError, "name lookup"));
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  co_return std::move(*joined);
}

}  // namespace brenvo::net
