// OPC UA device driver: session set-up with its time-outs, the call layer with one reconnect and
// retry of a read, and reads and writes of scalar node values as big-endian bytes.
#include "daemon/driver/opcua/driver.hpp"

#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "daemon/common/async/timeout.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/driver/opcua/address.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::driver::opcua {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kScheme = "opc.tcp://";
constexpr const char* kTarget = "daemon::driver::opcua";

std::unexpected<DaemonError> network(std::string message) {
  return std::unexpected(DaemonError::network(std::move(message)));
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ", ";
    out += '"';
    for (const char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::uint32_t ns_of(const PointAddress& a) { return a.area ? static_cast<std::uint32_t>(*a.area) : 0; }

// One request on a session; a failed client operation answers its text.
asio::awaitable<Outcome<OpcUaOutcome>> run_services(std::shared_ptr<Session> session,
                                                    OpcUaRequest request) {
  if (auto* read = std::get_if<ReadRequest>(&request)) {
    Outcome<std::vector<DataValue>> values = co_await session->read(std::move(read->items));
    if (!values) co_return std::unexpected(values.error());
    co_return OpcUaOutcome(std::move(*values));
  }
  auto& write = std::get<WriteRequest>(request);
  Outcome<std::vector<std::uint32_t>> codes = co_await session->write(std::move(write.items));
  if (!codes) co_return std::unexpected(codes.error());
  co_return OpcUaOutcome(std::move(*codes));
}

asio::awaitable<void> run_event_loop(std::shared_ptr<Session> session) { co_await session->run(); }

// A released session is closed on a task of its own: a destructor cannot wait.
asio::awaitable<void> close_released(std::shared_ptr<Session> session, async::TaskHandle loop,
                                     std::chrono::milliseconds limit) {
  auto closed = co_await async::with_timeout(session->close(), limit);
  (void)closed;
  loop.abort();
}

// A set-up given up by its caller (poll limit, abort) after the loop started: the server may
// already hold the session, and dropping the loop would leave it there until its session timeout,
// so that a slow server fills its session limit with sessions nobody uses. Let the set-up finish
// and close the session, all within the request limit.
asio::awaitable<void> close_abandoned(std::shared_ptr<Session> session, async::TaskHandle loop,
                                      std::chrono::milliseconds limit) {
  auto up = co_await async::with_timeout(session->wait_connected(), limit);
  if (up && *up) {
    auto closed = co_await async::with_timeout(session->close(), limit);
    (void)closed;
  }
  loop.abort();
}

// Owns a starting session until the set-up hands it over; on any other exit, including an abort
// that unwinds the set-up, the session is closed on a task of its own.
class PendingSession {
public:
  PendingSession(std::shared_ptr<Session> session, async::TaskHandle loop, asio::any_io_executor executor,
                 std::chrono::milliseconds limit, std::shared_ptr<SessionClosings> closings)
      : session_(std::move(session)),
        loop_(std::move(loop)),
        executor_(std::move(executor)),
        limit_(limit),
        closings_(std::move(closings)) {}
  PendingSession(const PendingSession&) = delete;
  PendingSession& operator=(const PendingSession&) = delete;
  ~PendingSession() {
    if (!session_) return;
    spawn_close(closings_, executor_, close_abandoned(std::move(session_), std::move(loop_), limit_));
  }
  // The session ended before it was active: nothing to close.
  void drop() {
    loop_.abort();
    session_.reset();
  }
  std::pair<std::shared_ptr<Session>, async::TaskHandle> take() {
    return {std::move(session_), std::move(loop_)};
  }

private:
  std::shared_ptr<Session> session_;
  async::TaskHandle loop_;
  asio::any_io_executor executor_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<SessionClosings> closings_;
};

}  // namespace

void backoff_step(ReconnectBackoff& backoff) {
  using Rep = std::chrono::milliseconds::rep;
  const Rep current = backoff.current.count();
  const Rep factor = static_cast<Rep>(backoff.factor);
  if (factor != 0 && current > std::numeric_limits<Rep>::max() / factor) {
    backoff.current = backoff.maximum;
    return;
  }
  backoff.current = std::min(std::chrono::milliseconds(current * factor), backoff.maximum);
}

Answer status_answer(std::uint32_t status) {
  // Uncertain: "partially successful"; a write so answered may have been carried out. A read
  // takes the value with its quality before it asks this table.
  if ((status & 0xC0000000) == 0x40000000) return {Fault::point, WriteOutcome::unknown};
  switch (status & 0xFFFF0000) {
    case 0x800A0000:  // BadTimeout: not done in time; a write may still have been carried out
    case 0x80850000:  // BadRequestTimeout: the server did not finish the request in time
      return {Fault::device, WriteOutcome::unknown};
    case 0x808B0000:  // BadDeviceFailure: the device behind the node failed while it was written
      return {Fault::point, WriteOutcome::unknown};
    case 0x80030000:  // BadOutOfMemory
    case 0x80040000:  // BadResourceUnavailable
    case 0x800C0000:  // BadShutdown
    case 0x800D0000:  // BadServerNotConnected
    case 0x800E0000:  // BadServerHalted
    case 0x80100000:  // BadTooManyOperations
      return {Fault::device};
    default:  // BadNodeIdUnknown, BadNotReadable, BadUserAccessDenied, BadNoCommunication, ...
      return {Fault::point};
  }
}

Fault status_fault(std::uint32_t status) { return status_answer(status).fault; }

DaemonError service_failure(const Failure& failure, bool write) {
  DaemonError error = DaemonError::network(failure.text());
  // The server's own answer to a whole write reads as its answer for one node would.
  const bool unknown = write && failure.answered && status_answer(failure.status).write == WriteOutcome::unknown;
  return failure.sent || unknown ? DaemonError::unanswered(std::move(error)) : error;
}

// Marks the driver's own refusals of a node apart from the server's status codes.
constexpr std::uint32_t kNoValue = 1;
constexpr std::uint32_t kUnmappedType = 0x100;

OpcUaDriver::OpcUaDriver(OpcUaDriverConfig config, ReconnectBackoff backoff)
    : config_(std::move(config)), backoff_(backoff) {}

OpcUaDriver::~OpcUaDriver() { release_session(); }

void OpcUaDriver::release_session() {
  if (!session_) return;
  std::shared_ptr<Session> session = std::move(session_);
  session_.reset();
  session_id_ = 0;
  async::TaskHandle loop = std::move(task_);
  task_ = {};
  spawn_close(config_.closings, executor_,
              close_released(std::move(session), std::move(loop), config_.request_timeout));
}

asio::awaitable<Result<void>> OpcUaDriver::connect_session() {
  const std::string_view url = text::trim(config_.endpoint);
  // What errors and logs quote: a query (or user information) of the endpoint may hold a secret.
  const std::string shown = config::shown_endpoint("opcua", url);
  const auto masked = [&](const std::string& error) { return config::mask_endpoint_in(error, "opcua", url); };
  if (!url.starts_with(kScheme) || url.size() == kScheme.size()) {
    co_return protocol(fmt::format("invalid opc ua endpoint url {} (expected opc.tcp://host:port)", shown));
  }
  const std::string_view policy = text::trim(config_.security_policy);
  if (!text::eq_ignore_ascii_case(policy, "none")) {
    co_return protocol(fmt::format("opc ua security policy {} not supported yet (only \"None\")", policy));
  }
  Identity identity;
  if (config_.username.has_value() != config_.password.has_value()) {
    co_return protocol("opc ua username and password must both be set");
  }
  if (config_.username) {
    identity.user = config_.username;
    identity.password = *config_.password;
  }
  ClientConfig client;
  client.pki_dir = config_.pki_dir;
  const std::vector<std::string> rejected = check_config(client);
  if (!rejected.empty()) {
    co_return protocol(fmt::format("opc ua client config invalid: {}", quoted_list(rejected)));
  }
  const std::string trimmed(url);
  EndpointChoice choice;
  choice.url = trimmed;
  choice.policy = std::string(policy);
  choice.addresses = config_.addresses;
  auto connected = co_await async::with_timeout(Session::connect(client, choice, identity),
                                                config_.request_timeout);
  if (!connected) co_return network(fmt::format("opc ua connect {} timed out (get endpoints)", shown));
  if (!*connected) co_return network(fmt::format("opc ua connect {}: {}", shown, masked(connected->error().text())));
  std::shared_ptr<Session> session = std::move(**connected);

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  PendingSession pending(session, async::spawn(executor, run_event_loop(session), async::OnDrop::abort),
                         executor, config_.request_timeout, config_.closings);
  auto up = co_await async::with_timeout(session->wait_connected(), config_.request_timeout);
  if (!up) co_return network(fmt::format("opc ua session connect {} timed out", shown));
  if (!*up) {
    pending.drop();
    // The message names no cause; the operator finds it here (a refused login, a full server).
    const std::optional<Failure> why = session->end_reason();
    BRENVO_LOG_WARN(kTarget)
        .field("endpoint", shown)
        .field("error", why ? masked(why->text()) : std::string("event loop ended"))
        .msg("opcua: session set-up failed");
    co_return network(fmt::format("opc ua session failed to connect {} (event loop ended)", shown));
  }
  release_session();
  executor_ = executor;
  std::tie(session_, task_) = pending.take();
  session_id_ = new_connection_id();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> OpcUaDriver::connect() {
  Result<void> done = co_await connect_session();
  if (!done) {
    backoff_step(backoff_);
    co_return std::unexpected(std::move(done.error()));
  }
  backoff_.current = backoff_.initial;
  co_return Result<void>{};
}

asio::awaitable<std::optional<Outcome<OpcUaOutcome>>> OpcUaDriver::services_within(
    const OpcUaRequest& request, std::chrono::milliseconds limit) {
  auto outcome = co_await async::with_timeout(run_services(session_, request), limit);
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

asio::awaitable<Result<OpcUaOutcome>> OpcUaDriver::call(OpcUaRequest request) {
  if (!session_) {
    Result<void> connected = co_await connect();
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    if (!session_) co_return protocol("opc ua driver not connected");
  }
  std::optional<Outcome<OpcUaOutcome>> first = co_await services_within(request, config_.request_timeout);
  if (first && *first) co_return std::move(**first);
  // A write is never sent on a second session: one whose answer never came may have been carried
  // out, and sending it again could do it twice.
  if (!config_.retry_on_fresh_session || std::holds_alternative<WriteRequest>(request)) {
    // A request still waiting at the time-out was queued to the server.
    if (!first) {
      co_return std::unexpected(DaemonError::unanswered(DaemonError::network(
          fmt::format("opc ua request timed out after {} ms", config_.request_timeout.count()))));
    }
    co_return std::unexpected(service_failure(first->error(), std::holds_alternative<WriteRequest>(request)));
  }
  // The first failure is never reported: only the retry's result is.
  Result<OpcUaOutcome> retried = co_await reconnect_and_retry(std::move(request));
  co_return retried;
}

asio::awaitable<Result<OpcUaOutcome>> OpcUaDriver::reconnect_and_retry(OpcUaRequest request) {
  // A request that timed out on a slow but live server leaves its session open there: close it on a
  // task of its own, or repeated time-outs fill the server's session limit. The retry does not wait.
  release_session();
  const std::chrono::milliseconds pause = backoff_.current;
  backoff_step(backoff_);
  co_await async::sleep_for(pause);
  Result<void> connected = co_await connect_session();
  if (!connected) {
    backoff_step(backoff_);
    co_return std::unexpected(std::move(connected.error()));
  }
  if (!session_) {
    backoff_step(backoff_);
    co_return network("opc ua reconnect produced no session");
  }
  std::optional<Outcome<OpcUaOutcome>> retried = co_await services_within(request, config_.request_timeout);
  if (!retried) {
    backoff_step(backoff_);
    co_return protocol("opc ua request timeout after reconnect");
  }
  if (!*retried) {
    backoff_step(backoff_);
    co_return network(retried->error().text());
  }
  co_return std::move(**retried);
}

asio::awaitable<Result<void>> OpcUaDriver::disconnect() {
  if (!session_) co_return Result<void>{};
  std::shared_ptr<Session> session = std::move(session_);
  session_.reset();
  session_id_ = 0;
  async::TaskHandle loop = std::move(task_);
  task_ = {};
  auto closed = co_await async::with_timeout(session->close(), config_.request_timeout);
  (void)closed;
  loop.abort();
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<ReadResult>>> OpcUaDriver::read(std::vector<ReadPoint> points) {
  if (points.empty()) co_return std::vector<ReadResult>{};
  ReadRequest request;
  request.items.reserve(points.size());
  for (const ReadPoint& point : points) {
    Result<NodeId> node = node_id_of_point(point);
    if (!node) co_return std::unexpected(std::move(node.error()));
    ReadItem& item = request.items.emplace_back();
    item.node = std::move(*node);
  }
  Result<OpcUaOutcome> outcome = co_await call(std::move(request));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  auto* values = std::get_if<std::vector<DataValue>>(&*outcome);
  if (values == nullptr) co_return protocol("opc ua read got unexpected outcome");
  if (values->size() != points.size()) {
    co_return protocol(
        fmt::format("opc ua read returned {} values for {} points", values->size(), points.size()));
  }
  // Each node's own status and value are that point's: a node the server does not have or cannot
  // give is that point's refusal, an Uncertain value is read with its quality.
  std::vector<ReadResult> results;
  results.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const PointAddress& a = points[i].address;
    const DataValue& dv = (*values)[i];
    ReadResult& result = results.emplace_back();
    result.address = a;
    if (dv.status && !is_good(*dv.status) && !is_uncertain(*dv.status)) {
      std::string failed = fmt::format("opc ua read node ns={};i={} failed: {}", ns_of(a), a.start, status_text(*dv.status));
      if (status_fault(*dv.status) == Fault::device) {
        co_return std::unexpected(answered(Fault::device, DaemonError::protocol(std::move(failed))));
      }
      result.refusal = std::move(failed);
      result.refusal_code = *dv.status & 0xFFFF0000;
      continue;
    }
    if (!dv.value) {
      result.refusal = fmt::format("opc ua read node ns={};i={} returned no value", ns_of(a), a.start);
      result.refusal_code = kNoValue;
      continue;
    }
    std::optional<Bytes> bytes = value_bytes(*dv.value);
    if (!bytes) {
      result.refusal = fmt::format("opc ua node ns={};i={} value type {} not supported for byte mapping", ns_of(a),
                                   a.start, variant_text(*dv.value));
      result.refusal_code = kUnmappedType | static_cast<std::uint32_t>(dv.value->type);
      continue;
    }
    result.data = std::move(*bytes);
    result.type = value_type(dv.value->type);
    result.uncertain = dv.status && is_uncertain(*dv.status);
  }
  co_return results;
}

namespace {

// The write of `point` at `node`, whose current value is of the type and shape `current` tells: the
// point's value converted into that type; ConfigError for a node or a value no write may take.
Result<WriteItem> node_write_item(const WritePoint& point, NodeId node, const Variant& current) {
  const std::uint32_t ns = ns_of(point.address);
  const std::uint32_t id = point.address.start;
  // Refusals from here on are the request's: the write is not sent.
  if (current.empty()) {
    return std::unexpected(DaemonError::config(
        fmt::format("opc ua write: node ns={};i={} value {} is not a scalar", ns, id, variant_text(current))));
  }
  // A scalar written to an array node is refused by the server or replaces the whole array.
  if (current.is_array) {
    return std::unexpected(DaemonError::config(
        fmt::format("opc ua write: node ns={};i={} holds an array; array writes are not supported", ns, id)));
  }
  Bytes value = point.value;
  if (point.device_typed) {
    // The node's own type decides, by value.
    std::expected<Bytes, std::string> typed =
        std::unexpected(fmt::format("its type {} is no number", builtin_type_name(current.type)));
    if (const std::optional<codec::DataType> type = value_type(current.type)) {
      typed = device_value_bytes(point, *type);
    }
    if (!typed) {
      return std::unexpected(DaemonError::config(
          fmt::format("opc ua write: node ns={};i={} refused: {}; the write was not sent", ns, id, typed.error())));
    }
    value = std::move(*typed);
  }
  std::optional<Variant> scalar = scalar_from_bytes(current.type, value);
  if (!scalar) {
    return std::unexpected(DaemonError::config(
        fmt::format("opc ua write: {} bytes do not match node type {} of ns={};i={}; the write was not sent",
                    value.size(), builtin_type_name(current.type), ns, id)));
  }
  WriteItem item;
  item.node = std::move(node);
  item.value.value = std::move(*scalar);
  item.value.status = 0U;
  return item;
}

}  // namespace

// A node's current value as a batch's check read it: its type and whether it is an array (an
// empty Variant for a node without a value), without its elements.
struct OpcUaDriver::KeptTypes final : WriteTypes {
  std::map<std::pair<std::uint32_t, std::uint32_t>, Variant> nodes;  // by namespace and identifier
};

asio::awaitable<Result<WriteItem>> OpcUaDriver::prepare_write(const WritePoint& point, WriteTypesBox* types) {
  const PointAddress& a = point.address;
  Result<NodeId> node = node_id_of_point(ReadPoint{a, 1});
  if (!node) co_return std::unexpected(std::move(node.error()));
  const std::uint32_t ns = ns_of(a);
  const std::pair<std::uint32_t, std::uint32_t> key{ns, a.start};
  std::optional<Variant> shape;
  if (const KeptTypes* kept = types != nullptr ? write_types_on<KeptTypes>(*types, session_id_) : nullptr) {
    if (const auto found = kept->nodes.find(key); found != kept->nodes.end()) shape = found->second;
  }
  if (!shape) {
    auto read = co_await node_shape(*node, ns, a.start);
    if (!read) co_return std::unexpected(std::move(read.error()));
    shape = std::move(*read);
    // Kept for the session that answered: the read connects one where none was held.
    if (types != nullptr) kept_write_types<KeptTypes>(*types, session_id_).nodes.insert_or_assign(key, *shape);
  }
  co_return node_write_item(point, std::move(*node), *shape);
}

asio::awaitable<Result<Variant>> OpcUaDriver::node_shape(const NodeId& node, std::uint32_t ns, std::uint32_t id) {
  ReadRequest probe;
  probe.items.emplace_back().node = node;
  Result<OpcUaOutcome> current = co_await call(std::move(probe));
  if (!current) {
    co_return protocol(fmt::format("opc ua write: cannot determine type of ns={};i={}: {}", ns, id,
                                   current.error().to_string()));
  }
  auto* values = std::get_if<std::vector<DataValue>>(&*current);
  if (values == nullptr) co_return protocol("opc ua write: unexpected read outcome");
  if (values->empty()) {
    co_return protocol(fmt::format("opc ua write: no current value for ns={};i={}", ns, id));
  }
  const DataValue& dv = values->front();
  // The node's own status, as reads take it: a node the server does not have refuses this write
  // and leaves the session serving.
  if (dv.status && !is_good(*dv.status)) {
    co_return std::unexpected(answered(
        status_fault(*dv.status),
        DaemonError::protocol(fmt::format("opc ua write: read current value of ns={};i={} failed: {}", ns, id,
                                          status_text(*dv.status)))));
  }
  if (!dv.value) {
    co_return protocol(fmt::format("opc ua write: node ns={};i={} has no current value to infer type", ns, id));
  }
  // Its type and shape: what a write takes from it.
  co_return Variant{dv.value->type, dv.value->is_array, {}, {}};
}

asio::awaitable<Result<void>> OpcUaDriver::precheck_write(const WritePoint& point) {
  co_return co_await precheck_point(point, nullptr);
}

asio::awaitable<Result<void>> OpcUaDriver::precheck_in_batch(const WritePoint& point, WriteTypesBox& types) {
  co_return co_await precheck_point(point, &types);
}

asio::awaitable<Result<void>> OpcUaDriver::precheck_point(const WritePoint& point, WriteTypesBox* types) {
  auto prepared = co_await prepare_write(point, types);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> OpcUaDriver::write(std::vector<WritePoint> points) {
  co_return co_await write_points(std::move(points), nullptr);
}

asio::awaitable<Result<void>> OpcUaDriver::write_in_batch(std::vector<WritePoint> points, WriteTypesBox& types) {
  co_return co_await write_points(std::move(points), &types);
}

asio::awaitable<Result<void>> OpcUaDriver::write_points(std::vector<WritePoint> points, WriteTypesBox* types) {
  if (points.empty()) co_return Result<void>{};
  WriteRequest request;
  request.items.reserve(points.size());
  for (const WritePoint& point : points) {
    auto prepared = co_await prepare_write(point, types);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    const std::int64_t now = now_ticks();
    WriteItem& item = request.items.emplace_back(std::move(*prepared));
    item.value.source_timestamp = now;
    item.value.server_timestamp = now;
    item.value.source_picoseconds = 0;
    item.value.server_picoseconds = 0;
  }
  Result<OpcUaOutcome> outcome = co_await call(std::move(request));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  auto* codes = std::get_if<std::vector<std::uint32_t>>(&*outcome);
  if (codes == nullptr) co_return protocol("opc ua write got unexpected outcome");
  for (std::size_t i = 0; i < codes->size(); ++i) {
    if (!is_good((*codes)[i])) {
      co_return std::unexpected(write_answered(
          status_answer((*codes)[i]),
          DaemonError::protocol(fmt::format("opc ua write node {} failed: {}", i, status_text((*codes)[i])))));
    }
  }
  co_return Result<void>{};
}

Result<DriverBox> create_driver(const southbound::DriverRequest& request) {
  OpcUaDriverConfig config;
  config.endpoint = request.endpoint;
  config.request_timeout = request.timeout;
  config.closings = request.closings;
  return std::make_unique<OpcUaDriver>(std::move(config), request.backoff);
}

southbound::DriverBinding driver_binding() {
  return {.create = create_driver,
          .read_address = [](std::string_view id) { return parse_node_address(id); },
          .write_address = [](std::string_view address) { return parse_node_address(address).has_value(); },
          .check_read = [](const ReadPoint& p, const codec::DecodeSpec& spec) -> Result<void> {
            if (Result<NodeId> node = node_id_of_point(p); !node) return std::unexpected(std::move(node.error()));
            // A sample carries a number: a String node's text would reach nobody.
            if (spec.data_type == codec::DataType::Text && !spec.device_typed) {
              return protocol(fmt::format("opc ua: node ns={};i={} cannot be read as data_type text: node values "
                                          "are read as numbers; give a number type, or none",
                                          ns_of(p.address), p.address.start));
            }
            return {};
          },
          .check_write = [](const WritePoint& p) -> Result<void> {
            if (Result<NodeId> node = node_id_of_point(ReadPoint{p.address, 1}); !node) {
              return std::unexpected(std::move(node.error()));
            }
            return {};
          }};
}

}  // namespace brenvo::driver::opcua
