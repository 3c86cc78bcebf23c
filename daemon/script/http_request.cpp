// http.request: a script's own HTTP/1.1 request, made on the worker thread's private runtime with
// the gateway's client, to the device's own target or a listed one only.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/script/engine.hpp"
#include "daemon/script/host.hpp"
#include "daemon/script/protected.hpp"
#include "daemon/script/script_http.hpp"

namespace brenvo::script::engine {

duk_ret_t http_request(duk_context* ctx) {
  auto context = current_eval_context();
  if (!context) throw_type_error(ctx, context.error().to_string());
  const duk_idx_t argc = duk_get_top(ctx);

  ScriptHttpRequest request;
  request.method = text::to_ascii_upper(text::trim(argc > 0 ? value_to_string(ctx, 0) : std::string("undefined")));
  request.url = argc > 1 ? value_to_string(ctx, 1) : std::string("undefined");
  if (request.method.empty()) throw_type_error(ctx, "http.request: method must be a non-empty string");

  if (argc >= 3 && duk_is_object(ctx, 2)) {
    // A throwing read of `headers` or `body` counts as absent; the conversions of what was read
    // throw on into the script.
    duk_dup(ctx, 2);
    if (protected_call(ctx, 1, 1, [](duk_context* c) -> duk_ret_t {
          duk_get_prop_string(c, -1, "headers");
          return 1;
        }) == DUK_EXEC_SUCCESS &&
        duk_is_object(ctx, -1)) {
      const duk_idx_t headers = duk_get_top_index(ctx);
      duk_enum(ctx, headers, DUK_ENUM_OWN_PROPERTIES_ONLY | DUK_ENUM_INCLUDE_NONENUMERABLE);
      while (duk_next(ctx, -1, 1) != 0) {
        std::string key = string_at(ctx, -2);
        if (!is_array_index_key(key)) request.headers.emplace_back(std::move(key), value_to_string(ctx, -1));
        duk_pop_2(ctx);
      }
      duk_pop(ctx);
    }
    duk_pop(ctx);
    duk_dup(ctx, 2);
    if (protected_call(ctx, 1, 1, [](duk_context* c) -> duk_ret_t {
          duk_get_prop_string(c, -1, "body");
          return 1;
        }) == DUK_EXEC_SUCCESS &&
        !duk_is_null_or_undefined(ctx, -1)) {
      request.body = value_to_string(ctx, -1);
    }
    duk_pop(ctx);
  }

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(context->interrupt_at -
                                                                          std::chrono::steady_clock::now());
  const auto limit = std::clamp(left, std::chrono::milliseconds::zero(), context->timeout);
  // The request ends with the job: a caller that left takes its script's requests with it.
  std::function<bool()> stop;
  if (context->ticket) stop = [ticket = context->ticket] { return ticket->caller_gone(); };
  auto outcome = send_script_request(request, *context->targets, limit, std::move(stop));
  if (!outcome) {
    const ScriptHttpFailure& failure = outcome.error();
    switch (failure.kind) {
      case ScriptHttpFailure::Kind::Timeout: throw_type_error(ctx, "http.request timeout");
      case ScriptHttpFailure::Kind::Runtime:
        throw_type_error(ctx, fmt::format("http.request: {}",
                                          ScriptError::internal(fmt::format("script http runtime unavailable: {}",
                                                                            failure.message))
                                              .to_string()));
      case ScriptHttpFailure::Kind::Client: break;
    }
    throw_type_error(ctx, fmt::format("http.request failed: {}", ScriptError::script(failure.message).to_string()));
  }
  make_response(ctx, outcome->status, outcome->headers, outcome->body);
  return 1;
}

}  // namespace brenvo::script::engine
