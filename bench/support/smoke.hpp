// The smoke run of a benchmark: CI runs every benchmark once with BRENVO_BENCH_SMOKE=1, so that a
// change that breaks one fails the tests instead of being found at the next measurement. A smoke
// run passes through the benchmark's whole path with the smallest sizes; its figures mean nothing.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

namespace brenvo::bench {

inline bool smoke() {
  static const bool on = [] {
    const char* v = std::getenv("BRENVO_BENCH_SMOKE");
    return v != nullptr && *v != '\0' && *v != '0';
  }();
  return on;
}

// `full` when measuring, `small` in the smoke run.
template <class T>
T sized(T full, T small) {
  return smoke() ? small : full;
}

// The sizes a measuring loop goes through: `full` when measuring, `small` in the smoke run.
inline std::vector<int> sizes(std::initializer_list<int> full, std::initializer_list<int> small) {
  return smoke() ? small : full;
}

// Gives a benchmark the arguments `full` when measuring, `small` in the smoke run; for Apply().
template <class Benchmark>
void args(Benchmark* b, std::initializer_list<std::int64_t> full, std::initializer_list<std::int64_t> small) {
  for (const auto a : smoke() ? small : full) b->Arg(a);
}

}  // namespace brenvo::bench
