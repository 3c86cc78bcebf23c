// CPU time of a benchmark process, for figures of CPU per request.
#pragma once

#include <sys/resource.h>

namespace brenvo::bench {

// User and system CPU of the whole process.
inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User-mode CPU only: what the client's own code costs, without the system calls and the
// loopback stack that dominate a request on the same host.
inline double user_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
}

}  // namespace brenvo::bench
