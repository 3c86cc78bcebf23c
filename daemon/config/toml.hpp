// The TOML form of the configuration document (read when a configuration file is rolled back).
// The TOML reader stays inside toml.cpp: its header is slow to compile.
#pragma once

#include <expected>
#include <string_view>

#include "daemon/common/error.hpp"
#include "daemon/common/json/node.hpp"
#include "daemon/common/json/reader.hpp"
#include "daemon/config/model.hpp"

namespace brenvo::config {

// Reads the document and applies the environment overrides. Fails with ConfigError
// "toml parse: line L, column C: {reason}".
Result<GatewayConfig> parse_toml(std::string_view text);

// The document as the same tree the JSON reader gives (decode records from it with
// from_node<T>(tree, Form::Toml)). Table members stand in document order; positions are where
// each value or key begins. Dates and times become a map, which no record accepts.
std::expected<json::Node, json::Error> toml_tree(std::string_view text);

// "line L, column C: {reason}".
std::string toml_error_text(const json::Error& error);

}  // namespace brenvo::config
