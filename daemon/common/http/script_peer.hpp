// Connections the HTTP client opens on behalf of device scripts. A script may be allowed to reach
// the gateway's own management port; the management server asks here so that such a connection,
// although it comes from a loopback address, is never trusted as the local operator.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace brenvo::http {

// True while `peer` (the remote end as the accepting server sees it) is the local end of a
// connection that the client marked with RequestOptions::script_peer: while it is open, and once
// closed until the first such question about it (or for a minute, when nobody asks). IPv4-mapped
// IPv6 addresses compare as their IPv4 form.
bool is_script_peer(const boost::asio::ip::tcp::endpoint& peer);

// Registers the local end of a script connection for as long as the guard lives; the client binds
// the socket first and registers before connecting, so the server can never see it unmarked.
class ScriptPeerMark {
public:
  ScriptPeerMark() = default;
  explicit ScriptPeerMark(const boost::asio::ip::tcp::endpoint& local);
  ScriptPeerMark(ScriptPeerMark&& other) noexcept;
  ScriptPeerMark& operator=(ScriptPeerMark&& other) noexcept;
  ScriptPeerMark(const ScriptPeerMark&) = delete;
  ScriptPeerMark& operator=(const ScriptPeerMark&) = delete;
  ~ScriptPeerMark();

private:
  void release();
  boost::asio::ip::tcp::endpoint local_;
  bool active_ = false;
};

}  // namespace brenvo::http
