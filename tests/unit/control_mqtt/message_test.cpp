// The message path of the MQTT control subscriber against a control service with a recording
// device port: what each message is recorded as, and which ones reach the device.
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "daemon/common/async/notify.hpp"
#include "daemon/common/async/task.hpp"
#include "daemon/control/mqtt/inbound.hpp"
#include "daemon/control/mqtt/store.hpp"
#include "daemon/control/writes/service.hpp"

namespace brenvo::control_mqtt {
namespace {

namespace fs = std::filesystem;

class CountingPort final : public southbound::ControlWritePort {
public:
  boost::asio::awaitable<Result<void>> check_write(std::string, std::optional<std::string>, std::string) override {
    co_return Result<void>{};
  }
  bool has_device(std::string_view device_id) const override { return device_id == "plc"; }
  boost::asio::awaitable<Result<std::vector<southbound::PointWriteResult>>> write(
      std::string, std::vector<driver::WritePoint>) override {
    ++writes;
    if (const std::shared_ptr<async::Notify> held = hold) co_await held->notified();
    co_return std::vector<southbound::PointWriteResult>{{"ok", true}};
  }
  std::optional<southbound::PointWriteMeta> point_write_meta(std::string_view, std::string_view) const override {
    return std::nullopt;
  }
  int writes = 0;  // begun, answered or not
  std::shared_ptr<async::Notify> hold;  // when set, a write waits for a notification
};

class MessageTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("control_mqtt_message_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    store_ = ControlMqttStore::open(dir_ / "brenvo.db");
    control_ = ctrl::ControlPlane::create([] { return nullptr; }, nullptr);
    port_ = std::make_shared<CountingPort>();
    control_->mount_write_port(port_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Handles one message on the subscription topic; no client, so acknowledgements cannot be sent.
  void handle(const std::string& payload, const std::string& token = "tok",
              const std::string& topic = "brenvo/control/issue", bool retained = false) {
    InboundContext context = inbound_context("edge-1", "brenvo/control/issue", token, AckPublisher{});
    context.clock = [] { return 1'700'000'000'123'456'789ULL; };
    mqtt::Message message;
    message.topic = topic;
    message.payload = payload;
    message.retain = retained;
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, handle_message(context, store_, control_, message), boost::asio::use_future);
    io.run();
    done.get();
  }
  std::pair<std::string, std::string> last() const {
    return {store_->get_key("last_inbound_status").value_or(""), store_->get_key("last_inbound_detail").value_or("")};
  }

  fs::path dir_;
  std::shared_ptr<ControlMqttStore> store_;
  std::shared_ptr<ctrl::ControlPlane> control_;
  std::shared_ptr<CountingPort> port_;
};

std::string write_request(const std::string& key_member, const std::string& token_member = R"("token":"tok",)") {
  return "{" + token_member + key_member +
         R"("commands":[{"device_id":"plc","address":"40001","op":"write_register","value":258}]})";
}

TEST_F(MessageTest, RefusalsAreRecordedAndWriteNothing) {
  const std::string bad_key = "idempotency_key must not contain `/`, `+`, `#` or NUL and must be at most 128 bytes";
  struct Case {
    std::string payload;
    std::string status;
    std::string detail_prefix;
  };
  const std::vector<Case> cases = {
      {"{oops", "bad_request", "malformed JSON: "},
      {write_request(R"("idempotency_key":"k",)", R"("token":"tok2",)"), "auth_failed",
       "inbound token does not match configured token"},
      {write_request(R"("idempotency_key":"k",)", R"("token":7,)"), "auth_failed",
       "inbound token does not match configured token"},
      {write_request(R"("idempotency_key":"k",)", ""), "auth_failed", "inbound token does not match configured token"},
      {R"({"token":"tok"})", "bad_request", "request body: missing field `commands`"},
      {R"({"token":"tok","commands":[]})", "bad_request", "commands must contain at least one command"},
      {write_request(R"("idempotency_key":"a/b",)"), "bad_request", bad_key},
      {write_request(R"("idempotency_key":"a+b",)"), "bad_request", bad_key},
      {write_request(R"("idempotency_key":"a#",)"), "bad_request", bad_key},
      {write_request(R"("idempotency_key":"a\u0000b",)"), "bad_request", bad_key},
      {write_request(R"("idempotency_key":")" + std::string(129, 'k') + R"(",)"), "bad_request", bad_key},
      {R"({"token":"tok","commands":[{"device_id":"nope","address":"40001","op":"write_register","value":1}]})",
       "not_found", "device nope is not registered (no device or point row)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    handle(c.payload);
    const auto [status, detail] = last();
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(detail.starts_with(c.detail_prefix)) << detail;
  }
  EXPECT_EQ(port_->writes, 0);
  EXPECT_EQ(store_->recent_inbound().size(), 3U);
}

TEST_F(MessageTest, AcceptedMessagesAreWrittenOncePerKey) {
  handle(write_request(R"("idempotency_key":")" + std::string(128, 'k') + R"(",)"));
  EXPECT_EQ(last(), (std::pair<std::string, std::string>{"ok", "accepted"}));
  EXPECT_EQ(port_->writes, 1);

  // Without a key the payload's digest and the second make one: the same payload again is a
  // duplicate, and the token member is part of what is hashed.
  handle(write_request(""));
  handle(write_request(""));
  EXPECT_EQ(port_->writes, 2);
  const auto history = [this] {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, control_->history(10), boost::asio::use_future);
    io.run();
    return f.get();
  }();
  ASSERT_EQ(history.size(), 2U);
  EXPECT_EQ(history[0].idempotency_key, default_idempotency_key(1'700'000'000'123'456'789ULL, write_request("")));
  EXPECT_EQ(history[0].actor, "mqtt:edge-1");

  // A key of blanks is replaced by the generated one; a trailing slash on the topic still matches.
  handle(write_request(R"("idempotency_key":"   ",)"), "tok", "brenvo/control/issue/");
  EXPECT_EQ(port_->writes, 3);
  EXPECT_EQ(last().first, "ok");

  // Without a configured token any token member is ignored.
  handle(write_request(R"("idempotency_key":"k2",)", R"("token":"whatever",)"), "");
  EXPECT_EQ(port_->writes, 4);
}

boost::asio::awaitable<void> handle_in_turn(InboundContext context, std::shared_ptr<ControlMqttStore> store,
                                            std::shared_ptr<ctrl::ControlPlane> control,
                                            std::vector<mqtt::Message> messages) {
  for (const mqtt::Message& message : messages) co_await handle_message(context, store, control, message);
}

// The stop aborts the subscriber while a message's write is under way: that message is recorded
// as far as it is known, and the subscriber ends there, the messages after it not carried out.
TEST_F(MessageTest, AnAbortWhileAMessageIsWrittenEndsTheSubscriberThere) {
  InboundContext context = inbound_context("edge-1", "brenvo/control/issue", "tok", AckPublisher{});
  context.clock = [] { return 1'700'000'000'123'456'789ULL; };
  std::vector<mqtt::Message> messages(2);
  messages[0].topic = messages[1].topic = "brenvo/control/issue";
  messages[0].payload = write_request(R"("idempotency_key":"first",)");
  messages[1].payload = write_request(R"("idempotency_key":"second",)");
  port_->hold = std::make_shared<async::Notify>();
  boost::asio::io_context io;
  async::TaskHandle task = async::spawn(io.get_executor(), handle_in_turn(context, store_, control_, messages),
                                        async::OnDrop::abort);
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (port_->writes == 0 && std::chrono::steady_clock::now() < bound) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_EQ(port_->writes, 1);
  task.abort();
  port_->hold.reset();  // a write begun after the abort would be answered at once
  while (!task.is_finished() && std::chrono::steady_clock::now() < bound) {
    io.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(task.is_finished());
  EXPECT_EQ(port_->writes, 1) << "the message after the aborted one was carried out";
  EXPECT_EQ(last().first, "unconfirmed");
}

TEST_F(MessageTest, OtherTopicsAndEmptyPayloadsAreIgnored) {
  handle(write_request(R"("idempotency_key":"k",)"), "tok", "brenvo/control/other");
  handle("", "tok");
  EXPECT_EQ(port_->writes, 0);
  EXPECT_EQ(store_->get_key("last_inbound_status"), std::nullopt);
  EXPECT_TRUE(store_->recent_inbound().empty());
}

// A retained message comes again at every subscription: whatever it holds, it is recorded as such
// and written never, while the same payload published now is carried out.
TEST_F(MessageTest, RetainedMessagesAreRecordedAndNeverCarriedOut) {
  const std::vector<std::string> payloads = {write_request(R"("idempotency_key":"k-r",)"), write_request(""),
                                             write_request(R"("idempotency_key":"k-r",)", R"("token":"nope",)")};
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload);
    handle(payload, "tok", "brenvo/control/issue/", true);
    EXPECT_EQ(last(), (std::pair<std::string, std::string>{std::string(kRetainedStatus), std::string(kRetainedDetail)}));
  }
  EXPECT_EQ(port_->writes, 0);
  EXPECT_EQ(store_->recent_inbound().back().topic, "brenvo/control/issue/");

  handle(payloads[1]);
  EXPECT_EQ(last().first, "ok");
  EXPECT_EQ(port_->writes, 1);
}

TEST_F(MessageTest, WithoutAControlServiceTheMessageIsRecordedAsNotMounted) {
  control_.reset();
  handle(write_request(R"("idempotency_key":"k",)"));
  EXPECT_EQ(last(), (std::pair<std::string, std::string>{"internal", "control registry not mounted"}));
}

}  // namespace
}  // namespace brenvo::control_mqtt
