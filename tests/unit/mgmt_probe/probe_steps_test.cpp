// The frame the connect-then-optional-read probe steps share, against a scripted driver: the
// connect phase, the optional read and its notes, the guard's time left, the reply members, and
// the runner that closes the driver on every outcome.
#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "daemon/mgmt/devices/device_probe_steps.hpp"

namespace brenvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mgmt::devices::OptionalRead;
using mgmt::devices::ReadWording;

// Answers connect and read as scripted; a hanging read waits on a timer far beyond any guard.
class ScriptedDriver final : public driver::DeviceDriver {
public:
  // A default-constructed result is a success, so a test that leaves this alone gets a driver that
  // connects.
  Result<void> on_connect;
  // Copied out for each read once `first_reads` is empty, so one value can serve both the check
  // read and the register read.
  Result<std::vector<driver::ReadResult>> on_read = std::vector<driver::ReadResult>{};
  // Answers of the first reads, before `on_read`.
  std::deque<Result<std::vector<driver::ReadResult>>> first_reads;
  // Applies to every read, including those scripted in `first_reads`, because the wait comes
  // before either answer is picked.
  bool hang = false;
  int connects = 0;
  int reads = 0;
  int disconnects = 0;
  std::vector<driver::ReadPoint> last_points;

  asio::awaitable<Result<void>> connect() override {
    ++connects;
    co_return on_connect;
  }
  asio::awaitable<Result<std::vector<driver::ReadResult>>> read(std::vector<driver::ReadPoint> points) override {
    // Counting and recording come before the wait, so a read that is later abandoned still shows
    // up in `reads`; the runner's timeout case relies on this and expects 1.
    ++reads;
    last_points = std::move(points);
    if (hang) {
      // The timer lives on the coroutine's own executor, so cancelling the read cancels the wait.
      // The await then throws and no scripted answer is consumed.
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (!first_reads.empty()) {
      // The answer has to be moved out first, since `pop_front` destroys the element.
      auto answer = std::move(first_reads.front());
      first_reads.pop_front();
      co_return answer;
    }
    co_return on_read;
  }
  asio::awaitable<Result<void>> write(std::vector<driver::WritePoint>) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> disconnect() override {
    ++disconnects;
    co_return Result<void>{};
  }
};

// Drives one coroutine to its end on a private io_context, so each call is synchronous to the
// test. The lambda may capture `op` and `out` by reference because both outlive the context's run
// inside this function.
template <typename T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [](std::exception_ptr e) {
        // Rethrowing from the completion handler carries the exception out of `run_for` and into
        // the test body; otherwise it would only appear as a missing result.
        if (e) std::rethrow_exception(e);
      });
  // Returns as soon as no work is left; the 30 s only bound a coroutine that never ends. In that
  // case the expectation below fails and a default `T{}` is returned, so T must be
  // default-constructible.
  io.run_for(30s);
  EXPECT_TRUE(out.has_value()) << "the operation did not finish";
  return out ? std::move(*out) : T{};
}

// One read result holding n bytes. The tests look only at the size, which the replies report as
// "(n byte(s))".
std::vector<driver::ReadResult> bytes(std::size_t n) { return {driver::ReadResult{std::vector<std::uint8_t>(n, 0xAB), {}}}; }

// Builds a context with `left` still to run on its guard by moving the start time. With a guard of
// 2200 ms, left = 200 ms puts the start 2 s in the past, left = -1 s puts it 3.2 s in the past,
// and the default 10 s puts it 7.8 s in the future.
mgmt::devices::ProbeContext context(std::string reg, std::chrono::steady_clock::duration left = 10s) {
  mgmt::devices::ProbeContext ctx;
  ctx.protocol = "mc";
  ctx.endpoint = "plc:5007";
  ctx.register_ = std::move(reg);
  ctx.timeout_ms = 100;  // guard 2200 ms
  // Must follow the timeout, because the guard it subtracts from depends on `timeout_ms`.
  ctx.start = std::chrono::steady_clock::now() - (ctx.guard() - left);
  return ctx;
}

// A timed read has two layers: the outer error means the time ran out, the inner one is the
// driver's own failure. The cases cover both layers with each wording, and the quote inside the
// register name shows that names are escaped in the note.
TEST(DeviceProbeSteps, ReadNotesNameTheOutcome) {
  struct Case {
    mgmt::devices::TimedRead read;
    ReadWording wording;
    std::string note;
    bool ok;
    std::size_t bytes;
  };
  const std::vector<Case> cases{
      {bytes(2), ReadWording::connectivity, R"(; read "D\"1" ok (2 byte(s)))", true, 2},
      {std::vector<driver::ReadResult>{}, ReadWording::connectivity, R"(; read "D\"1" ok (0 byte(s)))", true, 0},
      {std::unexpected(async::Elapsed{}), ReadWording::connectivity, R"(; connectivity ok but read "D\"1" timed out)",
       false, 0},
      {std::unexpected(async::Elapsed{}), ReadWording::handshake, R"(; handshake succeeded but read "D\"1" timed out)",
       false, 0},
      {Result<std::vector<driver::ReadResult>>(std::unexpected(DaemonError::network("mc io: reset"))),
       ReadWording::connectivity, R"(; connectivity ok but read "D\"1" failed: NetworkError: mc io: reset)", false, 0},
      {Result<std::vector<driver::ReadResult>>(std::unexpected(DaemonError::protocol("s7: refused"))),
       ReadWording::handshake, R"(; handshake succeeded but read "D\"1" failed: ProtocolError: s7: refused)", false, 0},
  };
  for (const Case& c : cases) {
    // Starts non-empty to show that the note is appended and the earlier text is kept.
    std::string detail = "head";
    const OptionalRead got = mgmt::devices::note_optional_read(c.read, "D\"1", c.wording, detail);
    EXPECT_EQ(detail, "head" + c.note);
    EXPECT_EQ(got.ok, c.ok) << c.note;
    EXPECT_EQ(got.bytes, c.bytes) << c.note;
  }
}

// The phase yields the byte count of the check read, or the first error met. Four drivers cover a
// refused connect, no check at all, a check that answers and a check that fails.
TEST(DeviceProbeSteps, ConnectPhaseStopsAtTheFirstFailure) {
  ScriptedDriver d;
  d.on_connect = std::unexpected(DaemonError::config("eip: IPv6"));
  // Named arguments: g++ 12 mishandles braced temporaries passed to a coroutine.
  const std::optional<driver::ReadPoint> check = driver::ReadPoint{};
  const std::optional<driver::ReadPoint> none;
  auto refused = run(mgmt::devices::probe_connect_phase(d, check));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "ConfigError: eip: IPv6");
  // After a refused connect the check must not be sent, although one was given.
  EXPECT_EQ(d.reads, 0);

  ScriptedDriver session;
  // Without a check point, connecting alone is a success and counts as 0 bytes.
  EXPECT_EQ(run(mgmt::devices::probe_connect_phase(session, none)).value(), 0u);
  EXPECT_EQ(session.reads, 0);

  ScriptedDriver fins;
  fins.on_read = bytes(2);
  EXPECT_EQ(run(mgmt::devices::probe_connect_phase(fins, check)).value(), 2u);
  EXPECT_EQ(fins.reads, 1);

  ScriptedDriver silent;
  // Here the connect succeeds and the read fails; the read's error becomes the error of the whole
  // phase.
  silent.on_read = std::unexpected(DaemonError::network("fins: no reply"));
  auto failed = run(mgmt::devices::probe_connect_phase(silent, check));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::NetworkError);
}

TEST(DeviceProbeSteps, OptionalReadUsesOnlyTheTimeLeft) {
  // Enough time: one read of one item.
  ScriptedDriver d;
  d.on_read = bytes(4);
  std::string detail;
  const auto ctx = context("D100");
  // The address goes to the driver while the notes quote the register text of the context. The two
  // are passed separately, which is why the loop below can pair this address with "DB1.DBW2".
  driver::PointAddress d100;
  d100.area = U'D';
  d100.start = 100;
  const OptionalRead read = run(mgmt::devices::probe_optional_read(d, d100, ctx, ReadWording::connectivity, detail));
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.bytes, 4u);
  EXPECT_EQ(detail, R"(; read "D100" ok (4 byte(s)))");
  ASSERT_EQ(d.last_points.size(), 1u);
  EXPECT_EQ(d.last_points[0].count, 1u);
  EXPECT_EQ(d.last_points[0].address.start, 100u);

  // The guard has passed: no read at all.
  for (const auto wording : {ReadWording::connectivity, ReadWording::handshake}) {
    ScriptedDriver late;
    std::string note;
    // The start lies 3.2 s back against a guard of 2.2 s, so the time left is negative before the
    // call begins.
    const auto spent = context("DB1.DBW2", -1s);
    EXPECT_FALSE(run(mgmt::devices::probe_optional_read(late, d100, spent, wording, note)).ok);
    EXPECT_EQ(late.reads, 0);
    EXPECT_EQ(note, wording == ReadWording::handshake
                        ? R"(; read "DB1.DBW2" skipped: handshake consumed the whole probe budget)"
                        : R"(; read "DB1.DBW2" skipped: connectivity probe consumed the whole budget)");
  }

  // A device that never answers is abandoned when the guard passes.
  ScriptedDriver silent;
  silent.hang = true;
  std::string note;
  const auto began = std::chrono::steady_clock::now();
  // The temporary context lives until the end of the full expression, and `run` has returned by
  // then, so the coroutine can use it throughout.
  EXPECT_FALSE(run(mgmt::devices::probe_optional_read(silent, d100, context("D0", 200ms), ReadWording::connectivity, note)).ok);
  // Only 200 ms are left on the guard. The loose limit tolerates a slow machine, yet stays under
  // the 30 s cap of `run` and far under the driver's one-hour wait.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_EQ(note, R"(; connectivity ok but read "D0" timed out)");
}

TEST(DeviceProbeSteps, RepliesCarryTheirMembersAsText) {
  auto ctx = context("DB1.DBW2");
  ctx.protocol = "s7";
  // Numbers such as `sample_bytes` and `elapsed_ms` are sent as strings, while `read_ok` stays a
  // boolean.
  const auto body = mgmt::devices::probe_success_object(ctx, "TCP connect", OptionalRead{true, 2});
  EXPECT_EQ(body.at("sample_bytes"), "2");
  EXPECT_EQ(body.at("read_ok"), true);
  EXPECT_EQ(body.at("register"), "DB1.DBW2");
  EXPECT_EQ(body.at("endpoint"), "plc:5007");
  EXPECT_TRUE(body.at("elapsed_ms").is_string());
  // A failed read reports "0" whatever byte count it carries, here 9.
  EXPECT_EQ(mgmt::devices::probe_success_object(ctx, "x", OptionalRead{false, 9}).at("sample_bytes"), "0");

  const auto passed = mgmt::devices::probe_budget_passed(ctx, "mc probe");
  EXPECT_FALSE(passed.ok);
  EXPECT_EQ(passed.body.at("error_kind"), "timeout");
  // The elapsed time differs from run to run, so the expected text is built from the body's own
  // `elapsed_ms`; this also checks that both members agree.
  EXPECT_EQ(passed.body.at("reason"),
            fmt::format(R"(mc probe to "plc:5007" exceeded budget after {} ms)",
                        passed.body.at("elapsed_ms").get<std::string>()));

  // The first hex pair is rack * 32 + slot and the second is always 01 here: rack 1, slot 0 gives
  // 32 = 20, and rack 7, slot 31 gives 255 = FF, the largest value that fits the byte.
  const std::vector<std::tuple<int, int, std::string>> tsaps{{0, 1, "0101"}, {0, 2, "0201"}, {1, 0, "2001"},
                                                             {7, 31, "FF01"}, {7, 0, "E001"}};
  for (const auto& [rack, slot, text] : tsaps) {
    EXPECT_EQ(mgmt::devices::s7_tsap_text(static_cast<std::uint8_t>(rack), static_cast<std::uint8_t>(slot)), text);
  }
}

driver::PointAddress word_at(std::uint32_t start) {
  driver::PointAddress a;
  a.area = U'D';
  a.start = start;
  return a;
}

// "D<digits>" only.
Result<driver::PointAddress> parse_word(std::string_view text) {
  // The length test comes first, so empty text is never indexed and a lone "D" is refused before
  // the number is parsed.
  if (text.size() < 2 || text[0] != 'D') return std::unexpected(DaemonError::protocol("not a D word"));
  return word_at(static_cast<std::uint32_t>(std::stoul(std::string(text.substr(1)))));
}

// An MC-like step: a check read, D words, a stand-in of D9 when nothing else is read.
mgmt::devices::ProbeStep word_step() {
  // Static storage keeps the words alive after this function returns the step. They reappear in
  // the expected replies: "word probe" in the timeout reason, "connected" at the head of the
  // detail, "; nothing on file" when no register is set.
  static constexpr mgmt::devices::ProbeWords kWords{"word probe", "connected", "; nothing on file", "word", "not a D word", ""};
  // The check reads word 0, an address no case asks for, so `last_points` tells the check apart
  // from the later read.
  mgmt::devices::ProbeStep step(kWords, &parse_word, driver::ReadPoint{word_at(0), 1});
  step.fallback = word_at(9);
  return step;
}

// Each case ends the run at a different stage: at the connect, during the check read, and at
// parsing the register after the check.
TEST(DeviceProbeSteps, RunnerClosesTheDriverOnEveryFailure) {
  struct Case {
    std::string name;
    std::string reg;
    bool explicit_register;
    bool hang;
    Result<void> connect;
    std::string kind;
    std::string reason;  // a prefix
    // The check counts as a read, so an unreadable register still gives 1: its text is judged only
    // after the device has answered.
    int reads;
  };
  const std::vector<Case> cases{
      {"connect refused", "D1", true, false, std::unexpected(DaemonError::network("io: refused")), "unreachable",
       "NetworkError: io: refused", 0},
      {"guard passed in the check", "D1", true, true, {}, "timeout",
       R"(word probe to "plc:5007" exceeded budget after )", 1},
      {"named register unreadable", "Q1", true, false, {}, "invalid_endpoint",
       R"(probe word "Q1" is not a D word: not a D word)", 1},
  };
  for (const Case& c : cases) {
    ScriptedDriver d;
    d.on_connect = c.connect;
    d.hang = c.hang;
    d.on_read = bytes(2);
    // Leaves 300 ms, enough for the cases that answer at once and short enough for the hanging
    // check to time out quickly.
    auto ctx = context(c.reg, 300ms);
    // An unparseable register is an error only when it was named explicitly. With the flag unset,
    // the same "Q1" is skipped in the next test and the probe succeeds.
    ctx.register_explicit = c.explicit_register;
    const mgmt::devices::ProbeStep step = word_step();
    const auto outcome = run(mgmt::devices::run_probe_step(ctx, d, step));
    EXPECT_FALSE(outcome.ok) << c.name;
    EXPECT_EQ(outcome.body.value("error_kind", ""), c.kind) << c.name;
    EXPECT_TRUE(outcome.body.value("reason", "").starts_with(c.reason)) << c.name << ": " << outcome.body.dump();
    EXPECT_EQ(d.reads, c.reads) << c.name;
    // Exactly one disconnect is expected, even when the connect itself was refused.
    EXPECT_EQ(d.disconnects, 1) << c.name;
  }
}

// Every case succeeds; what varies is which word the second read goes to and how the detail text
// grows with each step.
TEST(DeviceProbeSteps, RunnerReadsTheRegisterOrItsStandIn) {
  struct Case {
    std::string name;
    std::string reg;
    bool refuse_check;  // the device answers the check with a refusal that still counts as reached
    bool vet_skips;
    std::string detail;
    // Start address expected in the second read; empty means that only the check is read.
    std::optional<std::uint32_t> read_word;
  };
  const std::vector<Case> cases{
      {"register read", "D7", false, false, R"(connected (2 byte(s)); read "D7" ok (2 byte(s)))", 7},
      {"no register: the stand-in", "", false, false,
       R"(connected (2 byte(s)); nothing on file; read "" ok (2 byte(s)))", 9},
      {"unparseable and not named: skipped, then the stand-in", "Q1", false, false,
       R"(connected (2 byte(s)); skipped read: "Q1" is not a D word; read "Q1" ok (2 byte(s)))", 9},
      {"check refused yet reached", "D7", true, false, R"(answered; read "D7" ok (2 byte(s)))", 7},
      {"vet keeps the register unread", "D7", false, true, "connected (2 byte(s)); vetted", std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedDriver d;
    d.on_read = bytes(2);
    // Queues a single refusal, so the check takes it and the following register read falls through
    // to `on_read`.
    if (c.refuse_check) d.first_reads.push_back(std::unexpected(DaemonError::protocol("no such tag")));
    const auto ctx = context(c.reg);
    mgmt::devices::ProbeStep step = word_step();
    // Turns a protocol error of the check into the text that opens the detail, "answered" in place
    // of "connected (2 byte(s))". Other kinds of error give no text.
    step.reached_anyway = [](const DaemonError& e) -> std::optional<std::string> {
      if (e.kind() != ErrorKind::ProtocolError) return std::nullopt;
      return std::string("answered");
    };
    if (c.vet_skips) {
      step.vet = [](driver::PointAddress, std::string& detail) -> mgmt::devices::RegisterPlan {
        detail += "; vetted";
        return std::nullopt;
      };
    }
    // Extra members of the step are expected unchanged in the reply body.
    step.extra["tsap"] = "0101";
    const auto outcome = run(mgmt::devices::run_probe_step(ctx, d, step));
    EXPECT_TRUE(outcome.ok) << c.name << ": " << outcome.body.dump();
    EXPECT_EQ(outcome.body.value("detail", ""), c.detail) << c.name;
    EXPECT_EQ(outcome.body.value("tsap", ""), "0101") << c.name;
    // An unread register leaves `read_ok` false while the probe as a whole still succeeds.
    EXPECT_EQ(outcome.body.value("read_ok", false), c.read_word.has_value()) << c.name;
    EXPECT_EQ(d.reads, c.read_word ? 2 : 1) << c.name;
    if (c.read_word) {
      ASSERT_EQ(d.last_points.size(), 1u) << c.name;
      EXPECT_EQ(d.last_points[0].address.start, *c.read_word) << c.name;
    }
    EXPECT_EQ(d.disconnects, 1) << c.name;
  }
}

}  // namespace
}  // namespace brenvo
