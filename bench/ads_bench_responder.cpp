// Fast ADS responder for the client benchmark: one thread per AMS/TCP connection; Read answers its
// length in bytes (0x12 0x34 ...), Write and ReadWrite answer success (ReadWrite with a handle).
// Prints "LISTENING <port>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A TCP read may return only part of a frame, so this loops until all n bytes are in. False means
// the peer closed or the read failed, and p may then be partly filled.
bool read_all(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::uint32_t le32(const std::uint8_t* p) {
  // Only the top byte needs the cast before its shift: p[3] << 24 as an int could reach the sign
  // bit, while the other three stay below 2^24.
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void serve(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<std::uint8_t> frame(1 << 16);
  std::vector<std::uint8_t> out;
  for (;;) {
    std::uint8_t head[6];
    if (!read_all(fd, head, 6)) break;
    const std::uint32_t length = le32(head + 2);
    // The fixed AMS header takes 32 bytes and is read unconditionally below; the upper bound keeps
    // the body inside the 65536-byte buffer.
    if (length < 32 || length > frame.size()) break;
    if (!read_all(fd, frame.data(), length)) break;
    const std::uint8_t* h = frame.data();
    const std::uint16_t command = static_cast<std::uint16_t>(h[16] | h[17] << 8);
    std::vector<std::uint8_t> data;
    if (command == 2) {
      // Past the header a Read carries index group, index offset and length, 4 bytes each, hence
      // offset 8. For n = 4 the data becomes result 0, length 4, then 12 34 12 34: 12 bytes.
      const std::uint32_t n = le32(h + 32 + 8);
      put32(data, 0);
      put32(data, n);
      for (std::uint32_t i = 0; i < n; ++i) data.push_back(i % 2 == 0 ? 0x12 : 0x34);
    } else if (command == 9) {
      // The 12 counts the three 32-bit words after it, whatever length the request asked for.
      put32(data, 0);
      put32(data, 12);
      put32(data, 0x1000);
      put32(data, 0x4020);
      put32(data, 4);
    } else {
      put32(data, 0);
    }
    out.assign({0, 0});
    put32(out, static_cast<std::uint32_t>(32 + data.size()));
    out.insert(out.end(), h + 8, h + 16);  // the request's source is the reply's target
    out.insert(out.end(), h, h + 8);
    out.insert(out.end(), {h[16], h[17], 0x05, 0x00});
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, 0);
    // The invoke id is echoed so that the client can match the reply to its request.
    out.insert(out.end(), h + 28, h + 32);
    out.insert(out.end(), data.begin(), data.end());
    if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;
  }
  close(fd);
}

}  // namespace

int main() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 1024) != 0) return 1;
  socklen_t len = sizeof sa;
  // The bind left the port at 0, so the kernel picked a free one, which is read back here.
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  std::printf("LISTENING %u\n", ntohs(sa.sin_port));
  // On a pipe stdout is block-buffered and main never returns, so without the flush the parent
  // would not see the port.
  std::fflush(stdout);
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serve, fd).detach();
  }
}
