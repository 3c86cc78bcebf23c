// Process entry of brenvo-daemon.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>

int main() {
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  std::fputs("[brenvo-daemon] started\n", stdout);
  std::fflush(stdout);
  io.run();
  return 0;
}
