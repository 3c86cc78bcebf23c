// The control service's issue path: resolve, check, claim, dispatch, record, audit.
#include "daemon/control/writes/service.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "daemon/audit/audit.hpp"
#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/task.hpp"
#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/control/writes/log_target.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::ctrl {

namespace asio = boost::asio;

namespace {

std::optional<std::string> trimmed_reason(const std::optional<std::string>& reason) {
  if (!reason) return std::nullopt;
  const std::string_view t = text::trim(*reason);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The key quoted (a caller's key of any length, cut; the gateway's own whole), or none.
std::string key_text(const std::optional<std::string>& key, bool own_key) {
  if (!key) return "none";
  return text::quote(own_key ? *key : text::excerpt(*key));
}

std::string issue_detail(std::size_t count, const std::optional<std::string>& key,
                         const std::optional<std::string>& reason, bool own_key) {
  if (const auto r = trimmed_reason(reason)) {
    return fmt::format("control issue: {} command(s), idempotency_key={}, reason={}", count,
                       key_text(key, own_key), *r);
  }
  return fmt::format("control issue: {} command(s), idempotency_key={}", count, key_text(key, own_key));
}

async::JoinFailure ledger_join() { return async::JoinFailure::task(ErrorKind::StorageError, "control ledger"); }

// Jobs for the blocking pool, built outside the coroutines that await them.
std::function<Result<bool>()> claim_job(std::shared_ptr<ControlLedger> ledger, std::string key, std::string actor,
                                        std::int64_t at, std::optional<std::string> reason, std::string fingerprint) {
  return [ledger = std::move(ledger), key = std::move(key), actor = std::move(actor), at, reason = std::move(reason),
          fingerprint = std::move(fingerprint)] { return ledger->claim(key, actor, at, reason, fingerprint); };
}

std::function<Result<std::optional<StoredBatch>>()> load_job(std::shared_ptr<ControlLedger> ledger, std::string key) {
  return [ledger = std::move(ledger), key = std::move(key)] { return ledger->load_batch(key); };
}

std::function<Result<void>()> finish_job(std::shared_ptr<ControlLedger> ledger, std::string key, std::string status,
                                         std::string detail, std::vector<CommandOutcome> commands) {
  return [ledger = std::move(ledger), key = std::move(key), status = std::move(status), detail = std::move(detail),
          commands = std::move(commands)] { return ledger->finish(key, status, detail, commands); };
}

std::function<Result<std::vector<ControlHistoryEntry>>()> history_job(std::shared_ptr<ControlLedger> ledger,
                                                                      std::uint32_t limit) {
  return [ledger = std::move(ledger), limit] { return ledger->history(limit); };
}

// A write was made or refused whatever the log's lock: its record is kept until it can be written.
std::function<Result<bool>()> append_job(std::shared_ptr<audit::AuditLog> log, std::string actor,
                                         std::string outcome, std::string detail) {
  return [log = std::move(log), actor = std::move(actor), outcome = std::move(outcome), detail = std::move(detail)] {
    return log->append_or_hold(actor, audit::AuditEventType::control_command, outcome, detail);
  };
}

// A blocking call's own result, or its join failure.
template <typename T>
Result<T> flat(Result<Result<T>> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

ControlError daemon_error(const DaemonError& e) { return ControlError::internal(fmt::format("daemon error: {}", e)); }

ControlError config_not_in_force() {
  return ControlError::delivery_failed(fmt::format(
      "a configuration change committed before this batch was not applied to the devices within {}s; nothing "
      "was written: send it again",
      kConfigSettleBound.count() / 1000));
}

CommandOutcome command_outcome(const ControlCommand& cmd, CommandState state, std::string reason) {
  return CommandOutcome{cmd.device_id, cmd.point_id,      cmd.address, std::string(op_name(cmd.op)),
                        state == CommandState::written, std::move(reason), state,       json_text(cmd.value)};
}

// "command {k} of {n} ({op} at {address} of device {id})": a command of a batch of several, as its
// failure names it.
std::string command_text(const std::vector<ControlCommand>& commands, std::size_t index) {
  const ControlCommand& cmd = commands[index];
  return fmt::format("command {} of {} ({} at {} of device {})", index + 1, commands.size(), op_name(cmd.op),
                     cmd.address, cmd.device_id);
}

std::string command_range(std::size_t first, std::size_t last) {
  return first == last ? fmt::format("command {}", first) : fmt::format("commands {} to {}", first, last);
}

// A failure of a batch of several commands names the command and its device, and what the batch
// wrote before it: nothing was written only where it stopped at its first command.
std::string batch_failure_text(std::string message, const std::vector<ControlCommand>& commands, std::size_t failed) {
  const std::size_t n = commands.size();
  if (n < 2) return message;
  std::string text = fmt::format("{}: {}; ", command_text(commands, failed), message);
  if (failed == 0) {
    text += "nothing was written before it";
  } else {
    fmt::format_to(std::back_inserter(text), "{} before it {} carried out", command_range(1, failed),
                   failed == 1 ? "was" : "were");
  }
  if (failed + 1 < n) {
    fmt::format_to(std::back_inserter(text), ", {} after it {} not sent", command_range(failed + 2, n),
                   failed + 2 == n ? "was" : "were");
  }
  return text;
}

// A batch refused by the checks made before its first command is sent names the first command
// refused; the outcomes name every one.
std::string refused_batch_text(std::string message, const std::vector<ControlCommand>& commands, std::size_t refused) {
  if (commands.size() < 2) return message;
  return fmt::format("{}: {}; the batch was refused before anything was sent", command_text(commands, refused),
                     message);
}

ControlError unknown_device(std::string_view device_id) {
  return ControlError::not_found(fmt::format("device {} is not registered (no device or point row)", device_id));
}

// Whether a failed batch wrote, or may have written, any of its commands.
bool wrote_any(const BatchFailure& failed) {
  return failed.kind == ControlErrorKind::unconfirmed ||
         std::any_of(failed.commands.begin(), failed.commands.end(), [](const CommandOutcome& c) {
           return c.state == CommandState::written || c.state == CommandState::unconfirmed;
         });
}

// What a batch's writing has come to, shared by the task that writes the devices and the batch
// that waits for it.
struct BatchProgress {
  std::mutex mutex;
  std::vector<CommandOutcome> outcomes;
  std::optional<ControlError> failure;
  std::optional<std::size_t> first_refused;
  // The command being written, or next to be once the one before it was: its outcome is unknown
  // until its device answers.
  std::optional<std::size_t> writing;
  bool ended = false;    // the batch is recorded on what is here: nothing more is sent
  bool stopped = false;  // the writing task was aborted
  std::exception_ptr thrown;
};

// The checks the devices make and then the writes, one command at a time, the first refusal or
// failure ending the batch; each step is told to `progress` as it is taken.
asio::awaitable<void> write_checked_batch(std::shared_ptr<southbound::ControlWritePort> port,
                                          std::shared_ptr<southbound::WriteBatch> batch,
                                          std::shared_ptr<const std::vector<ControlCommand>> commands,
                                          std::vector<southbound::BatchCommand> checked,
                                          std::vector<std::optional<ControlError>> refusals,
                                          std::optional<std::size_t> first_refused,
                                          std::shared_ptr<BatchProgress> progress) {
  try {
    if (!first_refused) {
      std::vector<std::optional<DaemonError>> found = co_await batch->check(std::move(checked));
      for (std::size_t i = 0; i < found.size() && i < commands->size(); ++i) {
        if (!found[i]) continue;
        refusals[i] = dispatch_error_text(*found[i]);
        if (!first_refused) first_refused = i;
      }
    }
    bool sending = false;
    if (first_refused) {
      const std::size_t at = *first_refused;
      std::vector<CommandOutcome> outcomes;
      for (std::size_t i = 0; i < commands->size(); ++i) {
        outcomes.push_back(refusals[i] ? command_outcome((*commands)[i], CommandState::refused, refusals[i]->message)
                                       : command_outcome((*commands)[i], CommandState::not_sent,
                                                         fmt::format("not sent: the batch was refused at command {} "
                                                                     "before anything was sent",
                                                                     at + 1)));
      }
      ControlError failure = std::move(*refusals[at]);
      failure.message = refused_batch_text(std::move(failure.message), *commands, at);
      std::lock_guard lock(progress->mutex);
      progress->outcomes = std::move(outcomes);
      progress->failure = std::move(failure);
      progress->first_refused = at;
    } else if (!commands->empty()) {
      std::lock_guard lock(progress->mutex);
      sending = !progress->ended;
      if (sending) progress->writing = 0;
    }
    for (std::size_t i = 0; sending; ++i) {
      const ControlCommand& cmd = (*commands)[i];
      std::vector<driver::WritePoint> points{*cmd.write_point};
      auto written = co_await batch->write(cmd.device_id, std::move(points));
      std::optional<ControlError> failure;
      std::optional<CommandOutcome> outcome;
      if (!written) {
        failure = dispatch_error_text(written.error());
      } else if (written->empty()) {
        failure = ControlError::internal("control dispatch returned no outcome for the written point");
      } else if (const southbound::PointWriteResult& last = written->back(); !last.delivered) {
        failure = ControlError::delivery_failed(last.reason);
      } else {
        outcome = command_outcome(cmd, CommandState::written, last.reason);
      }
      // The outcome and the next command's start in one step: a stop in between would otherwise
      // take a batch written in part for one that sent nothing.
      std::lock_guard lock(progress->mutex);
      if (outcome) progress->outcomes.push_back(std::move(*outcome));
      progress->failure = std::move(failure);
      sending = !progress->failure && !progress->ended && i + 1 < commands->size();
      if (sending) {
        progress->writing = i + 1;
      } else {
        progress->writing.reset();
      }
    }
    co_await batch->finish();
  } catch (const boost::system::system_error& e) {
    std::lock_guard lock(progress->mutex);
    if (e.code() == asio::error::operation_aborted) {
      progress->stopped = true;
    } else {
      progress->thrown = std::current_exception();
    }
  } catch (...) {
    std::lock_guard lock(progress->mutex);
    progress->thrown = std::current_exception();
  }
  // The batch may refer to its port: released before it.
  batch.reset();
  port.reset();
}

}  // namespace

ControlError in_progress_error(std::string_view key) {
  return ControlError::unsupported(fmt::format(
      "control batch `{}` is in progress or was interrupted; its outcome is unknown and it is not written again", key));
}

std::string batch_fingerprint(const IssueRequest& request) {
  // Length-prefixed fields: no two different batches give the same text.
  std::string canonical;
  const auto add = [&canonical](std::string_view field) { fmt::format_to(std::back_inserter(canonical), "{}:{};", field.size(), field); };
  for (const ControlCommand& c : request.commands) {
    add(c.device_id);
    add(c.point_id ? "1" + *c.point_id : std::string("0"));
    add(c.address);
    add(op_name(c.op));
    add(json::dump(c.value));
  }
  std::string hex;
  for (const std::uint8_t byte : crypto::sha256(std::string_view(canonical))) fmt::format_to(std::back_inserter(hex), "{:02x}", byte);
  return hex;
}

ControlError key_reuse_error(std::string_view key) {
  return ControlError::unsupported(
      fmt::format("idempotency_key `{}` was already used for a different batch; nothing was written", key));
}

std::shared_ptr<ControlPlane> ControlPlane::create(AuditSource audit, std::shared_ptr<ControlLedger> ledger,
                                                   std::shared_ptr<const clock::Clock> clock) {
  if (!clock) clock = clock::system_clock();
  return std::make_shared<ControlPlane>(Token{}, std::move(audit), std::move(ledger), std::move(clock));
}

ControlPlane::ControlPlane(Token, AuditSource audit, std::shared_ptr<ControlLedger> ledger,
                           std::shared_ptr<const clock::Clock> clock)
    : audit_(std::move(audit)), ledger_(std::move(ledger)), clock_(std::move(clock)) {}

void ControlPlane::mount_write_port(std::shared_ptr<southbound::ControlWritePort> port) {
  std::shared_ptr<southbound::ControlWritePort> previous;
  std::lock_guard lock(port_mutex_);
  previous = std::exchange(port_, std::move(port));
}

void ControlPlane::set_config_settled(ConfigSettled settled) {
  std::lock_guard lock(port_mutex_);
  settled_ = std::move(settled);
}

ControlResult<std::shared_ptr<southbound::ControlWritePort>> ControlPlane::write_port() const {
  std::lock_guard lock(port_mutex_);
  if (!port_) return std::unexpected(ControlError::internal(std::string(kPortNotMounted)));
  return port_;
}

ControlResult<ControlPlane::Claim> ControlPlane::claim_in_memory(const std::string& key, const std::string& fingerprint,
                                                                 const std::string& actor, std::uint64_t submitted_at_ns,
                                                                 const std::optional<std::string>& reason) {
  std::lock_guard lock(memory_mutex_);
  const auto [it, inserted] =
      memory_.try_emplace(key, MemoryBatch{fingerprint, actor, trimmed_reason(reason), submitted_at_ns, std::nullopt});
  return inserted ? Claim::fresh : Claim::known;
}

asio::awaitable<ControlResult<IssueOutcome>> ControlPlane::answer_known(std::string key, std::string fingerprint,
                                                                      std::string actor, bool own_key) {
  std::optional<BatchResult> stored;
  bool in_progress = false;
  std::string claimed_for;
  if (ledger_) {
    auto loaded_joined = co_await async::spawn_blocking(load_job(ledger_, key), ledger_join());
    auto loaded = flat(std::move(loaded_joined));
    if (!loaded) co_return std::unexpected(daemon_error(loaded.error()));
    if (!*loaded) co_return IssueOutcome{true, key, {}};
    StoredBatch& batch = **loaded;
    claimed_for = std::move(batch.fingerprint);
    if (batch.status == kStatusAccepted) {
      stored = std::move(batch.record);
    } else if (batch.status == kStatusClaimed) {
      in_progress = true;
    } else {
      const auto kind = parse_error_kind(batch.status);
      stored = BatchFailure{kind.value_or(ControlErrorKind::internal), std::move(batch.detail),
                            std::move(batch.record.outcome.commands)};
    }
  } else {
    std::lock_guard lock(memory_mutex_);
    const auto it = memory_.find(key);
    if (it == memory_.end()) co_return IssueOutcome{true, key, {}};
    claimed_for = it->second.fingerprint;
    if (it->second.result) {
      stored = *it->second.result;
    } else {
      in_progress = true;
    }
  }
  // The key stands for the batch it was first claimed with; keys claimed before fingerprints were
  // kept have none and are answered as before.
  if (!claimed_for.empty() && claimed_for != fingerprint) co_return std::unexpected(key_reuse_error(key));
  // A batch whose outcome is not known was possibly written in part: never answer it as a
  // success, never write it again.
  if (in_progress) co_return std::unexpected(in_progress_error(key));
  if (auto* failure = std::get_if<BatchFailure>(&*stored)) {
    co_return std::unexpected(ControlError{failure->kind, failure->message, true, std::move(failure->commands)});
  }
  BatchRecord record = std::get<BatchRecord>(std::move(*stored));
  IssueOutcome outcome{true, key, std::move(record.outcome.commands)};
  co_await audit_issue(std::move(actor), std::move(record.reason), outcome, own_key);
  co_return outcome;
}

asio::awaitable<ControlResult<IssueOutcome>> ControlPlane::issue(IssueRequest request, std::string actor) {
  auto port_slot = write_port();
  if (!port_slot) co_return std::unexpected(port_slot.error());
  const std::shared_ptr<southbound::ControlWritePort> port = std::move(*port_slot);
  // Routed by the configuration committed before the batch was accepted: a device moved or deleted
  // by a change already answered is never written where it was.
  ConfigSettled settled;
  {
    std::lock_guard lock(port_mutex_);
    settled = settled_;
  }
  if (settled) {
    const bool in_force = co_await settled();
    if (!in_force) co_return std::unexpected(config_not_in_force());
  }
  // From here to its last write the batch sees the device plans in force now: a change committed
  // meanwhile reaches the batches after it, never the rest of this one.
  const std::shared_ptr<southbound::WriteBatch> batch = port->open_batch();
  const std::optional<std::string> key = request.idempotency_key;
  // Of the commands as received, before point metadata fills in their addresses.
  std::string fingerprint = key ? batch_fingerprint(request) : std::string();
  std::vector<ControlCommand>& commands = request.commands;

  for (ControlCommand& cmd : commands) {
    if (cmd.op != ControlOp::write_value && cmd.op != ControlOp::publish_mqtt) continue;
    const std::string point = cmd.point_id.value_or("");
    const auto meta = batch->point_write_meta(cmd.device_id, point);
    // Every configured point has its write metadata: without it the device or the point is unknown.
    if (!meta && !batch->has_device(cmd.device_id)) co_return std::unexpected(unknown_device(cmd.device_id));
    if (!meta) {
      co_return std::unexpected(ControlError::not_found(fmt::format("device {} has no point {}", cmd.device_id, point)));
    }
    if (meta->derived) {
      co_return std::unexpected(ControlError::bad_request(fmt::format(
          "point {} of device {} is a derived point, computed by its formula: it cannot be written; write the "
          "points it is computed from",
          point, cmd.device_id)));
    }
    cmd.address = meta->point_id;
    auto address = validate_write_address(cmd.device_id, *meta);
    if (!address) co_return std::unexpected(ControlError::bad_request(std::move(address.error())));
    EncodedValue encoded;
    if (cmd.op == ControlOp::write_value) {
      auto value = encode_point_value(*meta, cmd.value);
      if (!value) co_return std::unexpected(ControlError::bad_request(std::move(value.error())));
      encoded = std::move(*value);
    }
    // A broker's point is read as JSON text: a value written there is published as such, once its
    // data_type took it, as publish_mqtt publishes any JSON.
    const southbound::ProtocolWrites* row = southbound::protocol_writes(meta->protocol);
    if (cmd.op == ControlOp::publish_mqtt || (row != nullptr && row->publishes)) {
      const std::string text = json::dump(cmd.value);
      encoded = EncodedValue{std::vector<std::uint8_t>(text.begin(), text.end()), std::nullopt};
    }
    cmd.write_point = driver::WritePoint{std::move(*address), std::move(encoded.bytes), encoded.device_typed,
                                         encoded.declared, encoded.order, encoded.part};
  }
  for (const ControlCommand& cmd : commands) {
    if (!batch->has_device(cmd.device_id)) co_return std::unexpected(unknown_device(cmd.device_id));
  }

  const std::int64_t now = clock_->now_ns();
  const std::uint64_t submitted_at_ns = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  if (key) {
    bool fresh = false;
    if (ledger_) {
      co_await store_pending_outcomes();
      auto claimed_joined = co_await async::spawn_blocking(
          claim_job(ledger_, *key, actor, static_cast<std::int64_t>(submitted_at_ns), request.reason, fingerprint),
          ledger_join());
      auto claimed = flat(std::move(claimed_joined));
      if (!claimed) {
        // Refused before anything was written (the ledger's lock held past its wait, say): recorded all the same.
        ControlError refused = daemon_error(claimed.error());
        co_await audit_failure(actor, request.reason, key, commands.size(), refused, request.own_key);
        co_return std::unexpected(std::move(refused));
      }
      fresh = *claimed;
    } else {
      fresh = claim_in_memory(*key, fingerprint, actor, submitted_at_ns, request.reason).value_or(Claim::known) ==
              Claim::fresh;
    }
    if (!fresh) {
      auto known = co_await answer_known(*key, std::move(fingerprint), std::move(actor), request.own_key);
      co_return known;
    }
  }

  // Every command is checked before the first is sent: what the configuration, the protocols' write
  // table and the drivers refuse, and what only the devices can tell (the type a controller keeps a
  // value in, whether a device keeps a connection made for the batch), asked of every device before
  // anything is written. A refusal of any of them refuses the whole batch, and only a device's own
  // answer to a write can stop it part way.
  std::vector<std::optional<ControlError>> refusals(commands.size());
  std::optional<std::size_t> first_refused;
  std::vector<southbound::BatchCommand> checked;
  checked.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size() && !first_refused; ++i) {
    const ControlCommand& cmd = commands[i];
    if (!cmd.write_point) {
      refusals[i] = ControlError::internal(
          fmt::format("control command {} was not materialized before dispatch", op_name(cmd.op)));
      first_refused = i;
      break;
    }
    checked.push_back(southbound::BatchCommand{cmd.device_id, cmd.point_id, cmd.address, write_op(cmd.op),
                                               *cmd.write_point});
  }
  // The devices are written by a task of their own: a stop that ends the batch records it on what
  // is known at once, even while a device holds a write and does not heed the abort.
  auto progress = std::make_shared<BatchProgress>();
  auto written_commands = std::make_shared<const std::vector<ControlCommand>>(commands);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  async::TaskHandle writer = async::spawn(executor,
                                          write_checked_batch(port, batch, written_commands, std::move(checked),
                                                              std::move(refusals), first_refused, progress),
                                          async::OnDrop::abort);
  bool stopped = false;
  try {
    (void)co_await writer.join();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    stopped = true;
  }
  std::vector<CommandOutcome> outcomes;
  std::optional<ControlError> failure;
  // Where a stop of the daemon cut the batch short: the command then being written, whose outcome
  // is unknown, or before its first command was sent.
  std::optional<std::size_t> writing;
  {
    std::lock_guard lock(progress->mutex);
    progress->ended = true;
    if (progress->thrown) std::rethrow_exception(progress->thrown);
    stopped = stopped || progress->stopped;
    outcomes = progress->outcomes;
    failure = progress->failure;
    first_refused = progress->first_refused;
    writing = progress->writing;
  }
  if (stopped) {
    // The daemon's stop aborted the batch: it is recorded as far as it is known, never left claimed
    // (a stop during the goodbye after its last write leaves it whole).
    writer.abort();
    if (writing) {
      failure = ControlError::unconfirmed(
          "the daemon stopped while the command was being written; its outcome is unknown");
    } else if (!failure && outcomes.size() < commands.size()) {
      first_refused = 0;
      outcomes.clear();
      for (const ControlCommand& cmd : commands) {
        outcomes.push_back(command_outcome(cmd, CommandState::not_sent,
                                           "not sent: the daemon stopped before the batch was written"));
      }
      failure = ControlError::delivery_failed("the daemon stopped before the batch was written; nothing was sent");
    }
  }

  if (failure && !first_refused) {
    const std::size_t delivered = outcomes.size();
    // Every command's outcome, so that a batch stopped part way says what it wrote: the one that
    // failed (possibly carried out when unconfirmed), and those never sent after it.
    const CommandState failed_state =
        failure->kind == ControlErrorKind::unconfirmed ? CommandState::unconfirmed : CommandState::refused;
    outcomes.push_back(command_outcome(commands[delivered], failed_state, failure->message));
    for (std::size_t i = delivered + 1; i < commands.size(); ++i) {
      outcomes.push_back(command_outcome(commands[i], CommandState::not_sent,
                                         fmt::format("not sent: the batch stopped at command {}", delivered + 1)));
    }
    failure->message = batch_failure_text(std::move(failure->message), commands, delivered);
  }
  // The records are made whatever comes meanwhile: an abort of the caller (the daemon's stop) does
  // not cut them short, before or while they are written. Nor is it cleared: the caller's next
  // await ends it, so a task issuing batches in turn (a schedule pass, an inbound message after
  // another) sends nothing more once the stop aborted it.
  co_await asio::this_coro::throw_if_cancelled(false);
  ControlResult<IssueOutcome> recorded = co_await asio::co_spawn(
      executor,
      record_issue(std::move(actor), request.reason, key, request.own_key, commands.size(), submitted_at_ns,
                   std::move(failure), std::move(outcomes)),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_await asio::this_coro::throw_if_cancelled(true);
  co_return recorded;
}

asio::awaitable<ControlResult<IssueOutcome>> ControlPlane::record_issue(
    std::string actor, std::optional<std::string> reason, std::optional<std::string> key, bool own_key,
    std::size_t count, std::uint64_t submitted_at_ns, std::optional<ControlError> failure,
    std::vector<CommandOutcome> outcomes) {
  if (failure) {
    failure->commands = outcomes;
    if (key) {
      // Named first: g++ 12 mis-destroys a braced aggregate passed straight to a coroutine.
      BatchResult failed = BatchFailure{failure->kind, failure->message, std::move(outcomes)};
      co_await record_outcome(*key, std::move(failed));
    }
    co_await audit_failure(std::move(actor), std::move(reason), key, count, *failure, own_key);
    co_return std::unexpected(std::move(*failure));
  }
  IssueOutcome outcome{false, key, std::move(outcomes)};
  if (key) {
    BatchResult accepted = BatchRecord{actor, trimmed_reason(reason), submitted_at_ns, outcome};
    co_await record_outcome(*key, std::move(accepted));
  }
  co_await audit_issue(std::move(actor), std::move(reason), outcome, own_key);
  co_return outcome;
}

asio::awaitable<void> ControlPlane::record_outcome(std::string key, BatchResult result) {
  if (ledger_) {
    std::string status;
    std::string detail;
    std::vector<CommandOutcome> commands;
    if (auto* record = std::get_if<BatchRecord>(&result)) {
      status = kStatusAccepted;
      detail = kDetailIssued;
      commands = std::move(record->outcome.commands);
    } else {
      auto& failed = std::get<BatchFailure>(result);
      status = wire_name(failed.kind);
      detail = std::move(failed.message);
      commands = std::move(failed.commands);
    }
    auto finished_joined =
        co_await async::spawn_blocking(finish_job(ledger_, key, status, detail, commands), ledger_join());
    auto finished = flat(std::move(finished_joined));
    if (!finished) {
      BRENVO_LOG_WARN(kTarget).field("error", finished.error()).msg("control ledger persist failed");
      std::lock_guard lock(pending_mutex_);
      pending_.push_back(PendingOutcome{std::move(key), std::move(status), std::move(detail), std::move(commands)});
    }
    co_return;
  }
  std::lock_guard lock(memory_mutex_);
  const auto it = memory_.find(key);
  if (it == memory_.end()) {
    BRENVO_LOG_DEBUG(kTarget).field("key", key).msg("control memory entry absent at persist");
    co_return;
  }
  it->second.result = std::move(result);
}

asio::awaitable<void> ControlPlane::store_pending_outcomes() {
  std::vector<PendingOutcome> pending;
  {
    std::lock_guard lock(pending_mutex_);
    pending.swap(pending_);
  }
  std::size_t stored = 0;
  for (; stored < pending.size(); ++stored) {
    PendingOutcome& p = pending[stored];
    auto finished_joined =
        co_await async::spawn_blocking(finish_job(ledger_, p.key, p.status, p.detail, p.commands), ledger_join());
    auto finished = flat(std::move(finished_joined));
    // Still failing: the rest waits too, rather than each paying the busy timeout again.
    if (!finished) break;
    BRENVO_LOG_INFO(kTarget).field("key", p.key).msg("control ledger persist retried: outcome stored");
  }
  if (stored == pending.size()) co_return;
  std::lock_guard lock(pending_mutex_);
  pending_.insert(pending_.begin(), std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(stored)),
                  std::make_move_iterator(pending.end()));
}

asio::awaitable<void> ControlPlane::audit_issue(std::string actor, std::optional<std::string> reason,
                                                IssueOutcome outcome, bool own_key) {
  std::shared_ptr<audit::AuditLog> log = audit_ ? audit_() : nullptr;
  if (!log) co_return;
  std::string detail = issue_detail(outcome.commands.size(), outcome.idempotency_key, reason, own_key);
  auto appended_joined = co_await async::spawn_blocking(
      append_job(std::move(log), std::move(actor), outcome.duplicate ? "replayed" : "issued", std::move(detail)),
      async::JoinFailure::task(ErrorKind::StorageError, "control audit"));
  auto appended = flat(std::move(appended_joined));
  if (!appended) BRENVO_LOG_WARN(kTarget).field("error", appended.error()).msg("control audit record failed");
}

asio::awaitable<void> ControlPlane::audit_failure(std::string actor, std::optional<std::string> reason,
                                                  std::optional<std::string> key, std::size_t count,
                                                  ControlError error, bool own_key) {
  std::shared_ptr<audit::AuditLog> log = audit_ ? audit_() : nullptr;
  if (!log) co_return;
  // The batch's commands are counted as an issued batch's are; the error says what became of them
  // (a batch of several names the command that failed and what was carried out before it).
  std::string detail = fmt::format("{}; error={}", issue_detail(count, key, reason, own_key), error.to_string());
  const std::string_view outcome = error.kind == ControlErrorKind::unconfirmed ? "unconfirmed" : "failed";
  auto appended_joined = co_await async::spawn_blocking(
      append_job(std::move(log), std::move(actor), std::string(outcome), std::move(detail)),
      async::JoinFailure::task(ErrorKind::StorageError, "control audit"));
  auto appended = flat(std::move(appended_joined));
  if (!appended) BRENVO_LOG_WARN(kTarget).field("error", appended.error()).msg("control audit record failed");
}

asio::awaitable<std::vector<ControlHistoryEntry>> ControlPlane::history(std::size_t limit) {
  limit = std::clamp<std::size_t>(limit, 1, kHistoryMax);
  if (ledger_) {
    co_await store_pending_outcomes();
    auto read_joined =
        co_await async::spawn_blocking(history_job(ledger_, static_cast<std::uint32_t>(limit)), ledger_join());
    auto read = flat(std::move(read_joined));
    if (!read) {
      BRENVO_LOG_WARN(kTarget).field("error", read.error()).msg("control ledger history read failed");
      co_return std::vector<ControlHistoryEntry>{};
    }
    co_return std::move(*read);
  }
  std::vector<std::pair<std::uint64_t, ControlHistoryEntry>> entries;
  {
    std::lock_guard lock(memory_mutex_);
    for (const auto& [key, batch] : memory_) {
      ControlHistoryEntry e;
      e.idempotency_key = key;
      e.actor = batch.actor;
      e.submitted_at_ns = std::to_string(batch.submitted_at_ns);
      e.reason = batch.reason;
      if (!batch.result) {
        e.result = IssueOutcome{false, key, {}};  // still being written
        e.status = kStatusClaimed;
      } else if (const auto* record = std::get_if<BatchRecord>(&*batch.result)) {
        e.result = record->outcome;
      } else if (const auto& failed = std::get<BatchFailure>(*batch.result); wrote_any(failed)) {
        e.result = IssueOutcome{false, key, failed.commands};
        e.status = wire_name(failed.kind);
      } else {
        continue;
      }
      entries.emplace_back(batch.submitted_at_ns, std::move(e));
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ControlHistoryEntry> out;
  for (auto& [at, e] : entries) {
    if (out.size() == limit) break;
    out.push_back(std::move(e));
  }
  co_return out;
}

}  // namespace brenvo::ctrl
