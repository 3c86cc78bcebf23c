// Refused attempts, recorded by the minute: of one actor (an account, or the address of a caller
// that has none) on one route, the first refusal of a minute is recorded at once and the ones after
// it are only counted, then recorded as one row with their count once the minute is over. A client
// that keeps sending what it may not send costs a row a minute, not a row per attempt, on the disk
// that also holds the configuration and the offline queue. An account's refusals are folded only
// where they are the same (one detail: the same backup and sections of a rollback), and the row of
// the count names that detail: a refusal unlike the ones before is recorded at once, with its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace brenvo::mgmt {

class RefusalBursts {
public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    Clock::duration window = std::chrono::seconds(60);
    // Callers without an account (and their routes) followed at once; beyond them a new one's
    // refusals count under "*", whatever their detail. An account is followed under its own name:
    // accounts are the configuration's few.
    std::size_t followed = 4096;
    // Refusals of accounts followed at once (by route and detail); beyond them a new one is
    // recorded at once, each, and not followed.
    std::size_t account_followed = 4096;
  };

  // The refusals of one actor on one route (an account's with one detail, else none) counted after
  // the first of their minute.
  struct Burst {
    std::string actor;
    std::string_view route;
    std::string detail;
    std::uint64_t refused = 0;
    Clock::duration lasted{};  // from the recorded refusal to the last counted one
  };

  // An account is one of a configured few; any other caller (an address) may be one of many.
  enum class Standing : bool { other, account };

  RefusalBursts() = default;
  explicit RefusalBursts(Limits limits) : limits_(limits) {}

  // Whether this refusal is to be recorded now: the first of its actor and route (and, for an
  // account, its detail) within a minute is; the ones after it are counted into the minute's burst.
  // `route` names the route for as long as the program runs (an action's name, say).
  bool record_now(std::string_view actor, std::string_view route, Clock::time_point now,
                  Standing standing = Standing::other, std::string_view detail = {});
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
  using Key = std::tuple<std::string, std::string_view, std::string>;
  static Burst burst_of(const Key& key, const Minute& minute);
  // Hands the bursts of the minutes over by `now` to `out` and forgets those minutes.
  void forget_ended(Clock::time_point now, std::vector<Burst>& out);

  Limits limits_;
  std::mutex mutex_;
  std::map<Key, Minute> minutes_;
  std::size_t others_ = 0;    // minutes_ of callers without an account
  std::size_t accounts_ = 0;  // minutes_ of accounts
  std::vector<Burst> ended_;  // bursts of minutes a new one replaced, not taken yet
};

}  // namespace brenvo::mgmt
