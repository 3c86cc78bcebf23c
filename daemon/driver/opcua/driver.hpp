// OPC UA device driver: one client session per device, each request under a time-out and a read
// retried once on a fresh session after a back-off pause, and the byte mapping of scalar node values.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/task.hpp"
#include "daemon/common/error.hpp"
#include "daemon/driver/closings.hpp"
#include "daemon/driver/driver.hpp"
#include "daemon/driver/opcua/client.hpp"
#include "daemon/southbound/connections.hpp"

namespace brenvo::driver::opcua {

using southbound::ReconnectBackoff;

struct OpcUaDriverConfig {
  std::string endpoint = "opc.tcp://127.0.0.1:4840";
  std::string security_policy = "None";
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::filesystem::path> pki_dir;
  std::chrono::milliseconds request_timeout{5000};
  // Off: a failed read is reported as it is, without a second session (the device probe); a write
  // never gets one.
  bool retry_on_fresh_session = true;
  // Where the endpoint's host is reached instead of looking it up (EndpointChoice::addresses).
  std::vector<boost::asio::ip::address> addresses;
  // Where the sessions closed on tasks of their own are counted, so that a stop can wait for them;
  // none: nobody waits.
  std::shared_ptr<SessionClosings> closings;
};

struct ReadRequest {
  std::vector<ReadItem> items;
};
struct WriteRequest {
  std::vector<WriteItem> items;
};
using OpcUaRequest = std::variant<ReadRequest, WriteRequest>;
// Read: the data values; Write: the status codes.
using OpcUaOutcome = std::variant<std::vector<DataValue>, std::vector<std::uint32_t>>;

// current := min(current × factor, maximum); a product that overflows counts as the maximum.
void backoff_step(ReconnectBackoff& backoff);

// What a node's Bad status in a read or write answer speaks for: the node (unknown, not readable,
// no access, its own source failing) or the server (out of memory or resources, too many
// operations, halted); and what it says of a write: a time-out (BadTimeout, BadRequestTimeout), a
// failure of the device behind the node (BadDeviceFailure) and an Uncertain status cannot tell
// (unknown), the others refuse it.
Answer status_answer(std::uint32_t status);
Fault status_fault(std::uint32_t status);

// A failed service call as the driver reports it: unanswered when the request went out and no
// usable answer came, or, for a write, when the server's own answer to the whole call is one that
// cannot tell (status_answer).
DaemonError service_failure(const Failure& failure, bool write);

// Connects by itself on first use. Releasing a driver that holds a session closes that session
// (CloseSession and CLO, bounded by the request time-out, on a task of its own) and stops its event
// loop, so drivers dropped after failed polls never pile sessions up on the server; a session given
// up for a retry is closed the same way.
class OpcUaDriver final : public DeviceDriver {
public:
  OpcUaDriver(OpcUaDriverConfig config, ReconnectBackoff backoff);
  ~OpcUaDriver() override;
  OpcUaDriver(const OpcUaDriver&) = delete;
  OpcUaDriver& operator=(const OpcUaDriver&) = delete;

  boost::asio::awaitable<Result<void>> connect() override;
  boost::asio::awaitable<Result<std::vector<ReadResult>>> read(std::vector<ReadPoint> points) override;
  boost::asio::awaitable<Result<void>> write(std::vector<WritePoint> points) override;
  // The node's type, read from the server, and the value converted into it, as write() makes
  // them: nothing is written.
  boost::asio::awaitable<Result<void>> precheck_write(const WritePoint& point) override;
  // The same, keeping each node's type in `types`: a batch reads it once, on the session its writes
  // go on, and write_in_batch writes in it without reading the node again.
  boost::asio::awaitable<Result<void>> precheck_in_batch(const WritePoint& point, WriteTypesBox& types) override;
  boost::asio::awaitable<Result<void>> write_in_batch(std::vector<WritePoint> points, WriteTypesBox& types) override;
  boost::asio::awaitable<Result<void>> disconnect() override;
  // The session's event loop ended with its connection.
  bool connection_ended() override { return session_ && task_.is_finished(); }

  // The request layer under read and write: one try, then for a read one reconnect and retry.
  boost::asio::awaitable<Result<OpcUaOutcome>> call(OpcUaRequest request);

  const ReconnectBackoff& backoff() const { return backoff_; }
  bool is_connected() const { return session_ != nullptr; }
  const OpcUaDriverConfig& config() const { return config_; }

private:
  // What a batch's checks learned of the nodes they read on one session.
  struct KeptTypes;
  // The write of one point: its node's current value read for its type, the point's value
  // converted into that type; ConfigError for a node or a value no write may take. With a batch's
  // `types`, the node's type is taken from them where they hold it for the session held, else read
  // and kept there; without, read.
  boost::asio::awaitable<Result<WriteItem>> prepare_write(const WritePoint& point, WriteTypesBox* types);
  // The type and shape of the node's current value, read from the server (an empty Variant for a
  // node whose value is empty); the failure of the read, or of the node's own status.
  boost::asio::awaitable<Result<Variant>> node_shape(const NodeId& node, std::uint32_t ns, std::uint32_t id);
  boost::asio::awaitable<Result<void>> precheck_point(const WritePoint& point, WriteTypesBox* types);
  boost::asio::awaitable<Result<void>> write_points(std::vector<WritePoint> points, WriteTypesBox* types);
  boost::asio::awaitable<Result<void>> connect_session();
  boost::asio::awaitable<Result<OpcUaOutcome>> reconnect_and_retry(OpcUaRequest request);
  // Runs the request on the held session until `limit` passes; nullopt when it did.
  boost::asio::awaitable<std::optional<Outcome<OpcUaOutcome>>> services_within(
      const OpcUaRequest& request, std::chrono::milliseconds limit);
  // Hands the held session to a task of its own that closes it.
  void release_session();

  OpcUaDriverConfig config_;
  ReconnectBackoff backoff_;
  std::shared_ptr<Session> session_;
  // The held session's new_connection_id; 0 without one.
  std::uint64_t session_id_ = 0;
  async::TaskHandle task_;
  boost::asio::any_io_executor executor_;
};

// Factory of the connection table: the endpoint text unchanged, the table's time-out (3 s) and
// back-off record.
Result<DriverBox> create_driver(const southbound::DriverRequest& request);

// The binding registered for "opcua": the factory, the node-address grammar for reads, and the
// same grammar as the check of control-write addresses.
southbound::DriverBinding driver_binding();

}  // namespace brenvo::driver::opcua
