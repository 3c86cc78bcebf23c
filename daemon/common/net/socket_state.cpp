// The peer's end of a held connection, peeked at.
#include "daemon/common/net/socket_state.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace brenvo::net {

bool peer_ended(int fd) {
  if (fd < 0) return false;
  char byte = 0;
  for (;;) {
    // 0: the peer's end of stream; a byte: an answer nobody waits for, so the stream is out of step.
    if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

}  // namespace brenvo::net
