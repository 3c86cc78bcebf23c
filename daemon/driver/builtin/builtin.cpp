// The table of the protocol drivers of this build.
#include "daemon/driver/builtin/builtin.hpp"

#include "daemon/driver/ads/driver.hpp"
#include "daemon/driver/eip/driver.hpp"
#include "daemon/driver/fins/driver.hpp"
#include "daemon/driver/http/driver.hpp"
#include "daemon/driver/mc/driver.hpp"
#include "daemon/driver/modbus/driver.hpp"
#include "daemon/driver/opcua/driver.hpp"
#include "daemon/driver/s7/driver.hpp"

namespace brenvo::driver {

// The table is filled by the lambda that initialises the function's static, so it is built on the
// first call, and callers arriving meanwhile wait for it. Each call hands out another owner of the
// same table, const from then on, so nothing can be added through it.
std::shared_ptr<const southbound::DriverFactories> builtin_drivers() {
  static const std::shared_ptr<const southbound::DriverFactories> drivers = [] {
    auto table = std::make_shared<southbound::DriverFactories>();
    table->add("modbus-tcp", modbus::driver_binding());
    // Two protocol words may share one binding, as here and for http and https below.
    table->add("modbus-rtu", modbus::driver_binding());
    table->add("fins", fins::driver_binding());
    table->add("ads", ads::driver_binding());
    table->add("ethernet-ip", eip::driver_binding());
    table->add("s7", s7::driver_binding());
    table->add("mc", mc::driver_binding());
    table->add("opcua", opcua::driver_binding());
    table->add("http", http::driver_binding());
    table->add("https", http::driver_binding());
    return table;
  }();
  return drivers;
}

}  // namespace brenvo::driver
