// A configuration document that sets every record and most fields, for round trips and export.
#pragma once

#include <string_view>

// Supplies one TOML text as an inline constant, so the sources that include it share a single
// object. The raw string hands backslashes on untouched: \" and \n in the first device's name
// reach the TOML reader as escapes. Records refer to one another by id, so a rename has to be
// carried through: "plc-1" is named by the cloud outlet, both points and alarm rule a1, "g1" by
// that device, and "cloud" and "r0" by rule r1. Rule r1 depends on r0, which is declared after it.
// Lists such as outlets, points, devices and rules pair a full entry with a sparse one, putting
// set and unset members side by side.
inline constexpr std::string_view kFullToml = R"toml(
[gateway]
gateway_id = "gw-7"
data_dir = "/var/lib/brenvo"

[gateway.cache]
sqlite_path = "cache.db"
max_size_mb = 64
retention_days = 30

[gateway.security]
tls_cert_path = "/etc/brenvo/cert.pem"
web_auth_enabled = false

[gateway.ota]
enabled = false
manifest_url = "https://updates.example.com/m.json"
poll_interval_secs = 600
current_version = 12

[[outlets]]
name = "cloud"
broker = "mqtts://broker.example.com:8883"
topic_prefix = "plant/1"
qos = 2
tls = true
ca_cert_path = "ca.pem"
client_cert_path = "client.pem"
client_key_path = "client.key"
server_name = "broker.example.com"
alpn = ["mqtt"]
encoding = "json"
username = "gw"
password = "s3cret"
device_filter = "ids"
device_ids = ["plc-1"]

[[outlets]]
name = "local"
broker = "mqtt://127.0.0.1:1883"

[[points]]
device_id = "plc-1"
point_id = "40001"
protocol = "modbus-tcp"
address = "40001"
endpoint = "10.0.0.5:502"
frequency_ms = 500
push = false
name = "温度"
data_type = "f32"
byte_order = "ABCD"
unit = "°C"
deadband = 0.5
target_key = "temp"
point_type = "derived"
formula = "a * 2"
sim_enabled = true
sim_mode = "sine"
sim_min = -1
sim_max = 1e-7
sim_dec = 2
sim_period_ms = 60000

[[points]]
device_id = "plc-1"
point_id = "40002"
protocol = "modbus-tcp"
address = "40002"

[[devices]]
device_id = "plc-1"
name = "Line \"A\"\nPLC"
enabled = false
protocol = "modbus-tcp"
group_id = "g1"
endpoint = "10.0.0.5"
poll_interval_ms = 250
custom = { unit_id = "1", password = "pw", api_token = "tk", Client_Secret = "cs" }

[[devices]]
device_id = "meter-2"

[[device_groups]]
id = "g1"
name = "Hall 1"

[[rules]]
id = "r1"
name = "hot"
forwarder_id = "cloud"
when = { kind = "and", conditions = [
  { kind = "cmp", field = "value", op = "gt", value = 10 },
  { kind = "not", condition = { kind = "cmp", field = "quality", op = "eq", value = "BAD" } } ] }
actions = [ { kind = "publish", topic = "alerts/hot" }, { kind = "remap", fields = { v = "value" } } ]
select = ["value", "ts"]
depends_on = ["r0"]
priority = -5
enabled = false

[[rules]]
id = "r0"
name = "all"

[alarms]
enabled = true

[[alarms.rules]]
id = "a1"
name = "over"
level = "critical"
source_type = "point"
condition = "value > threshold"
threshold = 80
device_id = "plc-1"
point_id = "40001"
op = "gt"
duration_ms = 0
suppress_ms = 60000
enabled = false

[[alarms.rules]]
id = "a2"

[mgmt_auth]
[[mgmt_auth.users]]
name = "admin"
role = "admin"
password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"
display_name = "管理员"
status = "active"
created_at_ms = 1700000000000
last_login_at_ms = 0
generation = "5f2a09c4d1e8b7a3"

[[mgmt_auth.users]]
name = "viewer"
role = "ops"
password_hash = ""

[[mgmt_auth.roles]]
id = "ops"
name = "Operators"
permissions = ["device.read", "device.read"]
builtin = false

[settings.backup_policy]
auto_before_write = false
retention_count = 5
interval_min = 60

[settings.updates]
source_url = ""

[settings.oem]
brand_name = "Acme"
brand_color = "#000000"

[ops]
scheduled_restart_at = "03:30"
)toml";
