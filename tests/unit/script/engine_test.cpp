// The engine evaluated on the test's thread: phases and read-back, error texts, limits, the
// engine's own globals, texts between the engine and the daemon, and the fatal-error guard.
#include <chrono>
#include <thread>

#include "daemon/script/host.hpp"
#include "tests/unit/script/fixture.hpp"

namespace brenvo::script {
namespace {

using testing::EngineFixture;

// The first script writes two fields, so the URL and the headers must come back as they went in.
// The second replaces the whole object, which shows that the read-back looks up the global
// `request` afresh. It also shows that nothing is tidied on the way: `put` stays lower case, and
// the number 2 in a header comes back as the text "2".
TEST_F(EngineFixture, PreScriptRewritesTheRequestAndTheRestComesBackUnchanged) {
  auto out = request(pre("request.method = 'POST'; request.body = '{}';"));
  EXPECT_EQ(out, (RequestParts{"POST", "http://d:80/x", {{"A", "1"}}, "{}"}));
  out = request(pre("request = {method: 'put', url: 'http://e/y', headers: {B: 2}, body: 'b'}"));
  EXPECT_EQ(out, (RequestParts{"put", "http://e/y", {{"B", "2"}}, "b"}));
}

TEST_F(EngineFixture, PreScriptReadBackRules) {
  struct Case {
    const char* source;
    RequestParts expected;
  };
  // Fields are read back through string conversion, so a deleted body becomes the text "undefined"
  // and a null header value "null". Headers are more lenient: null in place of the object means no
  // headers, and an entry whose value is undefined or whose key is an array index such as '0' is
  // dropped.
  const Case cases[] = {
      {"delete request.body", {"GET", "http://d:80/x", {{"A", "1"}}, "undefined"}},
      {"request.headers = null", {"GET", "http://d:80/x", {}, ""}},
      {"request.headers = {'0': 'i', u: undefined, n: null, Z: 'z'}", {"GET", "http://d:80/x", {{"n", "null"}, {"Z", "z"}}, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(request(pre(c.source)), c.expected) << c.source;

  // Without an object under `request` there is nothing to read back. The job then fails and does
  // not fall back to the request as it was before the script.
  for (const char* gone : {"delete this.request", "request = 5"}) {
    EXPECT_EQ(failure(pre(gone)), "script engine internal error: request object vanished after pre script") << gone;
  }
  // The read-back itself can run script code, through a toString or a getter. What that code
  // throws is an internal error naming the field, and unlike an ordinary script error it keeps its
  // error name.
  EXPECT_EQ(failure(pre("request.url = {toString: function() { throw new Error('no') }}")),
            "script engine internal error: request.url readback: Error: no");
  EXPECT_EQ(failure(pre("request.headers = {get H() { throw new TypeError('h') }}")),
            "script engine internal error: request.headers readback: TypeError: h");
}

TEST_F(EngineFixture, FailuresLoseTheirErrorNameOnlyForTheStandardNames) {
  struct Case {
    const char* source;
    const char* text;
  };
  // An `Error` with an empty message converts to the bare word "Error", with no "Error: " prefix
  // to strip, so the name stays. The last row sets two points before it throws: the job still
  // yields only the failure, no partial points.
  const Case cases[] = {
      {"throw new TypeError('bad')", "script error: bad"},
      {"throw new Error('')", "script error: Error"},
      {"var e = new Error('x'); e.name = 'MyError'; throw e", "script error: MyError: x"},
      {"throw 'plain'", "script error: plain"},
      {"points.set('a', 1); points.set('b', 2); throw new RangeError('late')", "script error: late"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(post(c.source)), c.text) << c.source;

  // A pre script has no points: the reference error's text without its name.
  const auto r = pre("points.set('a', 1)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ScriptError::Kind::Script);
  // The rest of the message is the engine's own wording, so only the missing name and the mention
  // of `points` are checked.
  EXPECT_FALSE(r.error().message().starts_with("ReferenceError")) << r.error().message();
  EXPECT_NE(r.error().message().find("points"), std::string::npos) << r.error().message();
  // The mirror case: a post script has no `request`. The 14 characters compared are the length of
  // "script error: ". A source that does not compile is reported under the same prefix.
  EXPECT_EQ(failure(post("request")).substr(0, 14), "script error: ");
  EXPECT_TRUE(failure(post("var = ;")).starts_with("script error: ")) << failure(post("var = ;"));
}

TEST_F(EngineFixture, LoopsEndAfterAMillionIterationsWhateverTheirForm) {
  // The last source catches the limit error of its inner loop and goes round again. It ends only
  // because the count belongs to the whole script and is not renewed by a catch.
  for (const char* source : {"for(;;){}", "while(true){}", "do{}while(true)",
                             "var i=0; for(;;){ try { for(;;){} } catch(e) { i++ } }"}) {
    EXPECT_EQ(failure(post(source)), "script error: loop iteration limit exceeded") << source;
  }
  // Every form of loop gets the same number of iterations, just below the limit and just above it;
  // `continue` and a nested loop's iterations count once each.
  const std::string forms[] = {
      "var i=0; while (i < N) { n++; i++ }",
      "var i=0; do { n++; i++ } while (i < N)",
      "for (var i=0; i<N; i++) { n++ }",
      "for (var i=0; i<N; i++) { n++; if (i % 2) continue; }",
      "for (var i=0; i<N; i++) { n++; try { if (i % 2) continue; } finally {} }",
  };
  // N lies ten below and ten above a million, which leaves room for a form that checks its
  // condition once more than it runs its body. `n` is raised before any `continue`, so reading
  // 999990 back also proves that no iteration was lost.
  for (const std::string& form : forms) {
    const std::string below = "var N=999990, n=0; " + form + "; points.set('n', n)";
    EXPECT_EQ(points(post(below)), (PointValues{{"n", 999990}})) << form;
    const std::string above = "var N=1000010, n=0; " + form + "; points.set('n', n)";
    EXPECT_EQ(failure(post(above)), "script error: loop iteration limit exceeded") << form;
  }  // Nested: 1,000 outer and 999,000 inner iterations are a million.
  const std::string nested = "var n=0; for (var i=0; i<M; i++) { n++; for (var j=0; j<999; j++) n++ } points.set('n', n)";
  // Exactly a million still passes, so the limit is inclusive. One more outer pass gives 1001 * (1
  // + 999) = 1,001,000 iterations and fails.
  EXPECT_EQ(points(post("var M=1000; " + nested)), (PointValues{{"n", 1000000}}));
  EXPECT_EQ(failure(post("var M=1001; " + nested)), "script error: loop iteration limit exceeded");
}

TEST_F(EngineFixture, ACatastrophicRegexEndsWithItsJob) {
  // The closing "!" makes a match impossible, so the nested quantifiers try every way to split the
  // run of 40 letters, about 2^39 of them, before they could give up on the first position alone.
  const std::string subject = "var s = '" + std::string(40, 'a') + "!'; ";
  // Alone, the matcher gives up after its step limit and throws into the script.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(post(subject + "/(a+)+$/.test(s)")), "script error: regexp step limit");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // Past the job's deadline the matcher stops at once, also a script that catches and retries.
  for (const std::string& source : {subject + "/(a+)+$/.test(s)",
                                    subject + "for (;;) { try { /(a+)+$/.test(s) } catch (e) {} }"}) {
    engine::Evaluation job;
    job.device_id = "dev";
    job.source = source;
    job.payload = ResponseParts{};
    job.phase = ScriptPhase::Post;
    // Set back by the grace period, so that deadline plus grace has already passed when the script
    // starts, however long the grace is.
    job.deadline = std::chrono::steady_clock::now() - engine::kInterruptGrace;
    const auto begun = std::chrono::steady_clock::now();
    // The second source catches everything it can, so the expected text also shows that the
    // time-out is not swallowed by a `catch` and not reported as the step limit.
    EXPECT_EQ(failure(engine::evaluate(job, vars)), "script error: execution timeout") << source;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5)) << source;
  }
}

TEST_F(EngineFixture, ACallerThatLeftInterruptsTheScriptOrSkipsItsJob) {
  const auto tail_call = [](std::shared_ptr<JobTicket> ticket) {
    engine::Evaluation job;
    job.device_id = "dev";
    // This call runs on without using up the loop or the stack limit, so before the 20 second
    // deadline only the ticket can end it.
    job.source = "function f(){ return f() } f()";
    job.payload = ResponseParts{};
    job.phase = ScriptPhase::Post;
    job.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    job.ticket = std::move(ticket);
    return job;
  };
  // Running: interrupted as soon as the caller leaves, long before the deadline.
  auto ticket = std::make_shared<JobTicket>("dev", false);
  const auto started = std::chrono::steady_clock::now();
  // The thread holds its own share of the ticket, and the pause gives the evaluation time to get
  // going. The check that follows must not be a fatal one: returning before the join would destroy
  // a joinable thread and terminate the process.
  std::thread leaver([ticket] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ticket->leave();
  });
  EXPECT_EQ(failure(engine::evaluate(tail_call(ticket), vars)), "script error: execution timeout");
  leaver.join();
  // Ten seconds is half the job's deadline, so passing this bound means the caller's leaving ended
  // the script, not the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // Queued: a worker skips a job whose caller already left and takes the next one.
  auto [sender, receiver] = thread::request_channel<ScriptJob>();
  auto gone = std::make_shared<JobTicket>("dev", false);
  gone->leave();
  auto gone_reply = async::oneshot<ScriptReply>();
  ASSERT_TRUE(sender.send(ScriptJob{tail_call(gone), std::move(gone_reply.first)}));
  auto next_reply = async::oneshot<ScriptReply>();
  engine::Evaluation next = tail_call(std::make_shared<JobTicket>("dev", false));
  next.source = "points.set('ok', 1)";
  ASSERT_TRUE(sender.send(ScriptJob{std::move(next), std::move(next_reply.first)}));
  // The worker loop runs on this very thread, so both jobs have to be queued and the channel
  // closed beforehand; the closed and emptied channel is what lets the loop return.
  sender.close();
  const auto begun = std::chrono::steady_clock::now();
  engine::worker_main(std::move(receiver), vars);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  // An interrupted job would have answered with the time-out error. A receive without a value
  // means the reply end was dropped unused, so the job was skipped and not started.
  EXPECT_FALSE(testing::run_sync(gone_reply.second.recv()).has_value());
  const auto got = testing::run_sync(next_reply.second.recv());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(points(*got), (PointValues{{"ok", 1}}));
}

TEST_F(EngineFixture, LongNativeCallsEndOnceTheirCallerLeft) {
  // Each input is made while the caller still waits; then the caller leaves and one call of the
  // engine's own (`op`, a bound built-in) starts, with no bytecode around it to check the interrupt.
  struct Case {
    const char* what;
    const char* prepare;
  };
  // Assigning `op` without `var` makes it a global that the native side can fetch by name.
  // Receiver and arguments are bound in, so it is called with none. Arrays given only a length are
  // all holes: `forEach` walks a million indexes without calling its function. In the text
  // searches the needle fails only at its last letter, at each of about 198,000 positions after
  // 2,000 equal letters, some 400 million comparisons.
  const Case cases[] = {
      {"sort", "var a = JSON.parse('[' + '7,3,'.repeat(100000) + '1]'); op = a.sort.bind(a)"},
      {"join", "var a = []; a.length = 1e6; op = a.join.bind(a, '')"},
      {"indexOf", "var a = []; a.length = 1e6; op = a.indexOf.bind(a, 1)"},
      {"forEach", "var a = []; a.length = 1e6; op = a.forEach.bind(a, function () {})"},
      {"reverse", "var a = []; a.length = 1e6; a[0] = 1; op = a.reverse.bind(a)"},
      {"JSON.parse", "var s = '[' + '0,'.repeat(500000) + '0]'; op = JSON.parse.bind(JSON, s)"},
      {"JSON.stringify", "var a = []; a.length = 500000; op = JSON.stringify.bind(JSON, a)"},
      {"repeat", "op = String.prototype.repeat.bind('x', 12000000)"},
      {"string indexOf", "var s = 'a'.repeat(200000), n = 'a'.repeat(2000) + 'b'; op = s.indexOf.bind(s, n)"},
      {"split", "var s = 'a'.repeat(200000), n = 'a'.repeat(2000) + 'b'; op = s.split.bind(s, n)"},
      {"replace", "var s = 'a'.repeat(200000), n = 'a'.repeat(2000) + 'b'; op = s.replace.bind(s, n, '')"},
  };
  for (const Case& c : cases) {
    engine::Evaluation job;
    job.device_id = "dev";
    job.ticket = std::make_shared<JobTicket>("dev", false);
    const auto r = engine::run_guarded(job, [&](duk_context* ctx) -> ScriptReply {
      // A preparation that fails is returned as an internal error, whose text cannot be mistaken
      // for the expected time-out.
      if (duk_peval_string(ctx, c.prepare) != DUK_EXEC_SUCCESS) {
        return std::unexpected(ScriptError::internal("prepare: " + engine::error_text(ctx)));
      }
      duk_pop(ctx);
      // Only now, because several preparations use long native calls themselves and would be
      // interrupted if the caller had left earlier.
      job.ticket->leave();
      duk_get_global_string(ctx, "op");
      if (duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) return std::unexpected(ScriptError::script(engine::error_text(ctx)));
      return ScriptOutcome(PointValues{});
    });
    // The name "RangeError" is still there because the text comes straight from `error_text`; the
    // failures of `evaluate` have the standard names removed.
    EXPECT_EQ(failure(r), "script error: RangeError: execution timeout") << c.what;
  }
}

TEST_F(EngineFixture, MemoryAndStackLimitsEndTheScriptNotTheThread) {
  // Doubling reaches 2^30 characters after 30 passes, so memory runs out long before the loop
  // limit could; the error text tells which limit was hit.
  EXPECT_EQ(failure(post("var s='x'; for(;;) s = s + s;")), "script error: alloc failed");
  EXPECT_EQ(failure(post("var a=[]; for(;;) a.push({})")), "script error: alloc failed");
  // The addition is still pending when `f` calls itself, so this is no tail call and each level
  // keeps its frame.
  const auto deep = post("function f(){ return 1 + f(); } f()");
  EXPECT_NE(failure(deep).find("callstack limit"), std::string::npos) << failure(deep);
  // Recursion through the engine's native functions and the compiler's own recursion.
  EXPECT_TRUE(failure(post("function g(){ [1].map(g) } g()")).starts_with("script error: ")) ;
  EXPECT_TRUE(failure(post(std::string(3000, '(') + "1" + std::string(3000, ')'))).starts_with("script error: "));
  // The worker is fine afterwards.
  EXPECT_EQ(points(post("points.set('ok', 1)")), (PointValues{{"ok", 1}}));
}

TEST_F(EngineFixture, ADeadlinePassedInterruptsAScriptWithoutLoops) {
  engine::Evaluation job;
  job.device_id = "dev";
  job.source = "function f(){ return f() } f()";  // a tail call: no jump and no stack growth
  job.payload = ResponseParts{};
  job.phase = ScriptPhase::Post;
  job.deadline = std::chrono::steady_clock::now() - engine::kInterruptGrace;
  const auto started = std::chrono::steady_clock::now();
  const auto r = engine::evaluate(job, vars);
  EXPECT_EQ(failure(r), "script error: execution timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(EngineFixture, OnlyTheLanguageAndTheHostObjectsAreGlobal) {
  // Each point is a count or a flag, since points carry numbers. "hidden" is 0 when the host
  // objects' functions are not enumerable. "lengths" packs two arities into one number: 2 for
  // `vars.set` and 0 for `vars.keys` give 2 * 10 + 0 = 20. "visible" counts the five host names
  // among the global object's enumerable keys, passed to the filter as its `this`.
  EXPECT_EQ(points(post("points.set('engine', [typeof Duktape, typeof CBOR, typeof TextEncoder, typeof TextDecoder,"
                        " typeof performance].filter(function(t){return t !== 'undefined'}).length);"
                        "points.set('lang', typeof Symbol === 'function' && typeof Uint8Array === 'function' ? 1 : 0);"
                        "points.set('const', (function(){ const c = 2; return c })());"
                        "points.set('hidden', Object.keys(vars).length + Object.keys(points).length + Object.keys(console).length);"
                        "points.set('lengths', vars.set.length * 10 + vars.keys.length);"
                        "points.set('log', typeof log === 'function' && log !== console.log ? 1 : 0);"
                        "points.set('visible', ['vars','http','console','response','points'].filter(function(k){"
                        "  return Object.keys(this).indexOf(k) >= 0 }, this).length)")),
            (PointValues{{"engine", 0}, {"lang", 1}, {"const", 2}, {"hidden", 0}, {"lengths", 20}, {"log", 1}, {"visible", 5}}));
}

// Assigning an undeclared name creates a property on the global object. The second job must not
// find it, or one device's script could change the outcome of the next.
TEST_F(EngineFixture, GlobalsDoNotOutliveTheirJob) {
  EXPECT_EQ(points(post("leftover = 5; points.set('a', 1)")), (PointValues{{"a", 1}}));
  EXPECT_EQ(points(post("points.set('t', typeof leftover === 'undefined' ? 1 : 0)")), (PointValues{{"t", 1}}));
}

TEST_F(EngineFixture, TextsCrossTheEngineAsUtf8) {
  // Ill-formed bytes become U+FFFD; a character beyond U+FFFF is a surrogate pair inside and one
  // character again outside; a lone surrogate made by the script becomes U+FFFD.
  auto out = request(pre("request.headers.len = String(request.body.length); request.url = request.body.charAt(0)",
                         {"GET", "u", {}, "\xF0\x9F\x98\x80z\xFF"}));
  EXPECT_EQ(out.body, "\xF0\x9F\x98\x80z\xEF\xBF\xBD");
  // Four UTF-16 units: two for the surrogate pair, one for "z" and one for the replacement of the
  // bad byte. `charAt(0)` therefore cuts the pair in half, and the lone half leaves as U+FFFD.
  EXPECT_EQ(out.headers, (HeaderList{{"len", "4"}}));
  EXPECT_EQ(out.url, "\xEF\xBF\xBD");
  EXPECT_EQ(request(pre("request.body = '\\ud83d\\ude00' + '\\ud800' + 'x'")).body,
            "\xF0\x9F\x98\x80\xEF\xBF\xBDx");
}

TEST_F(EngineFixture, AFatalEngineErrorIsAnInternalFailureAndTheNextJobRuns) {
  engine::Evaluation job;
  job.device_id = "dev";
  const auto r = engine::run_guarded(job, [](duk_context* ctx) -> ScriptReply {
    duk_push_object(ctx);  // leave something on the heap that only our allocator can free
    // Duktape does not allow a fatal error to return to its caller, so the guard has to leave the
    // callback by another way. The return below serves the compiler and would show up as a
    // different failure text.
    duk_fatal(ctx, "corrupted");
    return std::unexpected(ScriptError::internal("the engine returned from a fatal error"));
  });
  EXPECT_EQ(failure(r), "script engine internal error: script eval panicked (engine bug)");
  EXPECT_EQ(points(post("points.set('after', 1)")), (PointValues{{"after", 1}}));
}

// Called straight from the test body, with no job running on this thread, the context lookup must
// give an error rather than a context left over from an earlier evaluation.
TEST_F(EngineFixture, HostFunctionsFailOutsideAnEvaluation) {
  EXPECT_EQ(engine::current_eval_context().error().to_string(),
            "script engine internal error: native call outside script eval");
}

}  // namespace
}  // namespace brenvo::script
