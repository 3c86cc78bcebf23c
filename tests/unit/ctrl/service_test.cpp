// The control service against a scripted write port, with the ledger and with memory only: the
// first failure stops a batch, a known key replays or answers its stored failure, a batch in
// progress is never answered as a success, and every outcome is audited.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <set>

#include "daemon/audit/audit.hpp"
#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/notify.hpp"
#include "daemon/common/async/task.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/control/writes/service.hpp"
#include "tests/support/temp_dir.hpp"

namespace brenvo::ctrl {
namespace {

namespace asio = boost::asio;
using southbound::PointWriteMeta;

using southbound::PointWriteResult;

// Devices, point metadata and per-address answers; records every check and write.
class FakePort final : public southbound::ControlWritePort {
public:
  // has_device answers from this set alone, so erasing an id is how a test makes the port forget a
  // device.
  std::set<std::string> devices{"d1", "d2"};
  std::map<std::string, PointWriteMeta> meta;                                // by point id
  // The key is the decoded register number as decimal text: a command to 40002 is answered by the
  // entry "2". A write that matches no entry succeeds.
  std::map<std::string, Result<std::vector<PointWriteResult>>> answers;      // by written register start
  // Keyed by the address text as check_write receives it, such as "40002", whereas point_refusals
  // needs the decoded number, 2 for the same register.
  std::map<std::string, DaemonError> check_refusals;                         // by address
  std::map<std::uint32_t, DaemonError> point_refusals;  // by register number: the driver's check of the write
  // Holds "device/address" for each check_write call, refused ones included. An empty list
  // therefore shows that a batch was turned away before the port's check was reached.
  std::vector<std::string> checked;
  // Records points handed to write() whatever the answer is, so its size counts what was sent and
  // not what succeeded.
  std::vector<std::pair<std::string, driver::WritePoint>> written;
  std::shared_ptr<async::Notify> gate;  // when set, every write waits for one notification
  // Raised before the gate is awaited, which lets a test wait until a write is parked in the port;
  // written is still unchanged at that moment.
  int writes_started = 0;

  asio::awaitable<Result<void>> check_write(std::string device_id, std::optional<std::string>,
                                            std::string address) override {
    checked.push_back(device_id + "/" + address);
    if (auto it = check_refusals.find(address); it != check_refusals.end()) co_return std::unexpected(it->second);
    co_return Result<void>{};
  }
  // Keeps no record of its calls: checked lists the address checks only, and a refusal here shows
  // up just in the batch's outcome.
  Result<void> check_write_point(std::string_view, const driver::WritePoint& point) const override {
    if (auto it = point_refusals.find(point.address.start); it != point_refusals.end()) {
      return std::unexpected(it->second);
    }
    return {};
  }
  bool has_device(std::string_view device_id) const override { return devices.contains(std::string(device_id)); }
  asio::awaitable<Result<std::vector<PointWriteResult>>> write(std::string device_id,
                                                               std::vector<driver::WritePoint> points) override {
    ++writes_started;
    // While a gate is set, the coroutine stops here after being counted and before its points are
    // recorded. A test that sets a gate has to notify it once for each write it wants finished.
    if (gate) co_await gate->notified();
    // The first point alone selects the answer. at() throws on an empty list instead of reading
    // past its end.
    const std::string key = driver::debug_text(points.at(0).address);
    // Points are recorded before the answer is looked up, so a write that is about to fail also
    // counts as sent.
    for (auto& p : points) written.emplace_back(device_id, p);
    for (const auto& [address, answer] : answers) {
      // The text around the number keeps the match exact: for register 10 the debug text holds
      // "start: 10,", which the entry "1" does not match because of its comma.
      if (key.find("start: " + address + ",") != std::string::npos) co_return answer;
    }
    co_return std::vector<PointWriteResult>{{"ok", true}};
  }
  std::optional<PointWriteMeta> point_write_meta(std::string_view, std::string_view point_id) const override {
    // The device is ignored, so a point id put in meta exists for d1 and d2 alike.
    auto it = meta.find(std::string(point_id));
    if (it == meta.end()) return std::nullopt;
    return it->second;
  }
};

// Spawns the coroutine on the context and turns the loop from the test's own thread until its
// result arrives. Handlers of other coroutines on the same context run meanwhile, which lets a
// test call this while an earlier batch is still parked.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> work) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    // An exception rethrown in the handler leaves through run_one_for, so it reaches the test that
    // called run().
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  // A context that ran out of work in an earlier call counts as stopped, and run_one_for would
  // return at once without this restart.
  io.restart();
  // Other work (a batch parked in the port) may keep the context busy: stop once this one is done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!out && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
  // Reached when the deadline passes without a result: a hang becomes a failed test instead of a
  // stuck run.
  if (!out) throw std::runtime_error("the control call did not finish within 20 s");
  return std::move(*out);
}

// The doubled braces are fmt's escape for literal ones. The value goes in without quotes and so
// arrives as a JSON number, while the address is sent as text.
std::string register_command(std::string_view device, int address, int value) {
  return fmt::format(R"({{"device_id":"{}","address":"{}","op":"write_register","value":{}}})", device, address, value);
}

// Builds the JSON body and passes it through the service's own decoding and parsing, so tests
// start from what a client would send. Key and reason are pasted in unescaped and must not hold
// quotes or backslashes. With one command and the key "k" the body is
// {"commands":[...],"idempotency_key":"k"}.
IssueRequest request(std::vector<std::string> commands, std::optional<std::string> key,
                     std::optional<std::string> reason = std::nullopt) {
  std::string body = R"({"commands":[)";
  // The comma goes in front of each command but the first, so a list of any length stays valid
  // JSON.
  for (std::size_t i = 0; i < commands.size(); ++i) body += (i ? "," : "") + commands[i];
  body += "]";
  if (key) body += fmt::format(R"(,"idempotency_key":"{}")", *key);
  if (reason) body += fmt::format(R"(,"reason":"{}")", *reason);
  body += "}";
  auto raw = decode_issue_request(body);
  // A body that cannot be decoded or parsed is a mistake in the test itself, so both steps throw
  // instead of returning an error that could pass for a refusal by the service.
  if (!raw) throw std::runtime_error(raw.error().to_string());
  auto parsed = parse_issue_request(*raw);
  if (!parsed) throw std::runtime_error(parsed.error());
  return std::move(*parsed);
}

// Parameter: whether the service has a ledger.
class ServiceTest : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    audit_log = audit::AuditLog::open(dir / "brenvo.db", std::nullopt).value();
    // In memory mode the pointer stays null, and ControlPlane::create is given that null ledger.
    // With a ledger, its data and the audit log share the one brenvo.db.
    if (GetParam()) ledger = ControlLedger::open(dir / "brenvo.db").value();
    // The plane gets the audit log through a callable. The lambda holds its own shared pointer, so
    // the log lives as long as the callable does.
    plane = ControlPlane::create([log = audit_log] { return log; }, ledger, clock);
    plane->mount_write_port(port);
  }

  // Runs the batch to its end before returning. A test that needs a batch left in progress has to
  // spawn it on io itself.
  ControlResult<IssueOutcome> issue(IssueRequest r, std::string actor = "tester") {
    return run(io, plane->issue(std::move(r), std::move(actor)));
  }

  // The tests index this list by position: entry 0 is the oldest, and the last is the one just
  // written.
  std::vector<audit::AuditEntry> audits() { return audit_log->query(audit::AuditQuery{}).value(); }

  asio::io_context io;
  // Members are destroyed in reverse order of declaration, so dir goes after the fixture's
  // pointers to the audit log, ledger and plane, which use files inside it.
  test::TempDir dir{"brenvo-ctrl"};
  // The starting value comes back as the history's submitted_at_ns, "1000", so tests can compare
  // the time of a batch exactly.
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(1'000);
  std::shared_ptr<audit::AuditLog> audit_log;
  std::shared_ptr<ControlLedger> ledger;
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
  std::shared_ptr<ControlPlane> plane;
};

TEST_P(ServiceTest, BatchWithoutKeyIsWrittenEveryTime) {
  for (int i = 0; i < 2; ++i) {
    auto out = issue(request({register_command("d1", 40001, 258)}, std::nullopt));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_FALSE(out->duplicate);
    EXPECT_EQ(out->idempotency_key, std::nullopt);
    ASSERT_EQ(out->commands.size(), 1u);
    // In order: device, no point id, address, operation, accepted, reason, state and the value as
    // text. The same layout is used for the outcomes expected in the tests below.
    EXPECT_EQ(out->commands[0], (CommandOutcome{"d1", std::nullopt, "40001", "write_register", true, "ok",
                                                CommandState::written, "258"}));
  }
  ASSERT_EQ(port->written.size(), 2u);
  // 258 is 0x0102, and the register takes the high byte first, giving 01 02.
  EXPECT_EQ(port->written[0].second.value, (std::vector<std::uint8_t>{0x01, 0x02}));
  const auto entries = audits();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].event, "control_command");
  EXPECT_EQ(entries[0].outcome, "issued");
  EXPECT_EQ(entries[0].detail, "control issue: 1 command(s), idempotency_key=none");
  // Both batches were written, yet the history is empty, since they carried no key.
  EXPECT_TRUE(run(io, plane->history(10)).empty());
}

TEST_P(ServiceTest, KnownKeyReplaysWithoutWriting) {
  // The spaces around the reason are there on purpose: the audit text below expects it trimmed to
  // "night shift".
  auto first = issue(request({register_command("d1", 40001, 1), register_command("d2", 40002, 2)}, "k", " night shift "),
                     "alice");
  ASSERT_TRUE(first) << first.error().to_string();
  // Moves time on between the two calls, so the history check below can tell the first
  // submission's time from the replay's.
  clock->advance_ms(5);
  // Actor and reason both differ from the first call. Neither takes part in deciding whether the
  // key stands for the same batch.
  auto again = issue(request({register_command("d1", 40001, 1), register_command("d2", 40002, 2)}, "k", "other"), "bob");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->duplicate);
  EXPECT_EQ(again->idempotency_key, "k");
  EXPECT_EQ(again->commands, first->commands);
  // Two commands, two writes. A replay that reached the port would have made it four.
  EXPECT_EQ(port->written.size(), 2u);

  const auto entries = audits();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].actor, "alice");
  EXPECT_EQ(entries[0].detail, "control issue: 2 command(s), idempotency_key=\"k\", reason=night shift");
  EXPECT_EQ(entries[1].actor, "bob");
  EXPECT_EQ(entries[1].outcome, "replayed");
  // The replay is audited under bob, who sent it, but with the reason stored by the first call:
  // "other" appears nowhere.
  EXPECT_EQ(entries[1].detail, "control issue: 2 command(s), idempotency_key=\"k\", reason=night shift");

  // A limit of 0 still returns the entry, so it does not mean an empty list.
  auto history = run(io, plane->history(0));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].idempotency_key, "k");
  EXPECT_EQ(history[0].actor, "alice");
  // Still the time of the first call: the replay neither adds an entry nor changes the stored one.
  EXPECT_EQ(history[0].submitted_at_ns, "1000");
  EXPECT_EQ(history[0].status, "accepted");
  EXPECT_EQ(history[0].result.commands.size(), 2u);
}

// A key names one batch: sent again with other commands (another value, device, address or point)
// it is refused and nothing is written, while the same commands are still answered as a replay.
TEST_P(ServiceTest, KeyReusedForOtherCommandsIsRefused) {
  auto first = issue(request({register_command("d1", 40001, 1)}, "k"));
  ASSERT_TRUE(first) << first.error().to_string();
  // Each entry differs from the first batch in one respect. The last writes the same value to the
  // same register and only adds a point id, which is enough to make it another batch.
  const std::vector<std::string> others = {
      register_command("d1", 40001, 2),
      register_command("d2", 40001, 1),
      register_command("d1", 40002, 1),
      R"({"device_id":"d1","point_id":"p","address":"40001","op":"write_register","value":1})",
  };
  for (const auto& other : others) {
    auto refused = issue(request({other}, "k"));
    ASSERT_FALSE(refused) << other;
    EXPECT_EQ(refused.error(), ControlError::unsupported("idempotency_key `k` was already used for a different "
                                                         "batch; nothing was written"));
  }
  // The stored command sent twice in one batch is not the stored batch either: the number of
  // commands counts too.
  auto two = issue(request({register_command("d1", 40001, 1), register_command("d1", 40001, 1)}, "k"));
  EXPECT_FALSE(two);
  // Comes after the refusals to show that they left the stored batch as it was.
  auto same = issue(request({register_command("d1", 40001, 1)}, "k", "a reason of its own"));
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_TRUE(same->duplicate);
  EXPECT_EQ(port->written.size(), 1u);
}

// A batch stopped part way says what it wrote: every command's outcome (written before the
// failure, refused or unconfirmed, not sent after it) in the error, under its key (answered again
// with them, writing nothing), in the history when anything was or may have been written, and the
// message names the command, its device and what was carried out before it.
TEST_P(ServiceTest, ABatchStoppedPartWaySaysWhatItWrote) {
  using S = CommandState;
  // The failed command's reason wraps the port's own error text, and the batch message in the
  // second case wraps this text in turn.
  const std::string timeout_text =
      "the write was sent and not answered (NetworkError: modbus writing register 40002: timed out); it may have "
      "been carried out: read the value back before writing again";
  struct Case {
    const char* name;
    // Serves twice: as the key into port->answers and as the command's position in the batch. Both
    // work because command n writes register n, so "2" is register 40002 and also command 2.
    std::string failing;  // the register whose write fails
    Result<std::vector<PointWriteResult>> answer;
    ControlErrorKind kind;
    std::string reason;  // the failing command's
    std::vector<S> states;
    std::string message;
    std::string audit_outcome;
    // True as soon as one command was written or may have been, which leaves out the batch whose
    // first command is refused.
    bool in_history;
  };
  std::vector<Case> cases;
  // Here the call to the port succeeds and the refusal sits in the point's result, so the device
  // is known not to have carried out the write: refused, not unconfirmed.
  cases.push_back({"refused second", "2",
                   std::vector<PointWriteResult>{{"dispatch failed: ProtocolError: exception 2", false}},
                   ControlErrorKind::delivery_failed, "dispatch failed: ProtocolError: exception 2",
                   {S::written, S::refused, S::not_sent},
                   "command 2 of 3 (write_register at 40002 of device d1): dispatch failed: ProtocolError: exception "
                   "2; command 1 before it was carried out, command 3 after it was not sent",
                   "failed", true});
  // Here the call itself fails with no answer, so nobody can say whether register 2 changed. That
  // uncertainty gets a kind, a command state and an audit outcome of its own.
  cases.push_back({"unanswered second", "2",
                   std::unexpected(DaemonError::unanswered(
                       DaemonError::network("modbus writing register 40002: timed out"))),
                   ControlErrorKind::unconfirmed, timeout_text, {S::written, S::unconfirmed, S::not_sent},
                   "command 2 of 3 (write_register at 40002 of device d1): " + timeout_text +
                       "; command 1 before it was carried out, command 3 after it was not sent",
                   "unconfirmed", true});
  // Also covers the other wordings of the message: nothing written before the failure, and a
  // plural range, "commands 2 to 3", after it.
  cases.push_back({"refused first", "1",
                   std::vector<PointWriteResult>{{"dispatch failed: ProtocolError: exception 2", false}},
                   ControlErrorKind::delivery_failed, "dispatch failed: ProtocolError: exception 2",
                   {S::refused, S::not_sent, S::not_sent},
                   "command 1 of 3 (write_register at 40001 of device d1): dispatch failed: ProtocolError: exception "
                   "2; nothing was written before it, commands 2 to 3 after it were not sent",
                   "failed", false});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The cases share one plane, so each needs a key of its own; a repeated key would be answered
    // from the case before.
    const std::string key = fmt::format("k{}", i);
    // emplace keeps an existing entry, and two cases use the key "2". Without this the second
    // would get the first one's answer.
    port->answers.clear();
    port->answers.emplace(c.failing, c.answer);
    // The port's record grows over all cases, so each case counts from where it began.
    const std::size_t written_before = port->written.size();
    auto batch = request({register_command("d1", 40001, 1), register_command("d1", 40002, 2),
                          register_command("d1", 40003, 3)},
                         key);
    auto out = issue(batch);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, c.kind);
    EXPECT_EQ(out.error().message, c.message);
    std::vector<CommandOutcome> expected;
    for (std::size_t n = 0; n < 3; ++n) {
      // With the failure at command 2, the three reasons are "ok", the case's own reason, and "not
      // sent: the batch stopped at command 2".
      const std::string reason = c.states[n] == S::written ? "ok"
                                 : c.states[n] == S::not_sent
                                     ? fmt::format("not sent: the batch stopped at command {}", c.failing)
                                     : c.reason;
      // The accepted flag is true for written commands only, so an unconfirmed one is false here
      // and its state alone tells it from a refusal.
      expected.push_back({"d1", std::nullopt, fmt::format("4000{}", n + 1), "write_register", c.states[n] == S::written,
                          reason, c.states[n], std::to_string(n + 1)});
    }
    EXPECT_EQ(out.error().commands, expected);
    // The failing command was itself sent and is counted: one write when command 1 fails, two when
    // command 2 does.
    EXPECT_EQ(port->written.size() - written_before, c.failing == "1" ? 1u : 2u) << "nothing after the failure is sent";

    auto resent = issue(batch);
    ASSERT_FALSE(resent);
    // The stored failure comes back with the same kind, message and outcomes. The third field is
    // true on this repeated answer.
    EXPECT_EQ(resent.error(), (ControlError{c.kind, c.message, true, expected}));
    EXPECT_EQ(port->written.size() - written_before, c.failing == "1" ? 1u : 2u) << "never written again under its key";

    const auto history = run(io, plane->history(10));
    // The history keeps entries of earlier cases, so the entry is looked up by key and not by
    // position.
    const auto listed = std::find_if(history.begin(), history.end(), [&](const auto& e) { return e.idempotency_key == key; });
    ASSERT_EQ(listed != history.end(), c.in_history);
    if (listed != history.end()) {
      // A failed batch is listed under the name of its error kind, where a successful one says
      // "accepted".
      EXPECT_EQ(listed->status, wire_name(c.kind));
      EXPECT_EQ(listed->result, (IssueOutcome{false, key, expected}));
    }
    const auto entries = audits();
    // Each case issues its batch twice and adds one entry: repeating a stored failure is not
    // audited again, unlike the replay of a success.
    ASSERT_EQ(entries.size(), i + 1);
    EXPECT_EQ(entries[i].outcome, c.audit_outcome);
    EXPECT_EQ(entries[i].detail, fmt::format("control issue: 3 command(s), idempotency_key=\"{}\"; error={}: {}", key,
                                             wire_name(c.kind), c.message));
  }
}

// Every command is checked (its address by the device's plan, its encoded write by the device's
// driver) before the first is sent: a batch with a command the gateway refuses sends nothing. Its
// outcome names each refused command and leaves the others not sent; under its key it is kept,
// answered again and audited, and stays out of the history, since it wrote nothing.
TEST_P(ServiceTest, ABatchTheGatewayRefusesSendsNothing) {
  using S = CommandState;
  // These are the texts the service reports: the error made by DaemonError::config below, with
  // "ConfigError: " in front.
  const std::string disabled = "ConfigError: device d1 is disabled (enabled: false)";
  const std::string wide = "ConfigError: modbus write requires exactly 2 bytes (one register), got 4 bytes";
  struct Case {
    const char* name;
    // The two maps refuse at different stages: this one by address text in check_write, the next
    // by register number in check_write_point, once the value is encoded.
    std::map<std::string, DaemonError> check_refusals;
    std::map<std::uint32_t, DaemonError> point_refusals;
    std::vector<S> states;
    std::vector<std::string> reasons;
    std::string message;
  };
  // Given to commands that passed their own checks. It names the first refused command, also when
  // a later one was refused as well.
  const std::string after_two = "not sent: the batch was refused at command 2 before anything was sent";
  // In the last case commands 2 and 3 each keep their own reason, so checking goes on past the
  // first refusal, but the batch message names command 2 only.
  const std::vector<Case> cases = {
      {"address refused", {{"40002", DaemonError::config("device d1 is disabled (enabled: false)")}}, {},
       {S::not_sent, S::refused, S::not_sent}, {after_two, disabled, after_two},
       "command 2 of 3 (write_register at 40002 of device d1): " + disabled +
           "; the batch was refused before anything was sent"},
      {"write refused by the driver", {},
       {{3, DaemonError::config("modbus write requires exactly 2 bytes (one register), got 4 bytes")}},
       {S::not_sent, S::not_sent, S::refused},
       {"not sent: the batch was refused at command 3 before anything was sent",
        "not sent: the batch was refused at command 3 before anything was sent", wide},
       "command 3 of 3 (write_register at 40003 of device d1): " + wide +
           "; the batch was refused before anything was sent"},
      {"two refused", {{"40002", DaemonError::config("device d1 is disabled (enabled: false)")}},
       {{3, DaemonError::config("modbus write requires exactly 2 bytes (one register), got 4 bytes")}},
       {S::not_sent, S::refused, S::refused}, {after_two, disabled, wide},
       "command 2 of 3 (write_register at 40002 of device d1): " + disabled +
           "; the batch was refused before anything was sent"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Assigning whole maps drops the refusals of the case before, so each case meets only its own.
    port->check_refusals = c.check_refusals;
    port->point_refusals = c.point_refusals;
    const std::string key = fmt::format("k{}", i);
    auto batch = request({register_command("d1", 40001, 1), register_command("d1", 40002, 2),
                          register_command("d1", 40003, 3)},
                         key);
    auto out = issue(batch);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ControlErrorKind::bad_request);
    EXPECT_EQ(out.error().message, c.message);
    std::vector<CommandOutcome> expected;
    for (std::size_t n = 0; n < 3; ++n) {
      expected.push_back({"d1", std::nullopt, fmt::format("4000{}", n + 1), "write_register", false, c.reasons[n],
                          c.states[n], std::to_string(n + 1)});
    }
    EXPECT_EQ(out.error().commands, expected);
    // The port's record is never cleared in this test, so being empty here means that no case so
    // far has sent anything.
    EXPECT_TRUE(port->written.empty());

    auto resent = issue(batch);
    ASSERT_FALSE(resent);
    EXPECT_EQ(resent.error(), (ControlError{ControlErrorKind::bad_request, c.message, true, expected}));
    EXPECT_TRUE(port->written.empty());
    EXPECT_TRUE(run(io, plane->history(10)).empty());
    const auto entries = audits();
    // As with a batch stopped part way, the resend returns the stored failure without a second
    // audit entry.
    ASSERT_EQ(entries.size(), i + 1);
    EXPECT_EQ(entries[i].outcome, "failed");
    EXPECT_EQ(entries[i].detail,
              fmt::format("control issue: 3 command(s), idempotency_key=\"{}\"; error=bad_request: {}", key,
                          c.message));
  }
  // A one-command batch is refused as before, its one command counted.
  port->check_refusals = {{"40001", DaemonError::config("device d1 is disabled (enabled: false)")}};
  port->point_refusals.clear();
  auto one = issue(request({register_command("d1", 40001, 1)}, std::nullopt));
  ASSERT_FALSE(one);
  // With a single command the message is the bare reason: there is no "command 1 of 1" in front
  // and no remark on the rest of the batch.
  EXPECT_EQ(one.error().message, disabled);
  EXPECT_EQ(one.error().commands, (std::vector<CommandOutcome>{
                                      {"d1", std::nullopt, "40001", "write_register", false, disabled, S::refused,
                                       "1"}}));
  EXPECT_EQ(audits().back().detail,
            "control issue: 1 command(s), idempotency_key=none; error=bad_request: " + disabled);
  EXPECT_TRUE(port->written.empty());
}

TEST_P(ServiceTest, CheckAndWriteErrorsMapToControlErrors) {
  // Compare the disabled device in the test above: both errors come from DaemonError::config, yet
  // that one is a bad request and this one is reported as not found.
  port->check_refusals.emplace("40002", DaemonError::config("unknown device group d1"));
  auto refused = issue(request({register_command("d1", 40002, 1)}, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ControlErrorKind::not_found);
  EXPECT_EQ(refused.error().message, "ConfigError: unknown device group d1");

  // The port call as a whole fails here, instead of returning a refused point, and the message
  // gains a prefix saying that the device rejected the write.
  port->answers.emplace("3", std::unexpected(DaemonError::protocol("exception 2")));
  auto failed = issue(request({register_command("d1", 40003, 1)}, std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "device rejected write (protocol exception): ProtocolError: exception 2");

  // A successful call with no result for the point must not pass as a written command, so the
  // service reports an internal error.
  port->answers.emplace("5", std::vector<PointWriteResult>{});
  auto empty = issue(request({register_command("d1", 40005, 1)}, std::nullopt));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ControlErrorKind::internal);
  EXPECT_EQ(empty.error().message, "control dispatch returned no outcome for the written point");
}

// Refusals before the claim leave no trace: the same key works once the cause is removed.
TEST_P(ServiceTest, RefusalsBeforeTheClaimLeaveNoTrace) {
  // The same command text is used three times. For write_value the address in the request plays no
  // part: the point's metadata supplies it, as the 40010 below shows.
  auto value_cmd = R"({"device_id":"d1","point_id":"p1","address":"ignored","op":"write_value","value":1.5})";
  auto missing = issue(request({value_cmd}, "k"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ControlError::not_found("device d1 has no point p1"));
  // The device is unknown as well as the point, and the answer names the device.
  auto nowhere = issue(request({R"({"device_id":"nope","point_id":"p1","address":"","op":"write_value","value":1})"},
                               "k"));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), ControlError::not_found("device nope is not registered (no device or point row)"));
  PointWriteMeta avg{"mc", "avg", "", "", std::nullopt};
  // The point exists in the metadata, so this flag is what gets it refused, with a message of its
  // own.
  avg.derived = true;
  port->meta.emplace("avg", avg);
  auto derived = issue(request({R"({"device_id":"d1","point_id":"avg","address":"","op":"write_value","value":1})"},
                               "k"));
  ASSERT_FALSE(derived);
  EXPECT_EQ(derived.error(), ControlError::bad_request("point avg of device d1 is a derived point, computed by its "
                                                       "formula: it cannot be written; write the points it is "
                                                       "computed from"));

  // The first command is valid by itself, but one unknown device refuses the whole batch before
  // any command is checked.
  auto unknown = issue(request({register_command("d1", 40001, 1), register_command("nope", 40001, 1)}, "k"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ControlError::not_found("device nope is not registered (no device or point row)"));
  // Covers all the refusals above: none got as far as the port's check.
  EXPECT_TRUE(port->checked.empty());

  port->meta.emplace("p1", PointWriteMeta{"modbus-tcp", "40010", "float", "DCBA", std::nullopt});
  // The key "k" was sent with each refused batch above. Had one of them claimed it, this call
  // would be refused or answered as a duplicate.
  auto written = issue(request({value_cmd}, "k"));
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_FALSE(written->duplicate);
  EXPECT_EQ(written->commands.at(0).address, "40010");
  ASSERT_EQ(port->written.size(), 1u);
  // 1.5 as a 32-bit float is 3F C0 00 00 with the high byte first; the order DCBA reverses it to
  // 00 00 C0 3F.
  EXPECT_EQ(port->written[0].second.value, (std::vector<std::uint8_t>{0x00, 0x00, 0xC0, 0x3F}));
  // 40010 is register 10: the leading 4 selects the holding registers and is not part of the
  // number.
  EXPECT_EQ(port->written[0].second.address.start, 10u);

  // Plain assignment replaces the entry, where emplace would keep the old one. 30010 lies among
  // Modbus input registers, which can only be read.
  port->meta["p1"] = PointWriteMeta{"modbus-tcp", "30010", "float", "", std::nullopt};
  auto input = issue(request({value_cmd}, "k2"));
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().kind, ControlErrorKind::bad_request);
}

// A batch is resolved only once the port routes by the configuration committed before it: d1,
// deleted by a change the port applies while the batch waits, answers 404 and is not written; a
// change not applied in time refuses the batch before anything is claimed.
TEST_P(ServiceTest, ABatchGoesWhereTheConfigurationCommittedBeforeItSays) {
  bool applies = true;
  // The plane awaits this hook before it resolves a batch. True means the port is up to date;
  // false means the change did not arrive in time.
  plane->set_config_settled([this, &applies]() -> asio::awaitable<bool> {
    if (applies) port->devices.erase("d1");  // the reload applying the committed delete
    co_return applies;
  });
  // d1 is still registered when the call starts and disappears inside the hook, so "not
  // registered" proves that devices are looked up only after the hook has finished.
  auto deleted = issue(request({register_command("d1", 40001, 1)}, "k"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), ControlError::not_found("device d1 is not registered (no device or point row)"));
  applies = false;
  // d2 is registered, so the false answer of the hook is the only cause of this refusal.
  auto late = issue(request({register_command("d2", 40001, 1)}, "k"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ControlErrorKind::delivery_failed);
  // The 5s belongs to the message. The hook here returns false at once, so the test does not wait
  // that long.
  EXPECT_EQ(late.error().message,
            "a configuration change committed before this batch was not applied to the devices within 5s; nothing "
            "was written: send it again");
  EXPECT_TRUE(port->checked.empty());
  EXPECT_TRUE(port->written.empty());
  // Nothing was claimed: the key is free for the batch sent again.
  applies = true;
  // Third use of the key "k": neither the unknown device nor the late change has claimed it.
  auto again = issue(request({register_command("d2", 40001, 1)}, "k"));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(again->duplicate);
}

// A broker's point takes JSON text, as its readings are: publish_mqtt publishes any JSON value, and
// write_value a value its data_type takes, the same way.
TEST_P(ServiceTest, AnMqttPointIsWrittenAsJsonText) {
  // Point t has no data type and is used with publish_mqtt. The other two have one, which
  // write_value must respect.
  port->meta.emplace("t", PointWriteMeta{"mqtt", "plant/cmd", "", "", std::nullopt});
  port->meta.emplace("u", PointWriteMeta{"mqtt", "plant/step", "uint16", "", std::nullopt});
  port->meta.emplace("f", PointWriteMeta{"mqtt", "plant/pct", "float32", "", std::nullopt});
  struct Case {
    std::string command;
    std::string published;  // empty: refused before anything was written
  };
  // The object comes out with its keys sorted, a before b, so the published text is the value
  // written anew and not the request's own characters. 70000 is refused because a uint16 ends at
  // 65535.
  const Case cases[] = {
      {R"({"device_id":"d2","point_id":"t","address":"x","op":"publish_mqtt","value":{"b":1,"a":[true]}})",
       R"({"a":[true],"b":1})"},
      {R"({"device_id":"d2","point_id":"u","address":"x","op":"write_value","value":3})", "3"},
      {R"({"device_id":"d2","point_id":"f","address":"x","op":"write_value","value":40.5})", "40.5"},
      {R"({"device_id":"d2","point_id":"u","address":"x","op":"write_value","value":70000})", ""},
  };
  for (const Case& c : cases) {
    // Clears the record so that each case finds its own write at index 0.
    port->written.clear();
    auto out = issue(request({c.command}, std::nullopt));
    if (c.published.empty()) {
      ASSERT_FALSE(out) << c.command;
      EXPECT_EQ(out.error().kind, ControlErrorKind::bad_request) << out.error().to_string();
      EXPECT_TRUE(port->written.empty());
      continue;
    }
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_EQ(port->written.size(), 1u) << c.command;
    const auto& bytes = port->written[0].second.value;
    // The bytes are the characters of the text: the value 3 for a uint16 point is the single
    // character "3", not two binary bytes.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.published) << c.command;
    EXPECT_FALSE(port->written[0].second.device_typed) << c.command;
  }
}

// A second call while the first is still writing gets the in-progress refusal, not a success.
TEST_P(ServiceTest, BatchInProgressIsNeverAnsweredAsSuccess) {
  port->gate = std::make_shared<async::Notify>();
  std::optional<ControlResult<IssueOutcome>> first;
  // Spawned directly, because issue() would drive the loop until this batch ended, and it cannot
  // end before the gate is notified.
  asio::co_spawn(io, plane->issue(request({register_command("d1", 40001, 1)}, "k"), "a"),
                 [&](std::exception_ptr, ControlResult<IssueOutcome> r) { first = std::move(r); });
  // Turns the loop until the write is parked. The number of rounds is bounded, so a batch that
  // never reaches the port fails the assertion below instead of hanging.
  for (int i = 0; i < 100000 && port->writes_started == 0; ++i) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_EQ(port->writes_started, 1);

  // Runs on the same context while the first batch stays parked. It can finish without the gate
  // only because it never reaches write().
  auto second = issue(request({register_command("d1", 40001, 1)}, "k"), "b");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            ControlError::unsupported("control batch `k` is in progress or was interrupted; its outcome is unknown "
                                      "and it is not written again"));
  EXPECT_EQ(http_status(second.error().kind), 409);

  // Releases the one parked write, so the first batch can finish and show that the refused second
  // call did not disturb it.
  port->gate->notify_one();
  io.restart();
  for (int i = 0; i < 100000 && !first; ++i) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  EXPECT_EQ(port->written.size(), 1u);
}

TEST_P(ServiceTest, NoPortMounted) {
  // Created with an empty audit callable and no port, so this plane shares only the ledger and the
  // clock with the fixture's.
  auto bare = ControlPlane::create({}, ledger, clock);
  auto out = run(io, bare->issue(request({register_command("d1", 40001, 1)}, "k"), "a"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ControlError::internal("control write port not mounted"));
  auto second = std::make_shared<FakePort>();
  bare->mount_write_port(port);
  bare->mount_write_port(second);
  // Mounting again replaces the port: the later one is the one in use.
  EXPECT_EQ(bare->write_port().value(), second);
  EXPECT_EQ(bare->idempotency_mode(), GetParam() ? "persistent" : "in-memory");
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Ledger" : "Memory"; });

// A key claimed by a run that stopped before finishing (the row stays "claimed") is refused.
TEST(ServiceLedger, InterruptedBatchIsNotWrittenAgain) {
  test::TempDir dir{"brenvo-ctrl"};
  auto ledger = ControlLedger::open(dir / "brenvo.db").value();
  // Claims the key straight in the ledger and never stores an outcome, which leaves the row a
  // stopped run would leave.
  ASSERT_TRUE(ledger->claim("k", "before-crash", 1, std::nullopt).value());
  auto port = std::make_shared<FakePort>();
  auto plane = ControlPlane::create({}, ledger);
  plane->mount_write_port(port);
  asio::io_context io;
  auto out = run(io, plane->issue(request({register_command("d1", 40001, 1)}, "k"), "a"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ControlErrorKind::unsupported);
  EXPECT_TRUE(port->written.empty());
  // The refusal comes from the key alone: the batch did not even reach the port's address check.
  EXPECT_TRUE(port->checked.empty());
}

// Another process holds brenvo.db past the busy timeout while a batch is written: the batch stays
// issued, and its outcome, which the ledger could not store then, is stored before the ledger's
// next use instead of leaving the key "claimed" (answered as interrupted) for good.
TEST(ServiceLedger, AnOutcomeHeldBackByALockIsStoredOnceTheLockGoes) {
  test::TempDir dir{"brenvo-ctrl"};
  auto ledger = ControlLedger::open(dir / "brenvo.db").value();
  auto port = std::make_shared<FakePort>();
  port->gate = std::make_shared<async::Notify>();
  auto plane = ControlPlane::create({}, ledger);
  plane->mount_write_port(port);
  asio::io_context io;
  std::optional<ControlResult<IssueOutcome>> first;
  asio::co_spawn(io, plane->issue(request({register_command("d1", 40001, 1)}, "k1"), "a"),
                 [&](std::exception_ptr, ControlResult<IssueOutcome> r) { first = std::move(r); });
  for (int i = 0; i < 100000 && port->writes_started == 0; ++i) io.run_one_for(std::chrono::milliseconds(10));
  // The write is parked, so the key's claim is already stored. The lock taken next therefore hits
  // the storing of the outcome and not the claim.
  ASSERT_EQ(port->writes_started, 1);

  auto other = sqlite::Connection::open((dir / "brenvo.db").string()).value();
  // A second connection plays the other process. Its exclusive transaction keeps the ledger from
  // writing until the rollback.
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE").has_value());
  port->gate->notify_one();
  io.restart();
  // Allows for the ledger waiting out its busy timeout before the batch can return.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!first && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(first);
  // The device was written, so the caller gets a success even though the ledger could not record
  // it.
  ASSERT_TRUE(*first) << (*first).error().to_string();
  ASSERT_TRUE(other.exec("ROLLBACK").has_value());
  // The lock is gone, but reading the row does not store the held outcome: the key still looks
  // claimed until the plane next uses the ledger.
  EXPECT_EQ(ledger->load_batch("k1").value()->status, "claimed");

  // Without a gate later writes run straight through; otherwise the next batch would wait for a
  // notification that nobody sends.
  port->gate.reset();
  // A batch under another key is enough to get the outcome of k1 stored.
  ASSERT_TRUE(run(io, plane->issue(request({register_command("d1", 40002, 2)}, "k2"), "a")));
  const auto stored = ledger->load_batch("k1").value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "accepted");
  ASSERT_EQ(stored->record.outcome.commands.size(), 1u);
  auto again = run(io, plane->issue(request({register_command("d1", 40001, 1)}, "k1"), "a"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->duplicate);
  // One write for k1 and one for k2; the repeated k1 was answered from the stored outcome.
  EXPECT_EQ(port->written.size(), 2u);
}

// Wraps issue() as a task without a result. Everything is passed by value or shared pointer, so
// the coroutine's frame owns what it uses even if the test leaves early. If the task ends before
// the assignment, *out stays empty.
asio::awaitable<void> issue_into(std::shared_ptr<ControlPlane> plane, IssueRequest r,
                                 std::shared_ptr<std::optional<ControlResult<IssueOutcome>>> out) {
  *out = co_await plane->issue(std::move(r), "a");
}

// The caller is aborted (the daemon's stop) after the batch was written, while its outcome waits
// for brenvo.db's lock: the outcome is stored and audited all the same, and the caller still ends.
TEST(ServiceLedger, AnAbortWhileTheOutcomeIsStoredLeavesItsRecordsWhole) {
  test::TempDir dir{"brenvo-ctrl"};
  auto ledger = ControlLedger::open(dir / "brenvo.db").value();
  // The audit log lives in the same file as the ledger, so the lock taken below holds back both
  // records of the batch.
  auto audit_log = audit::AuditLog::open(dir / "brenvo.db", std::nullopt).value();
  auto port = std::make_shared<FakePort>();
  port->gate = std::make_shared<async::Notify>();
  auto plane = ControlPlane::create([audit_log] { return audit_log; }, ledger);
  plane->mount_write_port(port);
  asio::io_context io;
  auto out = std::make_shared<std::optional<ControlResult<IssueOutcome>>>();
  async::TaskHandle task = async::spawn(
      io.get_executor(), issue_into(plane, request({register_command("d1", 40001, 1)}, "k1"), out), async::OnDrop::abort);
  // One time limit shared by all the waiting loops below. A loop that runs into it ends quietly,
  // and the assertions after it report which condition was not met.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (port->writes_started == 0 && std::chrono::steady_clock::now() < bound) {
    io.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(port->writes_started, 1);
  // Taken only once the write has started, so that claiming the key is not held up by the lock.
  auto other = sqlite::Connection::open((dir / "brenvo.db").string()).value();
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE").has_value());
  port->gate->notify_one();
  // The write answered, the outcome's store waits for the lock.
  while ((port->written.empty() || async::blocking_calls_pending() == 0) && std::chrono::steady_clock::now() < bound) {
    io.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(port->written.size(), 1u);
  // Makes sure the abort lands where the test wants it: after the device was written and while a
  // blocking call is still pending.
  ASSERT_GT(async::blocking_calls_pending(), 0u);
  task.abort();
  // Lets the abort take effect while the lock is still held. Rolling back first could let the
  // store finish before the task notices that it was aborted.
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(other.exec("ROLLBACK").has_value());
  // Waits for two ends, since the aborted task and the blocking call may finish at different
  // times; the records are read only after both.
  while (!(task.is_finished() && async::blocking_calls_pending() == 0) && std::chrono::steady_clock::now() < bound) {
    io.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(task.is_finished());
  ASSERT_EQ(async::blocking_calls_pending(), 0u);
  // The stored status and the audit entry are what the test examines. The caller's own result is
  // not, since an aborted task need not deliver one.
  EXPECT_EQ(ledger->load_batch("k1").value()->status, "accepted");
  const auto entries = audit_log->query(audit::AuditQuery{}).value();
  const bool audited = std::any_of(entries.begin(), entries.end(), [](const audit::AuditEntry& e) {
    return e.outcome == "issued" && e.detail.find("idempotency_key=\"k1\"") != std::string::npos;
  });
  EXPECT_TRUE(audited) << "the written batch left no audit entry";
}

}  // namespace
}  // namespace brenvo::ctrl
