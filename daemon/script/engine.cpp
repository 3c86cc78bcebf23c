// One job per fresh engine heap: our allocator counts the heap's bytes against its cap and can free
// every block of a heap the engine gave up on; the interrupt check carries the job's deadline and
// its caller's presence, and the count of loop iterations bounds its loops.
#include "daemon/script/engine.hpp"

#include <cstdlib>
#include <functional>
#include <new>

#include <fmt/format.h>
#include <utility>

#include "daemon/logging/logging.hpp"
#include "daemon/script/host.hpp"
#include "daemon/script/log_target.hpp"
#include "daemon/script/protected.hpp"
#include "daemon/script/vars_store.hpp"

// Defined next to the engine's source: throws the engine's fatal exception type.
[[noreturn]] void brenvo_duk_throw_fatal(const char* message);

namespace brenvo::script::engine {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Every block of a heap carries this header, so the heap's bytes are known and a heap the engine
// abandoned (after a fatal error) can still be freed block by block.
struct alignas(std::max_align_t) Block {
  Block* prev;
  Block* next;
  std::size_t size;
};

struct HeapGuard {
  Block head{&head, &head, 0};
  std::size_t used = 0;
  std::size_t cap = kHeapCapBytes;
  SteadyClock::time_point interrupt_at = SteadyClock::time_point::max();
  const JobTicket* ticket = nullptr;  // absent in direct evaluations
  std::uint64_t loop_iterations = 0;
  // Steps of the engine's long native calls (property accesses, JSON values, string compares).
  std::uint64_t native_steps = 0;
  // The last counted backward jump: where it left (the instruction after the jump) and where it
  // landed. Zero when the next one counts whatever it is.
  std::uintptr_t counted_from = 0;
  std::uintptr_t counted_to = 0;

  HeapGuard() = default;
  HeapGuard(const HeapGuard&) = delete;
  HeapGuard& operator=(const HeapGuard&) = delete;

  void link(Block* b) {
    b->prev = &head;
    b->next = head.next;
    head.next->prev = b;
    head.next = b;
  }
  static void unlink(Block* b) {
    b->prev->next = b->next;
    b->next->prev = b->prev;
  }
  void release_all() {
    while (head.next != &head) {
      Block* b = head.next;
      unlink(b);
      std::free(b);
    }
    used = 0;
  }
};

Block* block_of(void* p) { return static_cast<Block*>(p) - 1; }

void* guard_alloc(void* udata, duk_size_t size) {
  auto* g = static_cast<HeapGuard*>(udata);
  const std::size_t total = size + sizeof(Block);
  if (total > g->cap - g->used) return nullptr;
  auto* b = static_cast<Block*>(std::malloc(total));
  if (b == nullptr) return nullptr;
  b->size = total;
  g->link(b);
  g->used += total;
  return b + 1;
}

void guard_free(void* udata, void* ptr) {
  if (ptr == nullptr) return;
  auto* g = static_cast<HeapGuard*>(udata);
  Block* b = block_of(ptr);
  HeapGuard::unlink(b);
  g->used -= b->size;
  std::free(b);
}

void* guard_realloc(void* udata, void* ptr, duk_size_t size) {
  if (ptr == nullptr) return guard_alloc(udata, size);
  if (size == 0) {
    guard_free(udata, ptr);
    return nullptr;
  }
  auto* g = static_cast<HeapGuard*>(udata);
  Block* b = block_of(ptr);
  const std::size_t old_total = b->size;
  const std::size_t total = size + sizeof(Block);
  if (total > old_total && total - old_total > g->cap - g->used) return nullptr;
  HeapGuard::unlink(b);
  auto* moved = static_cast<Block*>(std::realloc(b, total));
  if (moved == nullptr) {
    g->link(b);
    return nullptr;
  }
  moved->size = total;
  g->link(moved);
  g->used = g->used - old_total + total;
  return moved + 1;
}

void fatal_handler(void* /*udata*/, const char* message) { brenvo_duk_throw_fatal(message); }

SteadyClock::time_point later(SteadyClock::time_point t, SteadyClock::duration d) {
  return t > SteadyClock::time_point::max() - d ? SteadyClock::time_point::max() : t + d;
}

// Globals of the engine itself that are no part of the language scripts are promised.
constexpr const char* kEngineGlobals[] = {"Duktape", "CBOR", "TextEncoder", "TextDecoder", "performance"};

// Runs the job in the heap; the engine's errors stay inside protected calls.
ScriptReply run_in_heap(duk_context* ctx, const Evaluation& job, const std::shared_ptr<VarsStore>& vars) {
  auto points = std::make_shared<PointsStore>();
  set_eval_context(EvalContext{job.device_id, job.probe_vars, job.vars_identity, kHttpRequestTimeout, later(job.deadline, kInterruptGrace),
                               vars, points, std::make_shared<const ScriptTargets>(job.targets), job.ticket});

  const bool paired = (job.phase == ScriptPhase::Pre) == std::holds_alternative<RequestParts>(job.payload);
  ScriptError setup_failure = ScriptError::internal("phase/payload mismatch (engine bug)");
  const duk_int_t setup = protected_call(ctx, 0, 1, [&](duk_context* c) -> duk_ret_t {
    duk_push_global_object(c);
    for (const char* name : kEngineGlobals) duk_del_prop_string(c, -1, name);
    duk_pop(c);
    install_common_globals(c);
    if (!paired) return 0;
    if (const auto* response = std::get_if<ResponseParts>(&job.payload)) {
      install_response_and_points(c, *response);
    } else {
      install_request(c, std::get<RequestParts>(job.payload));
    }
    return 0;
  });
  if (setup != DUK_EXEC_SUCCESS) {
    setup_failure = ScriptError::internal(fmt::format("script host setup: {}", error_text(ctx)));
  }
  duk_pop(ctx);
  if (setup != DUK_EXEC_SUCCESS || !paired) {
    take_eval_context();
    return std::unexpected(setup_failure);
  }

  const duk_int_t run = protected_call(ctx, 0, 1, [&job](duk_context* c) -> duk_ret_t {
    push_text(c, job.source);
    duk_push_string(c, "script");
    duk_compile(c, 0);
    duk_call(c, 0);
    return 1;
  });
  take_eval_context();
  if (run != DUK_EXEC_SUCCESS) return std::unexpected(map_exception(ctx));
  duk_pop(ctx);

  if (job.phase == ScriptPhase::Pre) {
    auto request = read_back_request(ctx);
    if (!request) return std::unexpected(request.error());
    return ScriptOutcome(std::move(*request));
  }
  return ScriptOutcome(PointValues(points->values.begin(), points->values.end()));
}

}  // namespace

ScriptReply run_guarded(const Evaluation& job, const std::function<ScriptReply(duk_context*)>& body) {
  HeapGuard guard;
  guard.interrupt_at = later(job.deadline, kInterruptGrace);
  guard.ticket = job.ticket.get();
  try {
    duk_context* ctx = duk_create_heap(guard_alloc, guard_realloc, guard_free, &guard, fatal_handler);
    if (ctx == nullptr) return std::unexpected(ScriptError::internal("script heap could not be created"));
    ScriptReply reply = body(ctx);
    duk_destroy_heap(ctx);
    return reply;
  } catch (const std::exception& e) {
    BRENVO_LOG_ERROR(kTarget)
        .field("device_id", job.device_id)
        .field("error", e.what())
        .msg("script eval panicked (engine bug)");
  } catch (...) {
    BRENVO_LOG_ERROR(kTarget).field("device_id", job.device_id).msg("script eval panicked (engine bug)");
  }
  // The engine's state is not to be trusted after a fatal error: its blocks are freed directly.
  take_eval_context();
  guard.release_all();
  return std::unexpected(ScriptError::internal("script eval panicked (engine bug)"));
}

ScriptReply evaluate(const Evaluation& job, const std::shared_ptr<VarsStore>& vars) {
  return run_guarded(job, [&](duk_context* ctx) { return run_in_heap(ctx, job, vars); });
}

void worker_main(thread::RequestReceiver<ScriptJob> jobs, std::shared_ptr<VarsStore> vars) {
  while (auto job = jobs.receive()) {
    // A job whose caller left while it waited in the queue is not run at all.
    const std::shared_ptr<JobTicket> ticket = job->work.ticket;
    if (ticket && !ticket->take()) continue;
    ScriptReply reply = evaluate(job->work, vars);
    // Done before the reply: a caller that dispatches its next job at once finds this worker idle.
    if (ticket) ticket->finish();
    job->reply.send(std::move(reply));
  }
}

}  // namespace brenvo::script::engine

// The engine's interrupt check (also made by the regular expression matcher): true from the job's
// interrupt time on, or once its caller has left, so the engine keeps throwing until the script has
// unwound.
int brenvo_duk_exec_timeout_check(void* udata) {
  const auto* g = static_cast<const brenvo::script::engine::HeapGuard*>(udata);
  if (g->ticket != nullptr && g->ticket->caller_gone()) return 1;
  return std::chrono::steady_clock::now() >= g->interrupt_at ? 1 : 0;
}

// The engine's long native calls (sorts, joins and searches over arrays, JSON, string searches)
// count their steps here: every 65,536 of them make the interrupt check, a few milliseconds apart
// at most, so such a call ends as soon as its caller has left too.
int brenvo_duk_native_steps(void* udata, unsigned long steps) {
  constexpr unsigned kCheckShift = 16;
  auto* g = static_cast<brenvo::script::engine::HeapGuard*>(udata);
  const std::uint64_t before = g->native_steps;
  g->native_steps += steps;
  if ((before >> kCheckShift) == (g->native_steps >> kCheckShift)) return 0;
  return brenvo_duk_exec_timeout_check(udata);
}

// Every loop iteration ends in a backward jump, but a `for` loop with an update expression makes
// two: from the end of its body back to the update, and from the update back to the test. The
// second starts inside the stretch the first one just jumped back over, and it is not counted. At
// most one jump goes uncounted after each counted one, so no script makes more than twice the
// limit in backward jumps whatever its shape.
int brenvo_duk_backward_jump(void* udata, const void* from, const void* to) {
  auto* g = static_cast<brenvo::script::engine::HeapGuard*>(udata);
  const auto source = reinterpret_cast<std::uintptr_t>(from);
  if (g->counted_to < source && source < g->counted_from) {
    g->counted_from = 0;
    g->counted_to = 0;
    return 0;
  }
  g->counted_from = source;
  g->counted_to = reinterpret_cast<std::uintptr_t>(to);
  return ++g->loop_iterations > brenvo::script::kMaxLoopIterations ? 1 : 0;
}
