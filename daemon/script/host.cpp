// The host objects of a job: vars, points, console and log, the request of pre scripts and the
// response of post scripts, and the read-back of the request once a pre script is done.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "daemon/codec/value.hpp"
#include "daemon/common/json/reader.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/script/engine.hpp"
#include "daemon/script/host.hpp"
#include "daemon/script/log_target.hpp"
#include "daemon/script/protected.hpp"
#include "daemon/script/vars_store.hpp"

namespace brenvo::script::engine {

namespace {

// The attributes a plain assignment would give, so scripts can change, list and delete what is
// defined with them.
constexpr duk_uint_t kDataProperty = DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE |
                                     DUK_DEFPROP_SET_ENUMERABLE | DUK_DEFPROP_SET_CONFIGURABLE;

// How native functions, which receive nothing but the engine context, find their job. run_in_heap
// sets it before any script code runs and clears it afterwards; one slot per thread suffices
// because a thread evaluates one job at a time.
thread_local std::optional<EvalContext> t_eval_context;

// Hands out a copy, whose shared pointers keep the stores alive for the length of the native call.
EvalContext context_or_throw(duk_context* ctx) {
  auto context = current_eval_context();
  if (!context) throw_type_error(ctx, context.error().to_string());
  return std::move(*context);
}

// ToString of argument i; a missing argument is undefined.
std::string arg_text(duk_context* ctx, duk_idx_t i) {
  // The functions are registered with variable arguments, so the top of the stack is the number
  // really passed. vars.get() therefore looks up the name "undefined".
  if (i >= duk_get_top(ctx)) return "undefined";
  return value_to_string(ctx, i);
}

[[noreturn]] void throw_vars_error(duk_context* ctx, VarsStore::Error error) {
  throw_type_error(ctx, vars_error_text(error));
}

VarsScope vars_scope(const EvalContext& context) {
  return context.probe_vars ? VarsScope{*context.probe_vars, true}
                            : VarsScope{context.scope, false, context.vars_identity};
}

// Defines key → the value on top of the stack as an ordinary data property of the object at `obj`.
void define_data(duk_context* ctx, duk_idx_t obj, std::string_view key) {
  // Made absolute before the push below, which would shift a relative index by one.
  obj = duk_normalize_index(ctx, obj);
  push_text(ctx, key);
  // The value is already on the stack, so the key lands above it; the definition wants the key
  // below the value, and then pops both.
  duk_swap_top(ctx, -2);
  duk_def_prop(ctx, obj, kDataProperty);
}

// Serves both log and console.log. Arguments are joined with single spaces after ToString, so a
// plain object shows as [object Object], and a toString that throws ends the call before anything
// is logged.
duk_ret_t console_log(duk_context* ctx) {
  const EvalContext context = context_or_throw(ctx);
  const duk_idx_t n = duk_get_top(ctx);
  std::string joined;
  for (duk_idx_t i = 0; i < n; ++i) {
    if (i > 0) joined.push_back(' ');
    joined += value_to_string(ctx, i);
  }
  BRENVO_LOG_DEBUG(kTarget).field("device_id", context.scope).msg("script log: {}", joined);
  return 0;
}

duk_ret_t vars_get(duk_context* ctx) {
  const EvalContext context = context_or_throw(ctx);
  const std::string name = arg_text(ctx, 0);
  auto found = context.vars->get(vars_scope(context), name);
  if (!found) throw_vars_error(ctx, found.error());
  if (*found) {
    json_to_js(ctx, **found);
  } else {
    // A missing variable and one that holds null look the same here; vars.has is the way to tell
    // them apart.
    duk_push_null(ctx);
  }
  return 1;
}

duk_ret_t vars_set(duk_context* ctx) {
  const EvalContext context = context_or_throw(ctx);
  const std::string name = arg_text(ctx, 0);
  // Makes slot 1 exist: a missing value becomes undefined, which is stored as null.
  if (duk_get_top(ctx) < 2) duk_set_top(ctx, 2);
  // A conversion that would outgrow the cap stops early, long before the JSON text is made.
  std::size_t estimate = 0;
  const std::string_view full = vars_error_text(VarsStore::Error::Full);
  // The estimate runs high for numbers: [1,2] counts 2 + 2 * 25 = 52 bytes but dumps to 5. Hence
  // the room of four times the cap here, while the store is given the dumped size.
  nlohmann::json value = js_to_json(ctx, 1, 4 * kVarsCapBytes, full, estimate);
  const std::size_t bytes = value.dump().size();
  // A probe forgets its variables once its jobs are over; a script it left behind, about to be
  // interrupted, must not make them again.
  if (context.probe_vars && context.ticket && context.ticket->caller_gone()) {
    // Checked after the conversion, not before, because the conversion can run getters of the
    // script and the caller may leave meanwhile.
    throw_type_error(ctx, "vars.set: the probe is over");
  }
  if (auto stored = context.vars->set(vars_scope(context), name, std::move(value), bytes); !stored) {
    throw_vars_error(ctx, stored.error());
  }
  // The script gets back its own value, not the converted copy: members that the conversion
  // dropped are still on it.
  duk_dup(ctx, 1);
  return 1;
}

duk_ret_t vars_has(duk_context* ctx) {
  const EvalContext context = context_or_throw(ctx);
  const std::string name = arg_text(ctx, 0);
  auto has = context.vars->has(vars_scope(context), name);
  if (!has) throw_vars_error(ctx, has.error());
  duk_push_boolean(ctx, *has ? 1 : 0);
  return 1;
}

duk_ret_t vars_keys(duk_context* ctx) {
  const EvalContext context = context_or_throw(ctx);
  auto keys = context.vars->keys(vars_scope(context));
  if (!keys) throw_vars_error(ctx, keys.error());
  duk_push_array(ctx);
  duk_uarridx_t i = 0;
  for (const std::string& key : *keys) {
    push_text(ctx, key);
    duk_put_prop_index(ctx, -2, i++);
  }
  return 1;
}

duk_ret_t vars_delete(duk_context* ctx) {
  const EvalContext context = context_or_throw(ctx);
  const std::string name = arg_text(ctx, 0);
  auto erased = context.vars->erase(vars_scope(context), name);
  if (!erased) throw_vars_error(ctx, erased.error());
  duk_push_boolean(ctx, *erased ? 1 : 0);
  return 1;
}

// Numbers are taken as they are, strings are parsed by the daemon's own rules, and everything else
// goes through JavaScript's ToNumber. All three paths meet at the finite check before anything is
// stored.
duk_ret_t points_set(duk_context* ctx) {
  const EvalContext context = context_or_throw(ctx);
  std::string id = arg_text(ctx, 0);
  // Blankness is merely tested: the id is stored untrimmed, so " a" and "a" are two points.
  if (text::is_blank(id)) throw_type_error(ctx, "points.set: point id must be a non-empty string");
  // A missing value becomes undefined, which converts to NaN and is refused below as not finite.
  if (duk_get_top(ctx) < 2) duk_set_top(ctx, 2);
  double value = 0;
  if (duk_is_number(ctx, 1)) {
    value = duk_get_number(ctx, 1);
  } else if (duk_is_string(ctx, 1) && !duk_is_symbol(ctx, 1)) {
    const std::string raw = string_at(ctx, 1);
    const std::string_view trimmed = text::trim(raw);
    // Integer text is exact where a JavaScript number no longer is: read it as a device's integer
    // text is read, never as the float64 next to it.
    const std::optional<Result<double>> whole = codec::integer_text_reading(trimmed);
    if (whole && !*whole) throw_type_error(ctx, fmt::format("points.set: {}", whole->error().message()));
    // whole has three outcomes: empty means the text is not an integer and goes to the float
    // parser, an error has been thrown just above, and a value is used as it stands.
    const auto parsed = whole ? std::expected<double, text::FloatError>(**whole) : text::parse_f64(trimmed);
    if (!parsed) {
      throw_type_error(ctx, fmt::format("points.set: value {} is not a number or numeric string",
                                        text::Quoted{raw}));
    }
    value = *parsed;
  } else {
    // The conversion works in place, so it gets a copy. The protected call replaces that copy with
    // the number, or with the error if a valueOf throws or the value is a symbol. By ToNumber,
    // true is stored as 1 and null as 0.
    duk_dup(ctx, 1);
    const duk_int_t rc = protected_call(ctx, 1, 1, [](duk_context* c) -> duk_ret_t {
      duk_to_number(c, -1);
      return 1;
    });
    if (rc != DUK_EXEC_SUCCESS) throw_type_error(ctx, "points.set: value must be a number or numeric string");
    value = duk_get_number(ctx, -1);
    duk_pop(ctx);
  }
  if (!std::isfinite(value)) {
    throw_type_error(ctx, "points.set: value must be finite (NaN/Infinity rejected)");
  }
  // Setting an id again replaces its value. The script receives the stored number, so
  // points.set("a", "12") returns 12 and not the string.
  context.points->values.insert_or_assign(std::move(id), value);
  duk_push_number(ctx, value);
  return 1;
}

duk_ret_t points_get(duk_context* ctx) {
  const EvalContext context = context_or_throw(ctx);
  const std::string id = arg_text(ctx, 0);
  const auto it = context.points->values.find(id);
  if (it == context.points->values.end()) {
    duk_push_null(ctx);
  } else {
    duk_push_number(ctx, it->second);
  }
  return 1;
}

duk_ret_t points_keys(duk_context* ctx) {
  const EvalContext context = context_or_throw(ctx);
  duk_push_array(ctx);
  duk_uarridx_t i = 0;
  for (const auto& [id, value] : context.points->values) {
    push_text(ctx, id);
    duk_put_prop_index(ctx, -2, i++);
  }
  return 1;
}

duk_ret_t response_json(duk_context* ctx) {
  duk_push_this(ctx);
  if (!duk_is_object(ctx, -1)) throw_type_error(ctx, "json() must be called on a response object");
  // The body is read at the time of the call, so a script that has replaced response.body gets its
  // own text parsed. A body that is no string is converted first.
  duk_get_prop_string(ctx, -1, "body");
  const std::string text = value_to_string(ctx, -1);
  std::string_view body = text;
  // As for the device's own read: one leading byte-order mark is no part of the document.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  // Read as the device's own read takes its answer: a number past the float64 range spoils only
  // itself (Infinity, as JSON.parse gives it), never the values beside it.
  auto tree = json::parse(body, json::Overflow::infinite);
  if (!tree) throw_type_error(ctx, fmt::format("json(): invalid JSON body: {}", tree.error().to_string()));
  json_to_js(ctx, json::to_value(*tree));
  return 1;
}

// Leaves one new object on the stack. A name that comes twice keeps its last value, and with
// lower_case so do names that differ in case alone: "ETag" and "etag" end up as one member.
void push_headers(duk_context* ctx, const HeaderList& headers, bool lower_case) {
  duk_push_object(ctx);
  for (const auto& [name, value] : headers) {
    push_text(ctx, value);
    define_data(ctx, -2, lower_case ? text::to_ascii_lower(name) : name);
  }
}

// Reads property `key` of the object at `obj` onto the stack; false (nothing pushed) when the
// read threw.
bool read_quietly(duk_context* ctx, duk_idx_t obj, const char* key) {
  // The protected call consumes this copy and leaves one value in its place, the property or the
  // error, so the object at obj stays where it was. A getter defined by the script can make the
  // read throw.
  duk_dup(ctx, obj);
  const duk_int_t rc = protected_call(ctx, 1, 1, [key](duk_context* c) -> duk_ret_t {
    duk_get_prop_string(c, -1, key);
    return 1;
  });
  if (rc == DUK_EXEC_SUCCESS) return true;
  duk_pop(ctx);
  return false;
}

// ToString of the value on top (popped); the JavaScript error's text when the conversion throws.
std::expected<std::string, std::string> text_of_top(duk_context* ctx) {
  std::string out;
  const duk_int_t rc = protected_call(ctx, 1, 1, [&out](duk_context* c) -> duk_ret_t {
    out = value_to_string(c, -1);
    return 0;
  });
  if (rc == DUK_EXEC_SUCCESS) {
    // The callback returns nothing, but the call was asked for one result, so an undefined has to
    // be popped here. The text itself travels through out.
    duk_pop(ctx);
    return out;
  }
  // Taken before the pop, since error_text expects the error on top of the stack.
  std::string failure = error_text(ctx);
  duk_pop(ctx);
  return std::unexpected(std::move(failure));
}

std::expected<std::string, ScriptError> read_back_text(duk_context* ctx, duk_idx_t request,
                                                       const char* key) {
  // A property whose read throws counts as empty text, whereas one that reads well but cannot be
  // converted is an error. A property the script deleted reads as undefined and comes back as the
  // text "undefined".
  if (!read_quietly(ctx, request, key)) return std::string();
  auto text = text_of_top(ctx);
  if (!text) return std::unexpected(ScriptError::internal(fmt::format("request.{} readback: {}", key, text.error())));
  return std::move(*text);
}

}  // namespace

std::expected<EvalContext, ScriptError> current_eval_context() {
  if (!t_eval_context) return std::unexpected(ScriptError::internal("native call outside script eval"));
  return *t_eval_context;
}

void set_eval_context(EvalContext context) { t_eval_context = std::move(context); }

// Has to follow every evaluation, failed ones included: the context shares ownership of the stores
// and the ticket, and would hold them until the thread's next job.
void take_eval_context() { t_eval_context.reset(); }

void put_function(duk_context* ctx, duk_idx_t object, const char* name, duk_c_function fn, int length) {
  object = duk_normalize_index(ctx, object);
  // The key is pushed before the function so that both lie in the order the last definition needs.
  // In between, the function's own length and name are defined at -3, beneath their key and value.
  duk_push_string(ctx, name);
  duk_push_c_function(ctx, fn, DUK_VARARGS);
  duk_push_string(ctx, "length");
  duk_push_int(ctx, length);
  // Forced because a function's length and name are not writable. The length is what scripts see;
  // the function accepts any number of arguments.
  duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_FORCE);
  duk_push_string(ctx, "name");
  duk_push_string(ctx, name);
  duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_FORCE);
  // Not enumerable, so a for-in loop over vars or points does not list their functions.
  duk_def_prop(ctx, object,
               DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_CLEAR_ENUMERABLE |
                   DUK_DEFPROP_SET_CONFIGURABLE);
}

// Installed for both phases. Each define_data consumes the object on top, so the global object is
// back on top before the next one is built.
void install_common_globals(duk_context* ctx) {
  duk_push_global_object(ctx);
  duk_push_object(ctx);
  put_function(ctx, -1, "get", vars_get, 1);
  put_function(ctx, -1, "set", vars_set, 2);
  put_function(ctx, -1, "has", vars_has, 1);
  put_function(ctx, -1, "keys", vars_keys, 0);
  put_function(ctx, -1, "delete", vars_delete, 1);
  define_data(ctx, -2, "vars");
  duk_push_object(ctx);
  put_function(ctx, -1, "request", http_request, 2);
  define_data(ctx, -2, "http");
  put_function(ctx, -1, "log", console_log, 0);
  duk_push_object(ctx);
  put_function(ctx, -1, "log", console_log, 0);
  define_data(ctx, -2, "console");
  duk_pop(ctx);
}

// The parts become ordinary writable members, which is how a pre script edits its request:
// read_back_request later reads the same names. Header names keep their spelling here.
void install_request(duk_context* ctx, const RequestParts& request) {
  duk_push_global_object(ctx);
  duk_push_object(ctx);
  push_text(ctx, request.method);
  define_data(ctx, -2, "method");
  push_text(ctx, request.url);
  define_data(ctx, -2, "url");
  push_headers(ctx, request.headers, false);
  define_data(ctx, -2, "headers");
  push_text(ctx, request.body);
  define_data(ctx, -2, "body");
  define_data(ctx, -2, "request");
  duk_pop(ctx);
}

// Leaves the response object on the stack for the caller to place. Header names are lower-cased,
// so a script finds "Content-Type" under headers["content-type"].
void make_response(duk_context* ctx, std::uint16_t status, const HeaderList& headers,
                   std::string_view body) {
  duk_push_object(ctx);
  duk_push_uint(ctx, status);
  define_data(ctx, -2, "status");
  push_headers(ctx, headers, true);
  define_data(ctx, -2, "headers");
  push_text(ctx, body);
  define_data(ctx, -2, "body");
  put_function(ctx, -1, "json", response_json, 0);
}

// The points functions keep nothing in the heap: they write to the store in the evaluation
// context, from which run_in_heap takes the result once the script is done.
void install_response_and_points(duk_context* ctx, const ResponseParts& response) {
  duk_push_global_object(ctx);
  make_response(ctx, response.status, response.headers, response.body);
  define_data(ctx, -2, "response");
  duk_push_object(ctx);
  put_function(ctx, -1, "set", points_set, 2);
  put_function(ctx, -1, "get", points_get, 1);
  put_function(ctx, -1, "keys", points_keys, 0);
  define_data(ctx, -2, "points");
  duk_pop(ctx);
}

std::expected<RequestParts, ScriptError> read_back_request(duk_context* ctx) {
  const ScriptError vanished = ScriptError::internal("request object vanished after pre script");
  duk_push_global_object(ctx);
  const duk_idx_t global = duk_get_top_index(ctx);
  if (!read_quietly(ctx, global, "request")) return std::unexpected(vanished);
  // The script may have assigned anything to request; null or a string ends the job with the same
  // error as a request that cannot be read.
  if (!duk_is_object(ctx, -1)) return std::unexpected(vanished);
  const duk_idx_t request = duk_get_top_index(ctx);

  RequestParts out;
  auto method = read_back_text(ctx, request, "method");
  if (!method) return std::unexpected(method.error());
  auto url = read_back_text(ctx, request, "url");
  if (!url) return std::unexpected(url.error());
  auto body = read_back_text(ctx, request, "body");
  if (!body) return std::unexpected(body.error());
  out.method = std::move(*method);
  out.url = std::move(*url);
  out.body = std::move(*body);

  // Headers that cannot be read, or that are no object, leave the list empty without an error; a
  // failure while listing them is reported.
  if (read_quietly(ctx, request, "headers")) {
    if (duk_is_object(ctx, -1)) {
      HeaderList headers;
      // One protected call covers the whole listing, because every getter and every conversion in
      // it can throw. The list is collected aside and handed over after success, so a partial one
      // is never used.
      const duk_int_t rc = protected_call(ctx, 1, 1, [&headers](duk_context* c) -> duk_ret_t {
        duk_enum(c, -1, DUK_ENUM_OWN_PROPERTIES_ONLY | DUK_ENUM_INCLUDE_NONENUMERABLE);
        while (duk_next(c, -1, 1) != 0) {
          std::string key = string_at(c, -2);
          // Setting a header to undefined removes it, but null is sent as the text "null". Index
          // keys such as "0" are skipped, as they are in the JSON conversion.
          if (!duk_is_undefined(c, -1) && !is_array_index_key(key)) {
            headers.emplace_back(std::move(key), value_to_string(c, -1));
          }
          duk_pop_2(c);
        }
        return 0;
      });
      if (rc != DUK_EXEC_SUCCESS) {
        return std::unexpected(ScriptError::internal(fmt::format("request.headers readback: {}", error_text(ctx))));
      }
      out.headers = std::move(headers);
    }
    duk_pop(ctx);
  }
  return out;
}

std::string error_text(duk_context* ctx) {
  std::string out;
  // Works on a copy and leaves the thrown value on the stack for the caller to pop. Reading name
  // and message may run script code that throws again, hence the protected call.
  duk_dup_top(ctx);
  const duk_int_t rc = protected_call(ctx, 1, 1, [&out](duk_context* c) -> duk_ret_t {
    if (duk_is_error(c, -1)) {
      duk_get_prop_string(c, -1, "name");
      std::string name = value_to_string(c, -1);
      duk_pop(c);
      duk_get_prop_string(c, -1, "message");
      std::string message = value_to_string(c, -1);
      duk_pop(c);
      // An Error with a blank message is shown by its name alone: "TypeError" rather than
      // "TypeError: ".
      out = text::trim(message).empty() ? std::move(name) : fmt::format("{}: {}", name, message);
    } else {
      out = value_to_string(c, -1);
    }
    return 0;
  });
  // Pops the callback's undefined or, if it threw, the second error, so that the original value is
  // on top again for the fallback.
  duk_pop(ctx);
  if (rc != DUK_EXEC_SUCCESS) {
    // The thrown value's own conversion threw: fall back to the engine's safe display form.
    duk_dup_top(ctx);
    // This conversion does not throw, but it works in place, so it too gets a copy.
    out = cesu_to_utf8(duk_safe_to_string(ctx, -1));
    duk_pop(ctx);
  }
  return out;
}

// Expects the thrown value on top of the stack and leaves it there.
ScriptError map_exception(duk_context* ctx) {
  std::string text = error_text(ctx);
  static constexpr std::string_view kPrefixes[] = {"Error: ",          "TypeError: ",   "RangeError: ",
                                                   "ReferenceError: ", "SyntaxError: ", "EvalError: ",
                                                   "URIError: "};
  for (const std::string_view prefix : kPrefixes) {
    if (text.starts_with(prefix)) {
      text.erase(0, prefix.size());
      // One prefix at most is removed: "Error: TypeError: x" becomes "TypeError: x". Names outside
      // the list stay, as in "MyError: x", and so does a bare "TypeError", which has no colon to
      // match.
      break;
    }
  }
  return ScriptError::script(std::move(text));
}

}  // namespace brenvo::script::engine
