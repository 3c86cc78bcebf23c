// JSON forms of the configuration records: decoding from a JSON (or TOML-converted) tree or text
// by the shared record rules, and encoding in declaration order with each record's omissions.
//
// T is any record of model.hpp, or a list of OutletConfig, PointConfig, DeviceConfig,
// DeviceGroupConfig, RuleConfig, AlarmRuleConfig, MgmtAuthUser or MgmtAuthRole, or a device's
// custom map (std::map<std::string, std::string>). Errors carry the reason and the position:
// error.to_string() is "{reason} at line L column C".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "daemon/common/error.hpp"
#include "daemon/common/json/node.hpp"
#include "daemon/common/json/reader.hpp"
#include "daemon/config/model.hpp"

namespace brenvo::config {

enum class Form : std::uint8_t { Json, Toml };

template <class T>
std::expected<T, json::Error> from_node(const json::Node& node, Form form = Form::Json);

// One JSON value with nothing but white space around it.
template <class T>
std::expected<T, json::Error> from_json_text(std::string_view text);

template <class T>
nlohmann::ordered_json to_ordered_json(const T& value);

// Compact JSON text, as the configuration store writes it.
template <class T>
std::string to_json_text(const T& value);

// The data directory as JSON text; a path that is not valid UTF-8 cannot be written
// (ConfigError "path contains invalid UTF-8 characters").
Result<std::string> path_text(const std::filesystem::path& path);

}  // namespace brenvo::config
