/* Fast Modbus TCP peer for benchmarks: a libmodbus server serving many connections with poll().
 * Usage: libmodbus_server [port, default 0: a free one] [worker processes, default 1] [changing]
 * Binds 127.0.0.1 and prints "LISTENING <port>". Workers share the listening socket, each serving
 * the connections it accepts, so that many client connections are not limited by one server core.
 * Datastore: 200 of each table, holding register 0 = 0x1234, holding register i = i otherwise.
 * With `changing` 1 the values follow the clock instead, so that every poll reads fresh ones:
 * holding register i reads (i * 7 + seconds since the epoch) mod 65536, in every worker. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <modbus.h>

static void raise_fd_limit(void) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

enum { kRegisters = 200 };

static void follow_clock(modbus_mapping_t* map, time_t* shown) {
  const time_t now = time(NULL);
  if (now == *shown) return;
  *shown = now;
  for (int i = 0; i < kRegisters; ++i) map->tab_registers[i] = (uint16_t)((unsigned)i * 7u + (unsigned)now);
}

int main(int argc, char** argv) {
  const int port = argc > 1 ? atoi(argv[1]) : 0;
  const int workers = argc > 2 ? atoi(argv[2]) : 1;
  const int changing = argc > 3 && atoi(argv[3]) != 0;
  raise_fd_limit();

  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_mapping_t* map = modbus_mapping_new(kRegisters, kRegisters, kRegisters, kRegisters);
  if (ctx == NULL || map == NULL) {
    fprintf(stderr, "libmodbus_server: %s\n", modbus_strerror(errno));
    return 1;
  }
  for (int i = 0; i < kRegisters; ++i) map->tab_registers[i] = (uint16_t)i;
  map->tab_registers[0] = 0x1234;

  int server = modbus_tcp_listen(ctx, 1024);
  if (server < 0) {
    fprintf(stderr, "libmodbus_server: listen: %s\n", modbus_strerror(errno));
    return 1;
  }
  struct sockaddr_in bound;
  socklen_t len = sizeof bound;
  getsockname(server, (struct sockaddr*)&bound, &len);
  /* Non-blocking: with several workers polling one listener, an accept may find nothing left. */
  fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
  int child = 0;
  for (int w = 1; w < workers && !child; ++w) {
    if (fork() == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM); /* end with the process the test started */
      child = 1;
    }
  }
  if (!child) {
    printf("LISTENING %u\n", (unsigned)ntohs(bound.sin_port));
    fflush(stdout);
  }

  size_t cap = 64, n = 1;
  struct pollfd* fds = calloc(cap, sizeof *fds);
  fds[0].fd = server;
  fds[0].events = POLLIN;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  time_t shown = 0;

  for (;;) {
    if (poll(fds, (nfds_t)n, -1) < 0) {
      if (errno == EINTR) continue;
      perror("libmodbus_server: poll");
      return 1;
    }
    if (changing) follow_clock(map, &shown);
    /* Serve ready clients first, compacting closed ones out of the array. */
    size_t kept = 1;
    for (size_t i = 1; i < n; ++i) {
      int keep = 1;
      if (fds[i].revents != 0) {
        modbus_set_socket(ctx, fds[i].fd);
        const int rc = modbus_receive(ctx, query);
        if (rc > 0) {
          modbus_reply(ctx, query, rc, map);
        } else if (rc == -1) {
          close(fds[i].fd);
          keep = 0;
        }
      }
      if (keep) fds[kept++] = fds[i];
    }
    n = kept;
    if (fds[0].revents & POLLIN) {
      const int client = modbus_tcp_accept(ctx, &server);
      if (client >= 0) {
        if (n == cap) {
          cap *= 2;
          fds = realloc(fds, cap * sizeof *fds);
        }
        fds[n].fd = client;
        fds[n].events = POLLIN;
        fds[n].revents = 0;
        ++n;
      }
    }
  }
}
