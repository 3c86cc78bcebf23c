/* A slow disk for one process's chosen files, loaded with LD_PRELOAD: while the file named by
 * SLOW_SYNC_FLAG exists, every fsync and fdatasync of a file whose path contains one of the
 * comma-separated texts of SLOW_SYNC_MATCH first sleeps SLOW_SYNC_MS milliseconds. The test turns
 * the slowness on and off by creating and removing the flag file. With SLOW_SYNC_LOG, the path of
 * each sync so delayed is appended there as it begins, so that a test can wait for one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void note(const char* path) {
  const char* log = getenv("SLOW_SYNC_LOG");
  if (log == NULL) return;
  FILE* out = fopen(log, "a");
  if (out == NULL) return;
  fprintf(out, "%s\n", path);
  fclose(out);
}

static int matches(int fd) {
  const char* flag = getenv("SLOW_SYNC_FLAG");
  const char* match = getenv("SLOW_SYNC_MATCH");
  if (flag == NULL || match == NULL || access(flag, F_OK) != 0) return 0;
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  for (const char* part = match; *part != '\0';) {
    const char* end = strchr(part, ',');
    const size_t len = end != NULL ? (size_t)(end - part) : strlen(part);
    if (len > 0 && memmem(path, (size_t)n, part, len) != NULL) {
      note(path);
      return 1;
    }
    if (end == NULL) break;
    part = end + 1;
  }
  return 0;
}

static void slow_down(int fd) {
  if (!matches(fd)) return;
  const char* ms = getenv("SLOW_SYNC_MS");
  const long n = ms != NULL ? atol(ms) : 0;
  struct timespec t = {n / 1000, (n % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

int fsync(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  slow_down(fd);
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  slow_down(fd);
  return real(fd);
}
