// Inside the script host: the evaluation context that host functions reach, text and value
// conversions between the engine and the daemon, and the host objects. Only the script host's own
// files include this header (it pulls in the engine's API).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <duktape.h>
#include <nlohmann/json.hpp>

#include "daemon/script/types.hpp"

namespace brenvo::script {
class JobTicket;
class VarsStore;
}

namespace brenvo::script::engine {

struct Evaluation;

// Runs `body` on a fresh heap with our allocator, cap, deadline and fatal handler; a fatal error
// of the engine (or any exception) gives "script eval panicked (engine bug)" and the heap's
// memory is freed without the engine's help.
ScriptReply run_guarded(const Evaluation& job, const std::function<ScriptReply(duk_context*)>& body);

// One post job's point values.
struct PointsStore {
  std::unordered_map<std::string, double> values;
};

struct EvalContext {
  std::string scope;  // the job's device id (its script identity)
  // Set for scripts a probe brought: the name of that probe's own variables, never a device's.
  std::optional<std::string> probe_vars;
  // Otherwise: the configuration of the device its variables belong to (VarsScope::identity).
  std::string vars_identity;
  std::chrono::milliseconds timeout{kHttpRequestTimeout};
  // When the engine interrupts the job: no request of the script outlives it.
  std::chrono::steady_clock::time_point interrupt_at = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<VarsStore> vars;
  std::shared_ptr<PointsStore> points;
  std::shared_ptr<const ScriptTargets> targets;
  // Whether the job's caller still waits; absent in direct evaluations.
  std::shared_ptr<const JobTicket> ticket;
};

std::expected<EvalContext, ScriptError> current_eval_context();
void set_eval_context(EvalContext context);
void take_eval_context();

// ---- Texts ----
// The engine keeps a character beyond U+FFFF as a surrogate pair, each half in three bytes
// (CESU-8). UTF-8 for the daemon: pairs joined, a lone surrogate and any ill-formed byte U+FFFD.
std::string cesu_to_utf8(std::string_view internal);
// Pushes bytes as a string: ill-formed UTF-8 replaced by U+FFFD, characters beyond U+FFFF as the
// surrogate pairs the language sees.
void push_text(duk_context* ctx, std::string_view bytes);
// The string at `idx` (no conversion) as UTF-8.
std::string string_at(duk_context* ctx, duk_idx_t idx);
// JavaScript ToString of the value at `idx`, as UTF-8; the value stays as it was. Throws the
// script's exception into the engine when the conversion throws.
std::string value_to_string(duk_context* ctx, duk_idx_t idx);
// "0" or a decimal integer without leading zero below 2^32 - 1: a key the language treats as an
// array index.
bool is_array_index_key(std::string_view key);
// Throws a TypeError with the message into the engine.
[[noreturn]] void throw_type_error(duk_context* ctx, std::string_view message);

// ---- Values ----
// JavaScript to JSON. Throws a TypeError into the engine for a Symbol, an array longer than
// kMaxConvertedArray, nesting deeper than kMaxConvertedDepth, or a result beyond `max_bytes` of
// JSON text (`full_message` is that error's text). `bytes` receives the compact text's length.
nlohmann::json js_to_json(duk_context* ctx, duk_idx_t idx, std::size_t max_bytes,
                          std::string_view full_message, std::size_t& bytes);
// Pushes the JavaScript form of a JSON value.
void json_to_js(duk_context* ctx, const nlohmann::json& value);

// ---- Host objects ----
// Defines a function property that is writable and configurable but not enumerable.
void put_function(duk_context* ctx, duk_idx_t object, const char* name, duk_c_function fn, int length);
void install_common_globals(duk_context* ctx);  // vars, http, log, console
void install_request(duk_context* ctx, const RequestParts& request);
void install_response_and_points(duk_context* ctx, const ResponseParts& response);
// Pushes a response object.
void make_response(duk_context* ctx, std::uint16_t status, const HeaderList& headers,
                   std::string_view body);
// Reads the global `request` back after a pre script.
std::expected<RequestParts, ScriptError> read_back_request(duk_context* ctx);

duk_ret_t http_request(duk_context* ctx);

// The text of the error value at the top of the stack, as a script failure reports it.
std::string error_text(duk_context* ctx);
ScriptError map_exception(duk_context* ctx);

}  // namespace brenvo::script::engine
