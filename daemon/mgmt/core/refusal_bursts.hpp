// Refused attempts, recorded by the minute: of one actor (an account, or the address of a caller
// that has none) on one route, the first refusal of a minute is recorded at once and the ones after
// it are only counted, then recorded as one row with their count once the minute is over. A client
// that keeps sending what it may not send costs a row a minute, not a row per attempt, on the disk
// that also holds the configuration and the offline queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvo::mgmt {

class RefusalBursts {
public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    Clock::duration window = std::chrono::seconds(60);
    // Callers without an account (and their routes) followed at once; beyond them a new one's
    // refusals count under "*". An account is always followed under its own name: accounts are
    // the configuration's few.
    std::size_t followed = 4096;
  };

  // The refusals of one actor on one route counted after the first of their minute.
  struct Burst {
    std::string actor;
    std::string_view route;
    std::uint64_t refused = 0;
    Clock::duration lasted{};  // from the recorded refusal to the last counted one
  };

  // An account is one of a configured few; any other caller (an address) may be one of many.
  enum class Standing : bool { other, account };

  RefusalBursts() = default;
  explicit RefusalBursts(Limits limits) : limits_(limits) {}

  // Whether this refusal is to be recorded now: the first of its actor and route within a minute
  // is; the ones after it are counted into the minute's burst. `route` names the route for as
  // long as the program runs (an action's name, say).
  bool record_now(std::string_view actor, std::string_view route, Clock::time_point now,
                  Standing standing = Standing::other);
  // The bursts whose minute is over by `now`, each taken once.
  std::vector<Burst> take_ended(Clock::time_point now);
  // Every burst still open (at a stop), each taken once.
  std::vector<Burst> take_all();

private:
  struct Minute {
    Clock::time_point first;  // the refusal recorded
    Clock::time_point last;
    std::uint64_t counted = 0;
    Standing standing = Standing::other;
  };
  using Key = std::pair<std::string, std::string_view>;
  static Burst burst_of(const Key& key, const Minute& minute);
  // Hands the bursts of the minutes over by `now` to `out` and forgets those minutes.
  void forget_ended(Clock::time_point now, std::vector<Burst>& out);

  Limits limits_;
  std::mutex mutex_;
  std::map<Key, Minute> minutes_;
  std::size_t others_ = 0;  // minutes_ of callers without an account
  std::vector<Burst> ended_;  // bursts of minutes a new one replaced, not taken yet
};

}  // namespace brenvo::mgmt
