// A small OPC UA client over TCP on Asio coroutines: one secure channel with policy None, one
// session, and the Read, Write and CloseSession services. It never re-establishes a lost session:
// its event loop ends and the owner builds a new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "daemon/driver/opcua/messages.hpp"

namespace brenvo::driver::opcua {

struct ClientConfig {
  std::string application_name = "brenvo-daemon";
  std::string application_uri = "urn:brenvo:daemon";
  // Certificate store; unused with policy None, but a configured one must exist (it is never
  // created, nor is a key pair).
  std::optional<std::filesystem::path> pki_dir;
  TransportLimits limits;
  // Asked of the server; the session is kept alive within what it grants.
  std::chrono::milliseconds session_timeout{60000};
  // Asked of the server for each secure-channel token; renewed at three quarters of what it grants.
  std::chrono::milliseconds channel_lifetime{3600000};
};

// The configuration's errors, one text each; empty when it is usable.
std::vector<std::string> check_config(const ClientConfig& config);

struct EndpointChoice {
  std::string url;     // as configured; also the host and port connected to
  std::string policy;  // the security policy's name, "None"
  // Connected to (at the URL's port) in place of a lookup of the URL's host, which the messages
  // still name: for a caller that looked the host up itself and vetted where it points. Empty: the
  // host is looked up.
  std::vector<boost::asio::ip::address> addresses;
};

struct Identity {
  std::optional<std::string> user;  // absent: anonymous
  std::string password;
};

class Session : public std::enable_shared_from_this<Session> {
public:
  // Connects to the URL's host and port, opens the secure channel and picks the endpoint of the
  // policy with message security None from GetEndpoints. The session is not yet active: run()
  // creates and activates it.
  static boost::asio::awaitable<Outcome<std::shared_ptr<Session>>> connect(ClientConfig config,
                                                                           EndpointChoice endpoint,
                                                                           Identity identity);

  // The event loop: creates and activates the session, then carries requests, keeps the session
  // alive and renews the channel token until the connection ends (or the task is aborted). Every
  // request still waiting then fails.
  boost::asio::awaitable<void> run();

  // True once the session is active; false when the event loop ended first.
  boost::asio::awaitable<bool> wait_connected();

  boost::asio::awaitable<Outcome<std::vector<DataValue>>> read(std::vector<ReadItem> items);
  boost::asio::awaitable<Outcome<std::vector<std::uint32_t>>> write(std::vector<WriteItem> items);
  // CloseSession, then CLO; the event loop ends once the channel is closed.
  boost::asio::awaitable<Outcome<>> close();

  // Granted by the server at CreateSession / OPN (0 before).
  std::chrono::milliseconds revised_session_timeout() const;
  std::uint32_t channel_token_id() const;
  // Why the event loop ended (a refused login, a lost connection, ...), once it did.
  std::optional<Failure> end_reason() const;

  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenvo::driver::opcua
