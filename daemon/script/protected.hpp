// Protected calls into the engine with a C++ callable: an error thrown inside stays inside and
// leaves the error value on the stack, as the engine's own safe call does.
#pragma once

#include <duktape.h>

namespace brenvo::script::engine {

// Calls f(ctx) with the top `nargs` values as its arguments; leaves `nrets` values (on failure the
// error first). Returns DUK_EXEC_SUCCESS or DUK_EXEC_ERROR.
template <typename F>
duk_int_t protected_call(duk_context* ctx, duk_idx_t nargs, duk_idx_t nrets, F&& f) {
  using Fn = std::remove_reference_t<F>;
  return duk_safe_call(
      ctx, [](duk_context* c, void* udata) -> duk_ret_t { return (*static_cast<Fn*>(udata))(c); },
      static_cast<void*>(&f), nargs, nrets);
}

}  // namespace brenvo::script::engine
