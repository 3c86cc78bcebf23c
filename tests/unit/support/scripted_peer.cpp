// The scripted TCP peer of the driver tests, compiled once for every driver test group.
#include "tests/unit/driver_modbus/test_support.hpp"

namespace brenvo::test {

namespace {
// Plays the device side of a connection from a script. One thread runs the io_context, where
// accept_loop() spawns a serve() for each client, and serve() passes what it reads to the script
// and the answer to act(). Errors come back as values, so a closed socket ends a coroutine without
// an exception.
constexpr auto kPeerTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

ScriptedPeer::ScriptedPeer(Script script)
    : script_(std::move(script)), acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
  asio::co_spawn(ctx_, accept_loop(), asio::detached);
  // Started after the accept loop is spawned, so run() has work and does not return at once.
  thread_ = std::thread([this] { ctx_.run(); });
}

ScriptedPeer::~ScriptedPeer() {
  ctx_.stop();
  thread_.join();
}

asio::awaitable<void> ScriptedPeer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kPeerTuple);
    if (ec) co_return;
    asio::co_spawn(ctx_, serve(std::move(socket), connections_++), asio::detached);
  }
}

asio::awaitable<void> ScriptedPeer::serve(asio::ip::tcp::socket socket, int connection) {
  // Asked with no bytes before the first read, so a script can greet or close unprompted.
  PeerAction greeting = script_(connection, {});
  const bool open = co_await act(socket, std::move(greeting));
  if (!open) co_return;
  std::vector<std::uint8_t> buf(1024);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kPeerTuple);
    if (ec) co_return;
    bytes_received_ += n;
    // Holds whatever one read returned, which may be part of a request or several.
    PeerAction answer = script_(connection, std::span<const std::uint8_t>(buf.data(), n));
    const bool still_open = co_await act(socket, std::move(answer));
    if (!still_open) co_return;
  }
}

asio::awaitable<bool> ScriptedPeer::act(asio::ip::tcp::socket& socket, PeerAction action) {
  // A chunk of 4 sends a 10-byte reply as 4, 4 and 2, with the delay before each; an empty reply
  // skips the loop and its delay.
  const std::size_t piece = action.chunk > 0 ? action.chunk : action.reply.size();
  for (std::size_t at = 0; at < action.reply.size(); at += piece) {
    if (action.delay.count() > 0) {
      asio::steady_timer timer(ctx_, action.delay);
      co_await timer.async_wait(kPeerTuple);
    }
    const std::size_t n = std::min(piece, action.reply.size() - at);
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(action.reply.data() + at, n), kPeerTuple);
    (void)written;
    if (ec) co_return false;
  }
  if (action.close) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return false;
  }
  co_return true;
}

}  // namespace brenvo::test
