// Fast FINS/UDP responder for the client benchmark: answers every Memory Area Read with its words
// (0x1234 each) and every write with normal completion. Prints "LISTENING <port>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

// Handles one datagram at a time and keeps no state between requests, so each reply is built from
// its request alone. Binding to port 0 lets the kernel pick a free port, which is read back and
// flushed to stdout before the loop starts.
int main() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 1;
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::printf("LISTENING %u\n", ntohs(sa.sin_port));
  std::fflush(stdout);
  std::uint8_t in[2048];
  std::uint8_t out[2100];
  for (;;) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // Byte 17 is the highest one read below; a receive error returns -1 and is dropped here too.
    if (n < 18) continue;
    // Source and destination addresses swap places, and in[9] goes back unchanged so the client
    // can match reply to request.
    const std::uint8_t header[10] = {0xC0, 0, 0x02, in[6], in[7], in[8], in[3], in[4], in[5], in[9]};
    std::size_t size = 0;
    for (const std::uint8_t b : header) out[size++] = b;
    out[size++] = in[10];
    out[size++] = in[11];
    out[size++] = 0;
    out[size++] = 0;
    if (in[11] == 0x01) {
      const unsigned count = static_cast<unsigned>(in[16] << 8 | in[17]);
      const bool bits = in[12] < 0x80;
      // After the 14 bytes already written, 2100 leaves room for 1043 words; a larger count is cut
      // short.
      for (unsigned i = 0; i < count && size + 2 <= sizeof out; ++i) {
        if (bits) {
          out[size++] = 1;
        } else {
          out[size++] = 0x12;
          out[size++] = 0x34;
        }
      }
    }
    sendto(fd, out, size, 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}
