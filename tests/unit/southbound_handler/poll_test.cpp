// Group polls of the southbound handler: simulated points, decoded reads, skipped and failing
// points, the connection table's refusals, drops and reconnects, and reloads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <bit>
#include <cmath>

#include "daemon/common/async/timeout.hpp"
#include "daemon/logging/capture.hpp"
#include "tests/unit/southbound_handler/support.hpp"

namespace brenvo::southbound::test {
namespace {

using namespace std::chrono_literals;

class GroupPoll : public ::testing::Test {
protected:
  std::shared_ptr<SouthboundHandler> make(std::vector<std::string> words = {"modbus-tcp"}) {
    SouthboundOptions o;
    o.drivers = fake_factories(dev, std::move(words));
    o.decoder = be16_decoder;
    o.mqtt_launcher = subs.launcher();
    return SouthboundHandler::create(build_device_plans(cfg), std::move(o));
  }

  // One device "plc" at 127.0.0.1:1502 with the given points.
  void plc(std::vector<config::PointConfig> points,
           std::optional<std::map<std::string, std::string>> custom = std::nullopt) {
    cfg.devices = {device("plc", "127.0.0.1:1502", std::move(custom))};
    cfg.points = std::move(points);
  }

  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
  FakeSubscribers subs;
  config::GatewayConfig cfg;
};

TEST_F(GroupPoll, SimulatedPointsThenDecodedReadsInOneDriverRead) {
  plc({sim_point("plc", "s1", 5), point("plc", "40001"), point("plc", "40010"), point("plc", "30002")});
  auto h = make();
  run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await poll(*h, "plc", "s1", "40001", "40010", "30002");
    CO_ASSERT(r.has_value(), r.error().to_string());
    const std::vector<Sample> expected = {{std::nullopt, "s1", 5, 1},
                                          {std::nullopt, "40001", 1, 1},
                                          {std::nullopt, "40010", 10, 1},
                                          {std::nullopt, "30002", 2, 1}};
    EXPECT_EQ(*r, expected);
  });
  ASSERT_EQ(dev->read_calls.size(), 1u);
  const auto& reads = dev->read_calls[0];
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].address.area, U'4');
  EXPECT_EQ(reads[2].address.area, U'3');
  EXPECT_EQ(reads[2].address.start, 2u);
  for (const auto& p : reads) EXPECT_EQ(p.count, 1u);
  ASSERT_EQ(dev->built.size(), 1u);
  const DriverRequest& req = dev->built[0];
  EXPECT_EQ(req.protocol, "modbus-tcp");
  ASSERT_TRUE(req.address.has_value());
  EXPECT_EQ(req.address->port(), 1502);
  EXPECT_EQ(req.modbus_unit, 255);
  EXPECT_EQ(req.timeout, 3000ms);
  EXPECT_EQ(req.backoff, (ReconnectBackoff{1000ms, 60000ms, 1000ms, 2}));
  EXPECT_EQ(h->poll_counter(), 1u);
}

// A group task polls into one buffer again and again: each poll leaves exactly its own samples
// in it, without a new allocation once the buffer has grown.
TEST_F(GroupPoll, PollIntoABufferReplacesItsContentAndKeepsItsStorage) {
  plc({sim_point("plc", "s1", 5), point("plc", "40001")});
  auto h = make();
  run_bounded([&]() -> asio::awaitable<void> {
    const std::vector<std::string> ids = id_list("s1", "40001");
    GroupBuffer buffer;
    // A stale repeat's mark does not stay with its slot.
    buffer.samples = {{std::nullopt, "stale", 9, 3, true}, {std::nullopt, "s1", 9, 3}, {std::nullopt, "old", 9, 3}};
    const Sample* storage = buffer.samples.data();
    for (int i = 0; i < 2; ++i) {
      auto r = co_await h->poll_group_into("plc", ids, buffer);
      CO_ASSERT(r.has_value(), r.error().to_string());
      const std::vector<Sample> expected = {{std::nullopt, "s1", 5, 1}, {std::nullopt, "40001", 1, 1}};
      EXPECT_EQ(buffer.samples, expected);
      EXPECT_EQ(buffer.samples.data(), storage);
    }
  });
}

// The buffer notes what the group resolved to; every reload (of this handler, or a note another
// handler took) makes the note stale, so the next poll into the same buffer sees the new plan:
// changed settings, a point read from the device that became simulated, a device that went away.
TEST_F(GroupPoll, AReloadTakesEffectOnTheNextPollIntoTheSameBuffer) {
  plc({sim_point("plc", "s1", 5), point("plc", "40001")});
  auto h = make();
  auto other = make();
  run_bounded([&]() -> asio::awaitable<void> {
    const std::vector<std::string> ids = id_list("s1", "40001");
    GroupBuffer buffer;
    auto polled = [&]() -> asio::awaitable<std::vector<Sample>> {
      auto r = co_await h->poll_group_into("plc", ids, buffer);
      if (!r) co_return std::vector<Sample>{{std::nullopt, r.error().to_string(), 0, 0}};
      co_return buffer.samples;
    };
    const auto first = co_await polled();
    EXPECT_EQ(first, (std::vector<Sample>{{std::nullopt, "s1", 5, 1}, {std::nullopt, "40001", 1, 1}}));

    config::GatewayConfig next = cfg;
    next.points = {sim_point("plc", "s1", 6), sim_point("plc", "40001", 8)};
    co_await h->on_reload(next);
    const auto second = co_await polled();
    EXPECT_EQ(second, (std::vector<Sample>{{std::nullopt, "s1", 6, 1}, {std::nullopt, "40001", 8, 1}}));

    // A note of another handler is not taken for this one's.
    auto r = co_await other->poll_group_into("plc", ids, buffer);
    CO_ASSERT(r.has_value(), r.error().to_string());
    EXPECT_EQ(buffer.samples[0], (Sample{std::nullopt, "s1", 5, 1}));
    const auto third = co_await polled();
    EXPECT_EQ(third, second);

    next.devices.clear();
    next.points.clear();
    co_await h->on_reload(next);
    const auto gone = co_await polled();
    EXPECT_EQ(gone, (std::vector<Sample>{
                        {std::nullopt, "ConfigError: southbound poll: unknown device group plc", 0, 0}}));
  });
}

TEST_F(GroupPoll, AllSimulatedGroupNeverConnectsAndAdvancesTheCounter) {
  plc({sim_point("plc", "s1", 5), sim_point("plc", "s2", 7), point("plc", "40001")});
  auto h = make();
  run_bounded([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto r = co_await poll(*h, "plc", "s1", "s2");
      CO_ASSERT(r.has_value(), r.error().to_string());
      EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"s1", "s2"}));
    }
  });
  EXPECT_TRUE(dev->built.empty());
  EXPECT_EQ(h->poll_counter(), 2u);
}

TEST_F(GroupPoll, UnknownGroupFailsWithoutTouchingTheCounter) {
  plc({point("plc", "40001")});
  auto h = make();
  run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await poll(*h, "nope", "40001");
    CO_ASSERT(!r.has_value(), "poll of an unknown group succeeded");
    EXPECT_EQ(r.error().to_string(), "ConfigError: southbound poll: unknown device group nope");
  });
  EXPECT_EQ(h->poll_counter(), 0u);
}

TEST_F(GroupPoll, SkipsUnknownUnparseableAndUndecodablePointsWithAWarning) {
  plc({point("plc", "40001"), point("plc", "XYZ1"), point("plc", "40002"), point("plc", "40003")});
  dev->answer = [](const driver::ReadPoint& p) {
    if (p.address.start == 2) return std::vector<std::uint8_t>{0, 0, 0, 2};  // undecodable
    return std::vector<std::uint8_t>{0, static_cast<std::uint8_t>(p.address.start)};
  };
  auto h = make();
  logging::ScopedCapture capture;
  run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await poll(*h, "plc", "40001", "ghost", "XYZ1", "40002", "40003");
    CO_ASSERT(r.has_value(), r.error().to_string());
    // The read point that does not decode is BAD; the others are not read at all.
    EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"40001", "40002", "40003"}));
    CO_ASSERT(r->size() == 3, "three samples");
    EXPECT_EQ((*r)[1].quality, 3u);
    EXPECT_TRUE(std::isnan((*r)[1].value));
  });
  std::map<std::string, std::string> warned;  // point id -> message
  for (const auto& rec : capture.records()) {
    if (rec.level == logging::Level::Warn && rec.target == "daemon::southbound") {
      EXPECT_EQ(rec.text("group"), "plc");
      warned[rec.text("point_id").value_or("")] = rec.message;
    }
  }
  EXPECT_EQ(warned, (std::map<std::string, std::string>{
                        {"ghost", "southbound poll: point id missing from the device plan; skipped"},
                        {"XYZ1", "southbound poll: point id is not a parseable southbound address; skipped"},
                        {"40002", "southbound poll: sample decode failed; the point is reported BAD (said again only "
                                  "when the reason changes)"}}));
}

// A point the device answers without its value is that point's fault: BAD in every poll, the
// device's other points read on the same connection, and one WARN per reason, the device's code
// whatever the text says (again when the code changes, or when it fails anew after a good read),
// not one per poll.
TEST_F(GroupPoll, APointTheDeviceRefusesIsBadAndToldOncePerReason) {
  plc({point("plc", "40001"), point("plc", "40002"), point("plc", "40003")});
  using Answer = std::optional<std::pair<std::string, std::uint32_t>>;
  Answer answer;
  dev->refusal = [&](const driver::ReadPoint& p) { return p.address.start == 2 ? answer : std::nullopt; };
  auto h = make();
  logging::ScopedCapture capture;
  const Answer rounds[] = {std::pair{"no such register", 2},    std::pair{"no such register", 2},
                           std::pair{"no such register at 12.5", 2}, std::pair{"not readable", 3},
                           std::nullopt,                           std::pair{"not readable", 3}};
  run_bounded([&]() -> asio::awaitable<void> {
    for (const auto& round : rounds) {
      answer = round;
      auto r = co_await poll(*h, "plc", "40001", "40002", "40003");
      CO_ASSERT(r.has_value(), r.error().to_string());
      CO_ASSERT(ids_of(*r) == (std::vector<std::string>{"40001", "40002", "40003"}), "every point a sample");
      EXPECT_EQ((*r)[0].quality, 1u);
      EXPECT_EQ((*r)[1].quality, round ? 3u : 1u) << (round ? round->first : "good");
      EXPECT_EQ(std::isnan((*r)[1].value), round.has_value());
      EXPECT_EQ((*r)[2].value, 3);
    }
  });
  EXPECT_EQ(dev->connects, 1);
  std::vector<std::string> told;
  for (const auto& rec : capture.records()) {
    if (rec.level != logging::Level::Warn) continue;
    EXPECT_EQ(rec.message,
              "southbound poll: the device did not serve the point; it is reported BAD (said again only when the "
              "reason changes)");
    EXPECT_EQ(rec.text("group"), "plc");
    EXPECT_EQ(rec.text("point_id"), "40002");
    told.push_back(rec.text("error").value_or(""));
  }
  // One good read between two refusals is no while: the same refusal is not news.
  EXPECT_EQ(told, (std::vector<std::string>{"ProtocolError: no such register", "ProtocolError: not readable"}));
}

// A value that does not decode is told once for what the device gave (its type and length), never
// again for each value it moves to, nor for each time it crosses back into the type's range; again
// once it has read well for a while.
TEST_F(GroupPoll, AValueThatNeverFitsIsToldOnceHoweverItMoves) {
  config::PointConfig typed = point("plc", "40001");
  typed.data_type = "int32";
  plc({typed});
  dev->answer_type = codec::DataType::Float32;
  float reading = 12.5F;
  dev->answer = [&](const driver::ReadPoint&) {
    const auto bits = std::bit_cast<std::uint32_t>(reading);
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
                                     static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
  };
  SouthboundOptions o;
  o.drivers = fake_factories(dev, {"modbus-tcp"});
  o.decoder = codec::decode_scaled;
  auto h = SouthboundHandler::create(build_device_plans(cfg), std::move(o));
  logging::ScopedCapture capture;
  run_bounded([&]() -> asio::awaitable<void> {
    for (const float value : {12.5F, 13.25F, 14.75F, 15.0F, 15.5F, 16.0F, 16.5F}) {
      reading = value;
      auto r = co_await poll(*h, "plc", "40001");
      CO_ASSERT(r.has_value() && r->size() == 1, "one sample");
      EXPECT_EQ((*r)[0].quality, value == 15.0F || value == 16.0F ? 1u : 3u) << value;
    }
    // Read well, and nothing more for a while since.
    reading = 17.0F;
    CO_ASSERT((co_await poll(*h, "plc", "40001")).has_value(), "a good poll");
    h->poll_plan("plc")->clear_fault(0, std::chrono::steady_clock::now() + kFaultQuiet);
    reading = 17.5F;
    CO_ASSERT((co_await poll(*h, "plc", "40001")).has_value(), "a poll after the quiet");
  });
  std::vector<std::string> told;
  for (const auto& rec : capture.records()) {
    if (rec.level == logging::Level::Warn) told.push_back(rec.text("error").value_or(""));
  }
  EXPECT_EQ(told, (std::vector<std::string>{
                      "ProtocolError: decode: the device's Float32 value 12.5 does not fit the point's data_type Int32",
                      "ProtocolError: decode: the device's Float32 value 17.5 does not fit the point's data_type Int32"}));
}

// A reload for another point's sake re-plans the device but does not tell its faults again; a
// change of how the point is read does.
TEST_F(GroupPoll, AFaultIsNotToldAgainForAReloadThatLeftThePointAsItWas) {
  config::PointConfig typed = point("plc", "40001");
  typed.data_type = "int32";
  plc({typed});
  dev->answer_type = codec::DataType::Float32;
  dev->answer = [](const driver::ReadPoint&) { return std::vector<std::uint8_t>{0x41, 0x48, 0x00, 0x00}; };
  SouthboundOptions o;
  o.drivers = fake_factories(dev, {"modbus-tcp"});
  o.decoder = codec::decode_scaled;
  auto h = SouthboundHandler::create(build_device_plans(cfg), std::move(o));
  logging::ScopedCapture capture;
  auto warns = [&] {
    return std::ranges::count_if(capture.records(), [](const auto& r) {
      return r.level == logging::Level::Warn && r.text("point_id") == std::optional<std::string>("40001");
    });
  };
  run_bounded([&]() -> asio::awaitable<void> {
    CO_ASSERT((co_await poll(*h, "plc", "40001")).has_value(), "first poll");
    config::GatewayConfig next = cfg;
    next.points.push_back(point("plc", "40002"));
    co_await h->on_reload(next);
    CO_ASSERT((co_await poll(*h, "plc", "40001", "40002")).has_value(), "poll after another point was added");
    EXPECT_EQ(warns(), 1);
    next.points[0].data_type = "uint32";
    co_await h->on_reload(next);
    CO_ASSERT((co_await poll(*h, "plc", "40001", "40002")).has_value(), "poll after the point was retyped");
    EXPECT_EQ(warns(), 2);
  });
}

// A value the device marks uncertain is reported with that quality, not refused.
TEST_F(GroupPoll, AnUncertainValueKeepsItsQuality) {
  plc({point("plc", "40001"), point("plc", "40002")});
  dev->uncertain = [](const driver::ReadPoint& p) { return p.address.start == 2; };
  auto h = make();
  run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await poll(*h, "plc", "40001", "40002");
    CO_ASSERT(r.has_value(), r.error().to_string());
    EXPECT_EQ(*r, (std::vector<Sample>{{std::nullopt, "40001", 1, 1}, {std::nullopt, "40002", 2, 2}}));
  });
}

// A point the driver refuses before any traffic (an address of an area it does not serve) is the
// configuration's fault: the others are read on the one connection, and the refusal is logged once,
// not in every poll.
TEST_F(GroupPoll, PointTheDriverRefusesIsSkippedAndTheDeviceKeepsItsConnection) {
  plc({point("plc", "40001"), point("plc", "40002"), point("plc", "40003")});
  dev->refuse_read = [](const driver::ReadPoint& p) -> Result<void> {
    if (p.address.start == 2) return fail(ErrorKind::ProtocolError, "fake driver does not serve 40002");
    return {};
  };
  auto h = make();
  logging::ScopedCapture capture;
  run_bounded([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto r = co_await poll(*h, "plc", "40001", "40002", "40003");
      CO_ASSERT(r.has_value(), r.error().to_string());
      EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"40001", "40003"}));
    }
  });
  EXPECT_EQ(dev->built.size(), 1u);
  EXPECT_EQ(dev->connects, 1);
  EXPECT_EQ(dev->reads, 3);
  int warnings = 0;
  for (const auto& rec : capture.records()) {
    if (rec.level != logging::Level::Warn) continue;
    EXPECT_EQ(rec.text("point_id"), "40002") << rec.message;
    EXPECT_EQ(rec.text("error"), "ConfigError: fake driver does not serve 40002");
    ++warnings;
  }
  EXPECT_EQ(warnings, 1);

  // A reload that leaves the point as it was tells nothing again, even one that re-plans the device
  // for a change of another point; one that changes the refused point tells it again, once.
  const auto warned_after_reload = [&](const config::GatewayConfig& next) {
    run_bounded([&]() -> asio::awaitable<void> {
      co_await h->on_reload(next);
      for (int i = 0; i < 2; ++i) {
        auto r = co_await poll(*h, "plc", "40001", "40002", "40003");
        CO_ASSERT(r.has_value(), r.error().to_string());
      }
    });
    int total = 0;
    for (const auto& rec : capture.records()) total += rec.level == logging::Level::Warn ? 1 : 0;
    return total;
  };
  EXPECT_EQ(warned_after_reload(cfg), 1);
  config::GatewayConfig changed = cfg;
  changed.points[0].data_type = "int16";
  EXPECT_EQ(warned_after_reload(changed), 1);
  changed.points[1].data_type = "int16";
  EXPECT_EQ(warned_after_reload(changed), 2);
}

// Without a data_type, a value is decoded as the type its device reported with it: a one-byte BOOL
// or SINT as such, a four-byte DINT whole; EtherNet/IP keeps values little-endian. A point given a
// data_type takes the reported value by value (the DINT's 10000, a BOOL's 0), in that order too; a
// value without a reported type, and a point without its own, is BAD rather than guessed.
TEST_F(GroupPoll, PointWithoutDataTypeTakesTheTypeTheDeviceReports) {
  auto typed = point("plc", "Word", "ethernet-ip");
  typed.data_type = "uint16";
  plc({point("plc", "Flag", "ethernet-ip"), point("plc", "Small", "ethernet-ip"),
       point("plc", "Count", "ethernet-ip"), typed});
  dev->answer = [](const driver::ReadPoint& p) -> std::vector<std::uint8_t> {
    const std::string& tag = *p.address.tag;
    if (tag == "Flag") return {0x01};
    if (tag == "Small") return {0xFE};
    return {0x10, 0x27, 0x00, 0x00};  // 10000 little-endian
  };
  auto h = [&] {
    SouthboundOptions o;
    o.drivers = fake_factories(dev, {"ethernet-ip"});
    o.decoder = codec::decode_scaled;
    return SouthboundHandler::create(build_device_plans(cfg), std::move(o));
  }();
  const std::pair<codec::DataType, std::vector<Sample>> cases[] = {
      {codec::DataType::Bool,
       {{std::nullopt, "Flag", 1, 1}, {std::nullopt, "Small", 0, 1}, {std::nullopt, "Count", 0, 1},
        {std::nullopt, "Word", 0, 1}}},
      {codec::DataType::Int8,
       {{std::nullopt, "Flag", 1, 1}, {std::nullopt, "Small", -2, 1}, {std::nullopt, "Count", 16, 1},
        {std::nullopt, "Word", 16, 1}}},
      {codec::DataType::Int32,
       {{std::nullopt, "Count", 10000, 1}, {std::nullopt, "Word", 10000, 1}}},
  };
  for (const auto& [type, expected] : cases) {
    dev->answer_type = type;
    run_bounded([&]() -> asio::awaitable<void> {
      auto r = co_await poll(*h, "plc", "Flag", "Small", "Count", "Word");
      CO_ASSERT(r.has_value(), r.error().to_string());
      // Values a type cannot take fail to decode: BAD, and not compared here.
      std::vector<Sample> good;
      for (const Sample& s : *r) {
        if (s.quality == 1) good.push_back(s);
      }
      EXPECT_EQ(good, expected) << codec::data_type_name(type);
    });
  }
  dev->answer_type.reset();
  run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await poll(*h, "plc", "Flag", "Word");
    CO_ASSERT(r.has_value() && r->size() == 2, "two samples");
    EXPECT_EQ((*r)[0].quality, 3u);
    EXPECT_EQ((*r)[1], (Sample{std::nullopt, "Word", 10000, 1}));
  });
}

TEST_F(GroupPoll, FewerReadResultsThanPointsGiveFewerSamples) {
  plc({point("plc", "40001"), point("plc", "40002"), point("plc", "40003")});
  dev->truncate_results = 2;
  auto h = make();
  run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await poll(*h, "plc", "40001", "40002", "40003");
    CO_ASSERT(r.has_value(), r.error().to_string());
    EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"40001", "40002"}));
  });
}

TEST_F(GroupPoll, PointWithoutDecodeSpecIsLeftOutWhileBadSimulationFailsThePoll) {
  auto bad_type = point("plc", "40003");
  bad_type.data_type = "float16";
  auto bad_sim = sim_point("plc", "s9", 1);
  bad_sim.sim_mode = "sine";
  plc({point("plc", "40001"), bad_type, bad_sim});
  auto h = make();
  run_bounded([&]() -> asio::awaitable<void> {
    // The undecodable point is never guessed at, and does not blank the device's other points.
    auto no_spec = co_await poll(*h, "plc", "40001", "40003");
    CO_ASSERT(no_spec.has_value(), no_spec.error().to_string());
    EXPECT_EQ(ids_of(*no_spec), (std::vector<std::string>{"40001"}));
    auto sim = co_await poll(*h, "plc", "40001", "s9");
    CO_ASSERT(!sim.has_value(), "poll with a bad simulated point succeeded");
    EXPECT_TRUE(sim.error().to_string().starts_with(
        "ConfigError: southbound poll: point s9 has invalid simulation config: unknown sim_mode"))
        << sim.error().to_string();
  });
  EXPECT_EQ(dev->reads, 1);
}

TEST_F(GroupPoll, WithoutDecoderAReadingPollFailsInsteadOfGuessing) {
  plc({point("plc", "40001")});
  SouthboundOptions o;
  o.drivers = fake_factories(dev, {"modbus-tcp"});
  auto h = SouthboundHandler::create(build_device_plans(cfg), std::move(o));
  run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await poll(*h, "plc", "40001");
    CO_ASSERT(!r.has_value(), "poll without decoder succeeded");
    EXPECT_EQ(r.error().kind(), ErrorKind::ConfigError);
  });
  EXPECT_EQ(dev->reads, 0);
}

struct ReadFailureCase {
  ErrorKind kind;
  bool reconnects;
  driver::Fault fault = driver::Fault::transport;
};

class ReadFailure : public GroupPoll, public ::testing::WithParamInterface<ReadFailureCase> {};

// A device's own answer fails the poll and keeps the connection that carried it.
TEST_P(ReadFailure, ProtocolAndNetworkErrorsDropTheDriverUnlessTheDeviceAnsweredOtherKindsKeepIt) {
  plc({point("plc", "40001")});
  auto h = make();
  logging::ScopedCapture capture;
  run_bounded([&]() -> asio::awaitable<void> {
    dev->error_fault = GetParam().fault;
    dev->read_error = DaemonError(GetParam().kind, "modbus link down");
    auto failed = co_await poll(*h, "plc", "40001");
    CO_ASSERT(!failed.has_value(), "the failing read succeeded");
    EXPECT_EQ(failed.error(), DaemonError(GetParam().kind, "modbus link down"));
    auto next = co_await poll(*h, "plc", "40001");
    CO_ASSERT(next.has_value(), next.error().to_string());
    EXPECT_EQ(next->size(), 1u);
  });
  EXPECT_EQ(dev->built.size(), GetParam().reconnects ? 2u : 1u);
  EXPECT_EQ(dev->live_drivers, 1);  // a dropped driver is closed once its poll let it go
  EXPECT_EQ(capture.contains("southbound: dropped dead cached connection; next poll will reconnect"),
            GetParam().reconnects);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadFailure,
                         ::testing::Values(ReadFailureCase{ErrorKind::NetworkError, true},
                                           ReadFailureCase{ErrorKind::ProtocolError, true},
                                           ReadFailureCase{ErrorKind::ProtocolError, false, driver::Fault::device},
                                           ReadFailureCase{ErrorKind::ConfigError, false}));

// A poll cut by its time limit while its driver waits for the reply: the driver's failure still
// drops it from the table, although the poll is being cancelled as it fails.
TEST_F(GroupPoll, APollCutByItsTimeLimitStillDropsTheFailedDriver) {
  plc({point("plc", "40001")});
  dev->read_delay = 10s;
  auto h = make();
  logging::ScopedCapture capture;
  run_bounded([&]() -> asio::awaitable<void> {
    auto cut = co_await async::with_timeout(poll(*h, "plc", "40001"), 100ms);
    // The read cut short fails: the poll ends as elapsed or with the read's error, never with samples.
    EXPECT_TRUE(!cut || !cut->has_value());
  });
  EXPECT_TRUE(h->cached_device_ids().empty());
  EXPECT_EQ(dev->live_drivers, 0);
  EXPECT_TRUE(capture.contains("southbound: dropped dead cached connection; next poll will reconnect"));
}

TEST_F(GroupPoll, FailedConnectCachesNothingAndTheNextPollConnectsAgain) {
  plc({point("plc", "40001")});
  dev->connect_error = DaemonError::network("modbus tcp connect 127.0.0.1:1502: Connection refused");
  auto h = make();
  run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await poll(*h, "plc", "40001");
    CO_ASSERT(!r.has_value(), "poll through a refused connect succeeded");
    EXPECT_EQ(r.error(), *dev->connect_error);
    EXPECT_TRUE(h->cached_device_ids().empty());
    dev->connect_error.reset();
    auto again = co_await poll(*h, "plc", "40001");
    CO_ASSERT(again.has_value(), again.error().to_string());
  });
  EXPECT_EQ(dev->connects, 2);
  EXPECT_EQ(h->cached_device_ids(), (std::vector<std::string>{"plc"}));
}

TEST_F(GroupPoll, ConcurrentFirstPollsShareOneConnect) {
  plc({point("plc", "40001")});
  dev->connect_delay = 50ms;
  auto h = make();
  run_bounded([&]() -> asio::awaitable<void> {
    int done = 0;
    auto one = [&]() -> asio::awaitable<void> {
      auto r = co_await poll(*h, "plc", "40001");
      EXPECT_TRUE(r.has_value());
      ++done;
    };
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, one(), asio::detached);
    asio::co_spawn(ex, one(), asio::detached);
    asio::steady_timer t(ex);
    for (int i = 0; i < 200 && done < 2; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(done, 2);
  });
  EXPECT_EQ(dev->built.size(), 1u);
  EXPECT_EQ(dev->reads, 2);
}

struct ConnectCase {
  std::string name;
  std::string protocol;
  std::string endpoint;
  std::optional<std::map<std::string, std::string>> custom;
  std::string point_id;
  // Empty: the connect succeeds and reaches the driver at `port`.
  std::string error;
  std::uint16_t port = 0;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class Connect : public GroupPoll, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(Connect, ChoosesTheDriverOrRefusesBeforeAnyTraffic) {
  const ConnectCase& c = GetParam();
  cfg.devices = {device("d", c.endpoint, c.custom)};
  cfg.points = {point("d", c.point_id, c.protocol)};
  auto h = make({"modbus-tcp", "modbus-rtu", "fins", "ads", "opcua", "http", "s7"});
  run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await poll(*h, "d", c.point_id);
    if (c.error.empty()) {
      CO_ASSERT(r.has_value(), r.error().to_string());
    } else {
      CO_ASSERT(!r.has_value(), "refused device was polled");
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    }
  });
  if (c.error.empty()) {
    ASSERT_EQ(dev->built.size(), 1u);
    ASSERT_TRUE(dev->built[0].address.has_value());
    EXPECT_EQ(dev->built[0].address->port(), c.port);
  } else {
    EXPECT_TRUE(dev->built.empty());
    EXPECT_EQ(dev->connects, 0);
  }
}

using Custom = std::map<std::string, std::string>;

INSTANTIATE_TEST_SUITE_P(
    Protocols, Connect,
    ::testing::Values(
        ConnectCase{"ModbusTrimmedAnyCaseDefaultPort", " Modbus-TCP ", "127.0.0.1", {}, "40001", "", 502},
        ConnectCase{"S7DefaultPort", "s7", "127.0.0.1", {}, "DB1.DBW2", "", 102},
        ConnectCase{"S7ExplicitPort", "s7", "127.0.0.1:1102", {}, "DB1.DBW2", "", 1102},
        ConnectCase{"NotWired", "modbus", "127.0.0.1", {}, "40001",
                    "ConfigError: southbound poll: device d protocol modbus is not wired into this "
                    "connection-table driver"},
        ConnectCase{"WiredWithoutDriver", "mc", "127.0.0.1", {}, "D100",
                    "ConfigError: southbound poll: device d protocol mc has no driver in this build"},
        ConnectCase{"FinsWithoutCustomTakesTheDefaults", "fins", "127.0.0.1", {}, "DM100", "", 9600},
        ConnectCase{"FinsOverTcp", "fins", "127.0.0.1", Custom{{"transport", "TCP"}}, "DM100",
                    "ConfigError: southbound poll: device d (fins) transport tcp is not supported"},
        ConnectCase{"AdsWithoutCustom", "ads", "127.0.0.1", {}, "Main.x",
                    "ConfigError: southbound poll: device d (ads) has no device custom config "
                    "(expected ams_net_id); collection refused (fail-closed)"},
        ConnectCase{"OpcUaUsername", "opcua", "opc.tcp://127.0.0.1:4840", Custom{{"username", "u"}},
                    "ns=1;i=5",
                    "ConfigError: southbound poll: device d opcua auth method username is not yet "
                    "supported"},
        ConnectCase{"HttpBearerWithoutToken", "http", "http://127.0.0.1:8080/x", Custom{{"auth", "bearer"}},
                    "$.a", "ConfigError: southbound poll: device d http auth bearer is not supported"},
        ConnectCase{"ModbusRtuBroadcastUnit", "modbus-rtu", "127.0.0.1", Custom{{"unit_id", "0"}}, "40001",
                    "ConfigError: southbound poll: device d (modbus-rtu) has an invalid unit_id"},
        // Stored by an earlier build: no name server or peer ever sees the password.
        ConnectCase{"ModbusUserInformation", "modbus-tcp", "u:pw@127.0.0.1:502", {}, "40001",
                    "ConfigError: southbound: device d endpoint ******@127.0.0.1:502 carries user information"},
        ConnectCase{"HttpUserInformation", "http", "http://u:pw@127.0.0.1:8080/x", {}, "$.a",
                    "ConfigError: southbound: device d endpoint http://******@127.0.0.1:8080/x carries user "
                    "information"}),
    [](const auto& info) { return info.param.name; });

TEST_F(GroupPoll, S7RackAndSlotAndModbusUnitReachTheDriver) {
  cfg.devices = {device("s", "127.0.0.1", Custom{{"rack", "1"}, {"slot", "34"}}),
                 device("m", "127.0.0.1", Custom{{"unit_id", "7"}})};
  cfg.points = {point("s", "DB1.DBW2", "s7"), point("m", "40001")};
  auto h = make({"s7", "modbus-tcp"});
  run_bounded([&]() -> asio::awaitable<void> {
    auto s = co_await poll(*h, "s", "DB1.DBW2");
    CO_ASSERT(s.has_value(), s.error().to_string());
    auto m = co_await poll(*h, "m", "40001");
    CO_ASSERT(m.has_value(), m.error().to_string());
  });
  ASSERT_EQ(dev->built.size(), 2u);
  EXPECT_EQ(dev->built[0].s7_rack_slot, 1 * 32 + 34 % 32);
  EXPECT_EQ(dev->built[1].modbus_unit, 7);
}

struct ReloadCase {
  std::string name;
  std::function<void(config::GatewayConfig&)> change;
  bool reconnects;
  bool replans = reconnects;
};

void PrintTo(const ReloadCase& c, std::ostream* os) { *os << c.name; }

class Reload : public GroupPoll, public ::testing::WithParamInterface<ReloadCase> {};

// A cached driver must never serve a connection it was not built for: a change of how the device
// is reached (endpoint, settings) makes the next poll build a new one, while points added, removed
// or retyped keep the session (controllers with few sessions feel each new one). A device whose
// plan did not change keeps the very poll plan it had (and what it has told).
TEST_P(Reload, DropsTheCachedConnectionExactlyWhenThePlanChanged) {
  plc({point("plc", "40001"), point("plc", "40002")}, Custom{{"rack", "0"}});
  auto h = make();
  logging::ScopedCapture capture;
  run_bounded([&]() -> asio::awaitable<void> {
    auto first = co_await poll(*h, "plc", "40001", "40002");
    CO_ASSERT(first.has_value(), first.error().to_string());
    config::GatewayConfig next = cfg;
    GetParam().change(next);
    const auto in_force = h->poll_plan("plc");
    co_await h->on_reload(next);
    EXPECT_EQ(h->cached_device_ids().empty(), GetParam().reconnects);
    EXPECT_EQ(h->poll_plan("plc") == in_force, !GetParam().replans);
    auto second = co_await poll(*h, "plc", "40001");
    CO_ASSERT(second.has_value(), second.error().to_string());
  });
  EXPECT_EQ(dev->built.size(), GetParam().reconnects ? 2u : 1u);
  EXPECT_EQ(capture.contains("southbound: device connection dropped (device removed or re-addressed by "
                             "reload)"),
            GetParam().reconnects);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, Reload,
    ::testing::Values(
        ReloadCase{"Unchanged", [](config::GatewayConfig&) {}, false},
        ReloadCase{"UnrelatedDeviceAdded",
                   [](config::GatewayConfig& c) {
                     c.devices.push_back(device("other", "127.0.0.1:9"));
                     c.points.push_back(point("other", "40001"));
                   },
                   false},
        ReloadCase{"PointUnitChanged", [](config::GatewayConfig& c) { c.points[1].unit = "bar"; }, false},
        ReloadCase{"EndpointChanged", [](config::GatewayConfig& c) { c.devices[0].endpoint = "127.0.0.1:1503"; },
                   true},
        ReloadCase{"SettingsChangedSameEndpoint",
                   [](config::GatewayConfig& c) { (*c.devices[0].custom)["rack"] = "1"; }, true},
        ReloadCase{"PointDataTypeChanged", [](config::GatewayConfig& c) { c.points[1].data_type = "int16"; },
                   false, true},
        ReloadCase{"PointRemoved", [](config::GatewayConfig& c) { c.points.pop_back(); }, false, true},
        ReloadCase{"PointAdded", [](config::GatewayConfig& c) { c.points.push_back(point("plc", "40003")); }, false,
                   true}),
    [](const auto& info) { return info.param.name; });

TEST_F(GroupPoll, ConnectWithAnotherPlanReplacesTheCachedDriver) {
  plc({point("plc", "40001")});
  const DevicePlan a = build_device_plans(cfg).at("plc");
  cfg.devices[0].endpoint = "127.0.0.1:1503";
  const DevicePlan b = build_device_plans(cfg).at("plc");
  ConnectionTable table(fake_factories(dev, {"modbus-tcp"}));
  run_bounded([&]() -> asio::awaitable<void> {
    auto first = co_await table.connect_driver("plc", a);
    auto same = co_await table.connect_driver("plc", a);
    CO_ASSERT(first && same, "connect failed");
    EXPECT_EQ(*first, *same);
    auto other = co_await table.connect_driver("plc", b);
    CO_ASSERT(other.has_value(), other.error().to_string());
    EXPECT_NE(*other, *first);
  });
  EXPECT_EQ(dev->built.size(), 2u);
}

class MqttSource : public GroupPoll {
protected:
  void SetUp() override {
    cfg.devices = {device("m", "127.0.0.1:1883", Custom{{"client_id", "c1"}})};
    cfg.points = {point("m", "a/b", "mqtt"), sim_point("m", "s", 3)};
    cfg.points[1].protocol = "mqtt";
  }

  static asio::awaitable<void> yield() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
};

TEST_F(MqttSource, FirstPollStartsTheSubscriberThenHealthIsEnforced) {
  auto h = make();
  logging::ScopedCapture capture;
  run_bounded([&]() -> asio::awaitable<void> {
    auto first = co_await poll(*h, "m", "a/b", "s");
    CO_ASSERT(first.has_value(), first.error().to_string());
    EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"s"}));
    CO_ASSERT(subs.started == 1, "no subscriber started");
    auto down = co_await poll(*h, "m", "a/b", "s");
    CO_ASSERT(!down.has_value(), "a disconnected subscriber reported success");
    EXPECT_EQ(down.error().to_string(),
              "NetworkError: southbound mqtt: device m is not connected to its broker (127.0.0.1:1883)");
    subs.last->is_connected = true;
    subs.last->queued = {{"a/b", 1.5, 1, {}, 0}, {"a/b", 2.5, 3, "string \"on\" is not numeric", 5},
                         {"a/b", 1.5, 1, {}, 0, true}};
    auto up = co_await poll(*h, "m", "a/b");
    CO_ASSERT(up.has_value(), up.error().to_string());
    const std::vector<Sample> expected = {
        {std::nullopt, "a/b", 1.5, 1}, {std::nullopt, "a/b", 2.5, 3}, {std::nullopt, "a/b", 1.5, 1, true}};
    EXPECT_EQ(*up, expected);
    h.reset();  // its subscriber tasks end on this io_context
  });
  EXPECT_EQ(subs.started, 1);
  EXPECT_EQ(subs.last_earlier, nullptr);
  EXPECT_EQ(subs.last_capacity, 1024u);
  EXPECT_EQ(subs.last_backoff, ReconnectBackoff{});
  ASSERT_TRUE(subs.last_plan.has_value());
  ASSERT_EQ(subs.last_plan->subscriptions.size(), 1u);  // the simulated point is not subscribed
  EXPECT_EQ(subs.last_plan->subscriptions[0].topic, "a/b");
  bool logged = false;
  for (const auto& rec : capture.records()) {
    if (rec.message == "southbound: mqtt subscriber (re)started; health state is enforced from the next tick") {
      logged = rec.text("reason") == "first poll tick" && rec.text("device_id") == "m";
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(MqttSource, AllSimulatedPollNeverStartsASubscriber) {
  auto h = make();
  run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await poll(*h, "m", "s");
    CO_ASSERT(r.has_value(), r.error().to_string());
    h.reset();  // its subscriber tasks end on this io_context
  });
  EXPECT_EQ(subs.started, 0);
}

TEST_F(MqttSource, ReloadKeepsTheSubscriberForBlanksAroundTheEndpointAndDropsItWhenReaddressed) {
  auto h = make();
  logging::ScopedCapture capture;
  run_bounded([&]() -> asio::awaitable<void> {
    auto r1 = co_await poll(*h, "m", "a/b");
    CO_ASSERT(r1.has_value(), "first poll failed");
    config::GatewayConfig padded = cfg;
    padded.devices[0].endpoint = " 127.0.0.1:1883 ";
    co_await h->on_reload(padded);
    EXPECT_TRUE(h->has_mqtt_subscriber("m"));
    subs.last->is_connected = true;
    auto kept = co_await poll(*h, "m", "a/b");
    EXPECT_TRUE(kept.has_value());
    EXPECT_EQ(subs.started, 1);

    config::GatewayConfig moved = cfg;
    moved.devices[0].endpoint = "127.0.0.1:1884";
    co_await h->on_reload(moved);
    EXPECT_FALSE(h->has_mqtt_subscriber("m"));
    // Another broker holds other retained messages: nothing of the earlier one is handed on.
    co_await poll(*h, "m", "a/b");
    EXPECT_EQ(subs.started, 2);
    EXPECT_EQ(subs.last_earlier, nullptr);
    h.reset();  // its subscriber tasks end on this io_context
  });
  EXPECT_TRUE(capture.contains("southbound: mqtt subscriber dropped (device removed or re-addressed by reload)"));
}

TEST_F(MqttSource, ChangedIdentityRestartsTheSubscriberAndAnEndedTaskFailsThePoll) {
  auto h = make();
  logging::ScopedCapture capture;
  run_bounded([&]() -> asio::awaitable<void> {
    auto r2 = co_await poll(*h, "m", "a/b");
    CO_ASSERT(r2.has_value(), "first poll failed");
    const std::shared_ptr<MqttSourceChannel> first = subs.last;
    config::GatewayConfig renamed = cfg;
    (*renamed.devices[0].custom)["client_id"] = "c2";
    co_await h->on_reload(renamed);
    EXPECT_TRUE(h->has_mqtt_subscriber("m"));  // same endpoint: kept until the next poll
    auto restarted = co_await poll(*h, "m", "a/b");
    EXPECT_TRUE(restarted.has_value());
    EXPECT_EQ(subs.started, 2);
    EXPECT_EQ(subs.last_plan->client_id, "c2");
    // The broker hands the new subscription what the replaced one had: it learns what that was.
    EXPECT_EQ(subs.last_earlier, first.get());

    subs.finished_task = true;
    config::GatewayConfig again = renamed;
    (*again.devices[0].custom)["client_id"] = "c3";
    co_await h->on_reload(again);
    auto r3 = co_await poll(*h, "m", "a/b");
    CO_ASSERT(r3.has_value(), "restart poll failed");
    co_await yield();  // the started task ends
    auto ended = co_await poll(*h, "m", "a/b");
    CO_ASSERT(!ended.has_value(), "an ended subscriber reported success");
    EXPECT_EQ(ended.error().to_string(),
              "NetworkError: southbound mqtt: subscriber task for device m had exited (assembly failure "
              "or panic; see the daemon log for the reason); refusing to report an empty read as success");
    h.reset();  // its subscriber tasks end on this io_context
  });
  EXPECT_EQ(subs.started, 4);
  EXPECT_TRUE(capture.contains("southbound: mqtt subscriber task had exited; recreated it, but this tick "
                               "reports failure"));
}

}  // namespace
}  // namespace brenvo::southbound::test
