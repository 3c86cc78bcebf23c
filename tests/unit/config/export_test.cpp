// The configuration export: one full document byte for byte, the default one, and its failure; the
// configuration backup read back whole, secrets included.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "daemon/config/export.hpp"
#include "daemon/config/toml.hpp"
#include "tests/unit/config/backup_steps.hpp"
#include "tests/unit/config/env_guard.hpp"
#include "tests/unit/config/full_config.hpp"

namespace {

using namespace brenvo;
using namespace brenvo::config;

// Secrets are redacted: the outlet password, a set password hash, the update signing key and the
// secret custom keys.
constexpr std::string_view kFullExport = R"json({
  "gateway": {
    "gateway_id": "gw-7",
    "data_dir": "/var/lib/brenvo",
    "cache": {
      "sqlite_path": "cache.db",
      "max_size_mb": 64,
      "retention_days": 30
    },
    "security": {
      "tls_cert_path": "/etc/brenvo/cert.pem",
      "tls_key_path": null,
      "web_auth_enabled": false
    },
    "ota": {
      "enabled": false,
      "manifest_url": "https://updates.example.com/m.json",
      "poll_interval_secs": 600,
      "signing_key_b64": "<redacted>",
      "current_version": 12
    }
  },
  "outlets": [
    {
      "name": "cloud",
      "broker": "mqtts://broker.example.com:8883",
      "topic_prefix": "plant/1",
      "qos": 2,
      "tls": true,
      "ca_cert_path": "ca.pem",
      "client_cert_path": "client.pem",
      "client_key_path": "client.key",
      "server_name": "broker.example.com",
      "alpn": [
        "mqtt"
      ],
      "encoding": "json",
      "username": "gw",
      "password": "<redacted>",
      "device_filter": "ids",
      "device_ids": [
        "plc-1"
      ]
    },
    {
      "name": "local",
      "broker": "mqtt://127.0.0.1:1883",
      "topic_prefix": "telemetry",
      "qos": 1,
      "tls": false,
      "encoding": "protobuf",
      "device_filter": null,
      "device_ids": []
    }
  ],
  "points": [
    {
      "device_id": "plc-1",
      "point_id": "40001",
      "protocol": "modbus-tcp",
      "address": "40001",
      "endpoint": "10.0.0.5:502",
      "frequency_ms": 500,
      "push_enabled": false,
      "name": "温度",
      "data_type": "f32",
      "byte_order": "ABCD",
      "unit": "°C",
      "deadband": 0.5,
      "target_key": "temp",
      "point_type": "derived",
      "formula": "a * 2",
      "sim_enabled": true,
      "sim_mode": "sine",
      "sim_min": -1.0,
      "sim_max": 1e-7,
      "sim_dec": 2,
      "sim_period_ms": 60000
    },
    {
      "device_id": "plc-1",
      "point_id": "40002",
      "protocol": "modbus-tcp",
      "address": "40002",
      "frequency_ms": 1000,
      "push_enabled": true,
      "point_type": "physical",
      "sim_enabled": false
    }
  ],
  "devices": [
    {
      "device_id": "plc-1",
      "name": "Line \"A\"\nPLC",
      "enabled": false,
      "protocol": "modbus-tcp",
      "group_id": "g1",
      "endpoint": "10.0.0.5",
      "poll_interval_ms": 250,
      "custom": {
        "Client_Secret": "<redacted>",
        "api_token": "<redacted>",
        "password": "<redacted>",
        "unit_id": "1"
      }
    },
    {
      "device_id": "meter-2",
      "enabled": true
    }
  ],
  "device_groups": [
    {
      "id": "g1",
      "name": "Hall 1"
    }
  ],
  "rules": [
    {
      "id": "r1",
      "name": "hot",
      "forwarder_id": "cloud",
      "when": {
        "conditions": [
          {
            "field": "value",
            "kind": "cmp",
            "op": "gt",
            "value": 10.0
          },
          {
            "condition": {
              "field": "quality",
              "kind": "cmp",
              "op": "eq",
              "value": "BAD"
            },
            "kind": "not"
          }
        ],
        "kind": "and"
      },
      "actions": [
        {
          "kind": "publish",
          "topic": "alerts/hot"
        },
        {
          "fields": {
            "v": "value"
          },
          "kind": "remap"
        }
      ],
      "select": [
        "value",
        "ts"
      ],
      "depends_on": [
        "r0"
      ],
      "priority": -5,
      "enabled": false
    },
    {
      "id": "r0",
      "name": "all",
      "priority": 0,
      "enabled": true
    }
  ],
  "alarms": {
    "enabled": true,
    "rules": [
      {
        "id": "a1",
        "name": "over",
        "level": "critical",
        "source_type": "point",
        "condition": "value > threshold",
        "threshold": 80.0,
        "device_id": "plc-1",
        "point_id": "40001",
        "op": "gt",
        "duration_ms": 0,
        "suppress_ms": 60000,
        "enabled": false
      },
      {
        "id": "a2",
        "enabled": true
      }
    ]
  },
  "mgmt_auth": {
    "users": [
      {
        "name": "admin",
        "role": "admin",
        "password_hash": "<redacted>",
        "display_name": "管理员",
        "status": "active",
        "created_at_ms": 1700000000000,
        "last_login_at_ms": 0,
        "generation": "<redacted>"
      },
      {
        "name": "viewer",
        "role": "ops",
        "password_hash": ""
      }
    ],
    "roles": [
      {
        "id": "ops",
        "name": "Operators",
        "permissions": [
          "device.read",
          "device.read"
        ],
        "builtin": false
      }
    ]
  },
  "settings": {
    "backup_policy": {
      "auto_before_write": false,
      "retention_count": 5,
      "interval_min": 60
    },
    "updates": {
      "source_url": ""
    },
    "oem": {
      "brand_name": "Acme",
      "brand_subtitle": "工业边缘数据采集网关",
      "brand_tagline": "",
      "brand_footer": "",
      "brand_logo": "",
      "brand_color": "#000000"
    }
  },
  "ops": {
    "scheduled_restart_at": "03:30"
  }
})json";

constexpr std::string_view kDefaultExport = R"json({
  "gateway": {
    "gateway_id": "gw-unset",
    "data_dir": "data",
    "cache": {
      "sqlite_path": "brenvo.db",
      "max_size_mb": 512,
      "retention_days": 7
    },
    "security": {
      "tls_cert_path": null,
      "tls_key_path": null,
      "web_auth_enabled": true
    },
    "ota": {
      "enabled": true,
      "manifest_url": null,
      "poll_interval_secs": 3600,
      "signing_key_b64": "<redacted>",
      "current_version": 0
    }
  },
  "outlets": [],
  "points": [],
  "settings": {
    "backup_policy": {
      "auto_before_write": true,
      "retention_count": 20,
      "interval_min": 0
    },
    "oem": {
      "brand_name": "数据网关控制台",
      "brand_subtitle": "工业边缘数据采集网关",
      "brand_tagline": "",
      "brand_footer": "",
      "brand_logo": "",
      "brand_color": "#17C3B2"
    }
  },
  "ops": {}
})json";

TEST(Export, FullConfigurationLayout) {
  EnvGuard env;
  auto c = parse_toml(kFullToml);
  ASSERT_TRUE(c) << c.error().to_string();
  auto doc = export_json(*c);
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(*doc, kFullExport);
}

TEST(Export, DefaultConfigurationLeavesOutEmptyOptionalSections) {
  EnvGuard env;
  auto doc = export_json(GatewayConfig{});
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, kDefaultExport);
}

TEST(Export, PresentButEmptySectionsAreWritten) {
  EnvGuard env;
  GatewayConfig c;
  c.alarms.emplace();
  c.mgmt_auth.emplace();
  DeviceConfig device;
  device.device_id = "d";
  device.custom.emplace();
  c.devices.push_back(device);
  auto doc = export_json(c);
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("\"alarms\": {\n    \"enabled\": false,\n    \"rules\": []\n  },"), std::string::npos);
  EXPECT_NE(doc->find("\"mgmt_auth\": {\n    \"users\": []\n  },"), std::string::npos);
  EXPECT_NE(doc->find("\"custom\": {}"), std::string::npos);
}

TEST(Backup, ReadsBackTheWholeConfigurationWithItsSecrets) {
  EnvGuard env;
  auto full = parse_toml(kFullToml);
  ASSERT_TRUE(full) << full.error().to_string();
  GatewayConfig empty_sections;
  empty_sections.alarms.emplace();
  empty_sections.mgmt_auth.emplace();
  for (const GatewayConfig& c : {*full, GatewayConfig{}, empty_sections}) {
    auto text = export_backup_json(c);
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_TRUE(text->ends_with("}\n"));
    EXPECT_EQ(text->find(kExportRedacted), std::string::npos);
    auto back = parse_backup_json(*text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(*back == c) << *text;
  }
  ASSERT_TRUE(full->mgmt_auth && !full->mgmt_auth->users.empty() && !full->outlets.empty());
  EXPECT_NE(export_backup_json(*full)->find(full->mgmt_auth->users[0].password_hash), std::string::npos);

  auto broken = parse_backup_json("{\"gateway\": 5}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::ConfigError);
  EXPECT_TRUE(broken.error().message().starts_with("backup parse: ")) << broken.error().message();
}

// A backup whose points are kept from the one before is the same text, byte for byte, as one
// written whole, whether the points are shared with the ones kept, some of them changed, added,
// removed or moved, or none: its pieces, one after the other, are that text.
TEST(Backup, KeptPointsGiveTheSameTextAsABackupWrittenWhole) {
  EnvGuard env;
  auto full = parse_toml(kFullToml);
  ASSERT_TRUE(full) << full.error().to_string();
  ASSERT_FALSE(full->points.empty());
  BackupPointsText kept;
  GatewayConfig c = *full;
  for (const auto& [name, edit] : test::backup_change_steps(*full)) {
    SCOPED_TRACE(name);
    edit(c);
    auto pieces = export_backup_pieces(c, kept);
    ASSERT_TRUE(pieces) << pieces.error().to_string();
    const std::string whole = *export_backup_json(c);
    EXPECT_EQ(pieces->joined(), whole);
    EXPECT_EQ(pieces->size(), whole.size());
  }
  c.gateway.data_dir = std::string("/srv/\xc3\x28");
  auto refused = export_backup_pieces(c, kept);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "path contains invalid UTF-8 characters");
}

// A plant's points are kept in runs of points: changes anywhere among them (at the ends of runs,
// across several, added where runs meet, many in a row) still give the text written whole.
TEST(Backup, KeptRunsOfManyPointsGiveTheSameTextAsABackupWrittenWhole) {
  EnvGuard env;
  GatewayConfig c;
  std::vector<PointConfig> points;
  for (int i = 0; i < 5 * static_cast<int>(kPointsPerRun) + 7; ++i) {
    PointConfig p;
    p.device_id = "plc-" + std::to_string(i / 30);
    p.point_id = std::to_string(40001 + i);
    p.protocol = "modbus-tcp";
    p.address = std::to_string(40001 + i);
    points.push_back(p);
  }
  c.points = std::move(points);
  BackupPointsText kept;
  std::mt19937 random(7);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const auto at = [&](std::size_t i) { return std::as_const(c).points.begin() + static_cast<std::ptrdiff_t>(i); };
  int added = 0;
  for (int step = 0; step < 120; ++step) {
    SCOPED_TRACE(step);
    const std::size_t n = c.points.size();
    // Never fewer than three runs' worth, so that the deletions always have room.
    std::size_t kind = step < 12 ? step % 4 : pick(5);
    if (n < 4 * kPointsPerRun && (kind == 2 || kind == 3)) kind = 4;
    const std::size_t run_end = std::min(kPointsPerRun * (pick(4) + 1), n - 1);
    switch (kind) {
      case 0:  // one changed, at a run's end or anywhere
        c.points[step < 12 ? run_end - 1 : pick(n)].unit = "u" + std::to_string(step);
        break;
      case 1: {  // one added, where two runs meet or anywhere
        PointConfig p = *at(pick(n));
        p.point_id = "5" + std::to_string(added++);
        c.points.insert(at(step < 12 ? run_end : pick(n + 1)), p);
        break;
      }
      case 2:  // one deleted
        c.points.erase(at(pick(n)));
        break;
      case 3: {  // a stretch across runs deleted
        const std::size_t from = pick(n - 2 * kPointsPerRun);
        c.points.erase(at(from), at(from + kPointsPerRun + pick(kPointsPerRun)));
        break;
      }
      default: {  // a stretch across runs added
        std::vector<PointConfig> more(kPointsPerRun + pick(kPointsPerRun), *at(pick(n)));
        for (auto& p : more) p.point_id = "6" + std::to_string(added++);
        c.points.insert(at(pick(n + 1)), more.begin(), more.end());
      }
    }
    auto pieces = export_backup_pieces(c, kept);
    ASSERT_TRUE(pieces) << pieces.error().to_string();
    ASSERT_EQ(pieces->joined(), *export_backup_json(c));
  }
}

TEST(Export, DataDirThatIsNotUtf8FailsTheExport) {
  GatewayConfig c;
  c.gateway.data_dir = std::string("/srv/\xc3\x28");
  auto doc = export_json(c);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind(), ErrorKind::ConfigError);
  EXPECT_EQ(doc.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
