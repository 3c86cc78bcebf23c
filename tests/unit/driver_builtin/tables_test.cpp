// Every protocol's table of what a device's answer speaks for, in one place, and the drivers'
// refusals of points before any traffic as the management API asks them.
#include <gtest/gtest.h>

#include <functional>

#include "daemon/driver/ads/driver.hpp"
#include "daemon/driver/builtin/builtin.hpp"
#include "daemon/driver/eip/frame.hpp"
#include "daemon/driver/fins/driver.hpp"
#include "daemon/driver/http/driver.hpp"
#include "daemon/driver/mc/driver.hpp"
#include "daemon/driver/modbus/driver.hpp"
#include "daemon/driver/opcua/driver.hpp"
#include "daemon/driver/s7/frame.hpp"
#include "daemon/southbound/plan.hpp"
#include "daemon/southbound/poll_plan.hpp"

namespace brenvo::driver {
namespace {

// One row of the fault table: the wording shown when the row fails, a call that puts one protocol
// code through its driver's classifier, and the verdict expected back. Fault::point blames the
// address or value that was asked for, while Fault::device blames the state of the device or the
// path to it.
struct FaultCase {
  const char* answer;
  // Wrapping the call hides the differing signatures, since eip::status_fault takes a status and
  // an extended status where the others take a single code, and it delays the call until the loop
  // reaches the row.
  std::function<Fault()> decide;
  Fault fault;
};

// The rows pin both sides of each protocol's split, so moving a code from one verdict to the other
// in a driver fails here under that code's label. This test covers only the Fault verdict; what
// the same codes mean for a write is checked separately below, and the two need not run in
// parallel: modbus 0x04 and 0x06 are both device faults, yet a write is unknown after the first
// and refused after the second.
TEST(FaultTables, EveryProtocolTellsAPointsAnswerFromTheDevicesOwn) {
  using F = Fault;
  // Some rows hold a rule beyond a plain code lookup. The fins code 0x9103 is 0x1103 with the top
  // bit 0x8000 set, and must classify as 0x1103 does. The eip status 0xFF is decided by its
  // extended status: 0x2105 and 0x2107 are the point's, 0x0000 is the device's. An mc code of 0
  // stands for an answer cut short, and an s7 class of 0 for an error carried by the item instead
  // of the header; both count against the point.
  const FaultCase cases[] = {
      {"modbus 0x01 illegal function", [] { return modbus::exception_fault(0x01); }, F::point},
      {"modbus 0x02 illegal data address", [] { return modbus::exception_fault(0x02); }, F::point},
      {"modbus 0x03 illegal data value", [] { return modbus::exception_fault(0x03); }, F::point},
      {"modbus 0x04 device failure", [] { return modbus::exception_fault(0x04); }, F::device},
      {"modbus 0x06 busy", [] { return modbus::exception_fault(0x06); }, F::device},
      {"modbus 0x0A gateway path", [] { return modbus::exception_fault(0x0A); }, F::device},
      {"modbus 0x0B gateway target", [] { return modbus::exception_fault(0x0B); }, F::device},
      {"mc 0xC056 beyond the area", [] { return mc::end_code_fault(0xC056); }, F::point},
      {"mc 0xC051 too many points", [] { return mc::end_code_fault(0xC051); }, F::point},
      {"mc 0x4031 device number out of range", [] { return mc::end_code_fault(0x4031); }, F::point},
      {"mc answer cut short", [] { return mc::end_code_fault(0); }, F::point},
      {"mc 0xC059 command not served", [] { return mc::end_code_fault(0xC059); }, F::device},
      {"mc 0xC05F not executable by the CPU", [] { return mc::end_code_fault(0xC05F); }, F::device},
      {"mc 0x4010 CPU running", [] { return mc::end_code_fault(0x4010); }, F::device},
      {"fins 0x1103 address range", [] { return fins::end_code_fault(0x1103); }, F::point},
      {"fins 0x1101 no area", [] { return fins::end_code_fault(0x1101); }, F::point},
      {"fins 0x2101 read-only", [] { return fins::end_code_fault(0x2101); }, F::point},
      {"fins 0x1103 with the relay flag", [] { return fins::end_code_fault(0x9103); }, F::point},
      {"fins 0x2201 wrong mode", [] { return fins::end_code_fault(0x2201); }, F::device},
      {"fins 0x0401 not supported", [] { return fins::end_code_fault(0x0401); }, F::device},
      {"fins 0x0101 local node", [] { return fins::end_code_fault(0x0101); }, F::device},
      {"ads 0x710 symbol not found", [] { return ads::error_fault(0x710); }, F::point},
      {"ads 0x703 invalid offset", [] { return ads::error_fault(0x703); }, F::point},
      {"ads 0x705 size", [] { return ads::error_fault(0x705); }, F::point},
      {"ads 0x707 not ready", [] { return ads::error_fault(0x707); }, F::device},
      {"ads 0x708 busy", [] { return ads::error_fault(0x708); }, F::device},
      {"ads 0x70A out of memory", [] { return ads::error_fault(0x70A); }, F::device},
      {"ads 0x719 timeout", [] { return ads::error_fault(0x719); }, F::device},
      {"ads 0x006 target port not found", [] { return ads::error_fault(0x006); }, F::device},
      {"ads 0x721 invalid array index", [] { return ads::error_fault(0x721); }, F::point},
      {"ads 0x724 missing licence", [] { return ads::error_fault(0x724); }, F::device},
      {"eip 0x05 no such tag", [] { return eip::status_fault(0x05, 0); }, F::point},
      {"eip 0x04 path segment", [] { return eip::status_fault(0x04, 0); }, F::point},
      {"eip 0xFF/0x2105 beyond the array", [] { return eip::status_fault(0xFF, 0x2105); }, F::point},
      {"eip 0xFF/0x2107 not the tag's type", [] { return eip::status_fault(0xFF, 0x2107); }, F::point},
      {"eip 0x02 resource unavailable", [] { return eip::status_fault(0x02, 0); }, F::device},
      {"eip 0x10 device state", [] { return eip::status_fault(0x10, 0); }, F::device},
      {"eip 0xFF of the controller's own", [] { return eip::status_fault(0xFF, 0x0000); }, F::device},
      {"s7 item return code", [] { return s7::answer_fault(0); }, F::point},
      {"s7 header error class", [] { return s7::answer_fault(0x81); }, F::device},
      {"opcua BadNodeIdUnknown", [] { return opcua::status_fault(0x80340000); }, F::point},
      {"opcua BadNotReadable", [] { return opcua::status_fault(0x803A0000); }, F::point},
      {"opcua BadTooManyOperations", [] { return opcua::status_fault(0x80100000); }, F::device},
      {"opcua BadServerHalted", [] { return opcua::status_fault(0x800E0000); }, F::device},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each wrong row, with its
  // label to tell them apart.
  for (const FaultCase& c : cases) EXPECT_EQ(c.decide(), c.fault) << c.answer;
}

// One row of the write table. The call yields a whole Answer, of which only the write member is
// compared; the fault side of these codes is not looked at here.
struct WriteCase {
  const char* answer;
  std::function<Answer()> decide;
  WriteOutcome write;
};

// An answer that refuses a write says nothing was written; one that cannot tell (a relay or a
// gateway whose target never answered, a failure while the device carried it out, a time-out it
// ran into) leaves the write possibly carried out; an acknowledgement took it.
TEST(WriteOutcomeTables, EveryProtocolTellsARefusalFromAnAnswerThatCannotTell) {
  using W = WriteOutcome;
  // Neighbouring codes are paired because the general class of an answer does not settle its
  // outcome. Modbus 0x05 arrives as an exception and still counts as taken. The eip status 0x01 is
  // unknown with extended status 0x0204 but refused with 0x0100. Among the opcua codes with the
  // Bad severity, the time-outs and BadDeviceFailure are unknown while the others listed are
  // refused, and both Uncertain codes are unknown. For http, 502 and 504 are unknown, but 503 is
  // refused.
  const WriteCase cases[] = {
      {"modbus 0x02 illegal data address", [] { return modbus::exception_answer(0x02); }, W::refused},
      {"modbus 0x04 server device failure", [] { return modbus::exception_answer(0x04); }, W::unknown},
      {"modbus 0x05 acknowledge", [] { return modbus::exception_answer(0x05); }, W::taken},
      {"modbus 0x06 busy", [] { return modbus::exception_answer(0x06); }, W::refused},
      {"modbus 0x0A gateway path unavailable", [] { return modbus::exception_answer(0x0A); }, W::refused},
      {"modbus 0x0B gateway target did not answer", [] { return modbus::exception_answer(0x0B); }, W::unknown},
      {"opcua BadTimeout", [] { return opcua::status_answer(0x800A0000); }, W::unknown},
      {"opcua BadRequestTimeout", [] { return opcua::status_answer(0x80850000); }, W::unknown},
      {"opcua BadDeviceFailure", [] { return opcua::status_answer(0x808B0000); }, W::unknown},
      {"opcua Uncertain", [] { return opcua::status_answer(0x40000000); }, W::unknown},
      {"opcua UncertainLastUsableValue", [] { return opcua::status_answer(0x40900000); }, W::unknown},
      {"opcua BadNodeIdUnknown", [] { return opcua::status_answer(0x80340000); }, W::refused},
      {"opcua BadUserAccessDenied", [] { return opcua::status_answer(0x801F0000); }, W::refused},
      {"opcua BadNoCommunication", [] { return opcua::status_answer(0x80310000); }, W::refused},
      {"opcua BadTooManyOperations", [] { return opcua::status_answer(0x80100000); }, W::refused},
      {"fins 0x0205 relay timed out", [] { return fins::end_code_answer(0x0205); }, W::unknown},
      {"fins 0x0204 remote node busy", [] { return fins::end_code_answer(0x0204); }, W::refused},
      {"fins 0x2101 read-only", [] { return fins::end_code_answer(0x2101); }, W::refused},
      {"mc answer cut short", [] { return mc::end_code_answer(0); }, W::unknown},
      {"mc 0xC056 beyond the area", [] { return mc::end_code_answer(0xC056); }, W::refused},
      {"mc 0x4010 CPU running", [] { return mc::end_code_answer(0x4010); }, W::refused},
      {"eip 0x01/0x0204 unconnected send timed out", [] { return eip::status_answer(0x01, 0x0204); }, W::unknown},
      {"eip 0x01/0x0100 connection in use", [] { return eip::status_answer(0x01, 0x0100); }, W::refused},
      {"eip 0x02 resource unavailable", [] { return eip::status_answer(0x02, 0); }, W::refused},
      {"eip 0x0E not settable", [] { return eip::status_answer(0x0E, 0); }, W::refused},
      {"ads 0x719 device timeout", [] { return ads::error_answer(0x719); }, W::unknown},
      {"ads 0x745 timeout elapsed", [] { return ads::error_answer(0x745); }, W::unknown},
      {"ads 0x708 busy", [] { return ads::error_answer(0x708); }, W::refused},
      {"ads 0x704 not permitted", [] { return ads::error_answer(0x704); }, W::refused},
      {"http 200", [] { return http::status_answer(200); }, W::taken},
      {"http 204", [] { return http::status_answer(204); }, W::taken},
      {"http 502 bad gateway", [] { return http::status_answer(502); }, W::unknown},
      {"http 504 gateway timeout", [] { return http::status_answer(504); }, W::unknown},
      {"http 503 unavailable", [] { return http::status_answer(503); }, W::refused},
      {"http 500 internal error", [] { return http::status_answer(500); }, W::refused},
      {"http 408 request timeout", [] { return http::status_answer(408); }, W::refused},
      {"http 404", [] { return http::status_answer(404); }, W::refused},
  };
  for (const WriteCase& c : cases) EXPECT_EQ(c.decide().write, c.write) << c.answer;
}

// What every poll would skip is refused when the point is saved: the driver's own words.
TEST(ReadChecks, APointTheDriverCannotReadIsRefusedBeforeAnyTraffic) {
  const auto& drivers = *builtin_drivers();
  struct Case {
    const char* protocol;
    const char* point;
    std::optional<std::string> data_type;
    const char* refusal;  // the refusal's start; "" where the driver reads the point
  };
  // The limits are tested from both sides. A uint32 takes two words, so at DM65534 it ends on
  // 65535 and passes, while at DM65535 it would need word 65536 and is refused, though a uint16
  // there still fits. Likewise D16777215 is device 0xFFFFFF, readable alone but not as the first
  // of two. D99999999 is out of range whatever its type. An absent data_type leaves the type to be
  // derived.
  const Case cases[] = {
      {"fins", "DM100", "uint32", ""},
      {"fins", "DM65534", "uint32", ""},
      {"fins", "DM65535", "uint16", ""},
      {"fins", "DM65535", "uint32", "fins: 2 words from DM65535 pass word 65535, the last a command addresses"},
      {"fins", "DM5.3", std::nullopt, "invalid fins point address DM5.3: DM area does not support bit access"},
      {"fins", "EM0", std::nullopt, "invalid fins point address EM0: unknown fins memory area"},
      {"mc", "D16777215", std::nullopt, ""},
      {"mc", "D16777215", "uint32", "mc: 2 point(s) from D16777215: device number above 0xFFFFFF"},
      {"mc", "D99999999", std::nullopt, "mc: D99999999: device number above 0xFFFFFF"},
      {"s7", "DB1.DBW0", std::nullopt, ""},
      {"s7", "V100", std::nullopt, "s7"},
      {"modbus-tcp", "40001", "float64", ""},
      {"modbus-tcp", "00001", std::nullopt, "invalid point address 00001"},
      {"ethernet-ip", "Program:Main.Speed", std::nullopt, ""},
      {"ethernet-ip", "My Tag", std::nullopt, "eip: invalid tag My Tag"},
      {"opcua", "ns=1;i=1030", "float64", ""},
      {"opcua", "ns=1;i=1030", std::nullopt, ""},
      {"opcua", "ns=1;i=1030", "text", "opc ua: node ns=1;i=1030 cannot be read as data_type text"},
      {"opcua", "ns=1;s=Temp", std::nullopt, "opc ua: string node id Temp is not supported"},
      {"ads", "MAIN.counter", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // Adds the protocol, point and type to a failure raised in this pass of the loop, with "-" for
    // a row that gives no data_type.
    SCOPED_TRACE(fmt::format("{} {} {}", c.protocol, c.point, c.data_type.value_or("-")));
    // Deriving the spec has to succeed even for the rows with a bad address, such as EM0, so that
    // the refusal under test comes from check_point_read.
    const auto spec = southbound::derive_decode_spec(c.point, c.protocol, c.data_type, std::nullopt);
    // ASSERT because *spec is dereferenced next; a failure ends the whole test, and the rows after
    // it do not run.
    ASSERT_TRUE(spec) << spec.error().to_string();
    const Result<void> read = southbound::check_point_read(drivers, c.protocol, c.point, *spec);
    // Compared as a string_view so that the text decides, not the pointer.
    if (std::string_view(c.refusal).empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds none.
      EXPECT_TRUE(read) << read.error().to_string();
      continue;
    }
    // Must stop here on an unexpected success, since the checks below read the error.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::ConfigError);
    // Only the start is matched, so a driver may add detail after it; the s7 row for V100 asks for
    // no more than the protocol's prefix.
    EXPECT_TRUE(read.error().message().starts_with(c.refusal)) << read.error().message();
  }
}

}  // namespace
}  // namespace brenvo::driver
