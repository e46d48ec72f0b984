/*
 * Decides a rule by running its JavaScript in a fresh SpiderMonkey engine and reading the returned
 * string as allow, deny or ignore. evaluate_script starts a detached worker thread that shares a
 * Handoff with it, then waits for a verdict until the time budget ends, asking for a memory check
 * every 50 ms; on time-out it stops waiting, interrupts the script and counts the thread as
 * abandoned. The worker calls run_script_with, which makes an EngineContext on its own thread and
 * calls evaluate_in: a new global, the ctx object built from ScriptContext, the code wrapped in a
 * function, then the result lower-cased and matched. Every failure becomes a failure verdict
 * rather than an exception.
 */
#include "script_eval/script_eval.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <js/Array.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/String.h>
#include <jsapi.h>

#include "script_eval/js_engine.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace korvane {

// Raised by evaluate_script for each worker left running after its budget; at
// MAX_ABANDONED_SCRIPT_THREADS evaluate_script refuses to start more.
std::atomic<std::uint64_t> ABANDONED_SCRIPT_THREADS{0};

namespace {

using script_eval::EngineContext;
using script_eval::InterruptHandle;

std::shared_ptr<spdlog::logger> logger() { return log::get("script_eval"); }

// A failure while building `ctx`, with the text that goes into the verdict.
struct ContextFailure {
    std::string text;
};

// The rule's code starts on the wrapper's second line after this indent.
constexpr unsigned kWrapperIndent = 16;

// The pending exception as text ("TypeError: ...", "uncaught exception: ...").
std::string take_exception_text(JSContext* cx) {
    // With nothing pending, the script was ended by the interrupt hook returning false, which ends
    // it without an exception.
    if (!JS_IsExceptionPending(cx)) return "script terminated";
    JS::ExceptionStack stack(cx);
    // Stealing takes the exception off the context, so later engine calls do not see it.
    if (!JS::StealPendingExceptionStack(cx, &stack)) return "unknown error";
    JS::ErrorReportBuilder report(cx);
    if (!report.init(cx, stack, JS::ErrorReportBuilder::NoSideEffects)) {
        JS_ClearPendingException(cx);
        return "unknown error";
    }
    std::string text;
    if (const char* s = report.toStringResult().c_str()) text = s;
    if (text.empty() && report.report() != nullptr && report.report()->message())
        text = report.report()->message().c_str();
    if (text.empty()) text = "unknown error";
    // Positions count in the rule's own code, not in the wrapper around it.
    if (const JSErrorReport* r = report.report(); r != nullptr && r->lineno >= 2) {
        const unsigned line = r->lineno - 1;
        // The engine counts columns from 0; people count them from 1.
        const unsigned column = (line == 1 && r->column >= kWrapperIndent) ? r->column - kWrapperIndent : r->column;
        text += fmt::format(" at line {}, column {}", line, column + 1);
    }
    JS_ClearPendingException(cx);
    return text;
}

std::string to_utf8(JSContext* cx, JS::HandleString str, bool& ok) {
    ok = false;
    // A non-linear string is flattened first; only this step can fail, and then ok stays false.
    JSLinearString* lin = JS_EnsureLinearString(cx, str);
    if (lin == nullptr) return {};
    // The buffer is sized to the deflated UTF-8 length, then cut to the bytes the engine actually
    // wrote.
    std::string out(JS::GetDeflatedUTF8StringLength(lin), '\0');
    out.resize(JS::DeflateStringToUTF8Buffer(lin, mozilla::Span<char>(out.data(), out.size())));
    ok = true;
    return out;
}

bool new_string(JSContext* cx, std::string_view s, JS::MutableHandleValue out) {
    // Malformed UTF-8 becomes U+FFFD so that names taken from packets can
    // always become engine strings.
    const std::string text = utf8::lossy(s, utf8::Replace::EachByte);
    JSString* str = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
    // A null string leaves the engine's exception pending for the caller's take_exception_text.
    if (str == nullptr) return false;
    out.setString(str);
    return true;
}

// Defines the properties in the order scripts see them. Returns the failure
// text, empty on success.
std::string build_context(JSContext* cx, JS::HandleObject global, const ScriptContext& c) {
    // One rooted value is reused for every property: each value is defined on its object before
    // the next one overwrites it, so it stays rooted until it is reachable.
    JS::RootedValue v(cx);

    JS::RootedObject agent(cx, JS_NewPlainObject(cx));
    if (!agent) return fmt::format("Failed to register ctx: {}", take_exception_text(cx));
    if (!new_string(cx, c.agent_id, &v) || !JS_DefineProperty(cx, agent, "id", v, JSPROP_ENUMERATE) ||
        !new_string(cx, c.agent_name, &v) || !JS_DefineProperty(cx, agent, "name", v, JSPROP_ENUMERATE))
        return fmt::format("Failed to register ctx: {}", take_exception_text(cx));

    JS::RootedObject tags(cx, JS::NewArrayObject(cx, 0));
    if (!tags) return fmt::format("Failed to set tags: {}", take_exception_text(cx));
    // Tags keep their order as array indices 0, 1, 2 and so on.
    for (std::size_t i = 0; i < c.agent_tags.size(); ++i) {
        if (!new_string(cx, c.agent_tags[i], &v) || !JS_SetElement(cx, tags, static_cast<std::uint32_t>(i), v))
            return fmt::format("Failed to set array element: {}", take_exception_text(cx));
    }
    if (!JS_DefineProperty(cx, agent, "tags", tags, JSPROP_ENUMERATE))
        return fmt::format("Failed to set tags: {}", take_exception_text(cx));

    JS::RootedObject ctx(cx, JS_NewPlainObject(cx));
    bool ok = ctx && new_string(cx, c.destination, &v) && JS_DefineProperty(cx, ctx, "destination", v, JSPROP_ENUMERATE);
    if (ok) {
        // An absent port reads as null in the script; file_operation below does the same.
        if (c.port) v.setInt32(*c.port);
        else v.setNull();
        ok = JS_DefineProperty(cx, ctx, "port", v, JSPROP_ENUMERATE);
    }
    ok = ok && new_string(cx, c.protocol, &v) && JS_DefineProperty(cx, ctx, "protocol", v, JSPROP_ENUMERATE);
    ok = ok && new_string(cx, c.access_type, &v) && JS_DefineProperty(cx, ctx, "access_type", v, JSPROP_ENUMERATE);
    if (ok) {
        if (c.file_operation) ok = new_string(cx, *c.file_operation, &v);
        else v.setNull();
        ok = ok && JS_DefineProperty(cx, ctx, "file_operation", v, JSPROP_ENUMERATE);
    }
    if (ok) {
        // Timestamps become JS numbers, which are doubles, so values above 2^53 are rounded.
        v.setNumber(static_cast<double>(c.timestamp));
        ok = JS_DefineProperty(cx, ctx, "timestamp", v, JSPROP_ENUMERATE);
    }
    ok = ok && JS_DefineProperty(cx, ctx, "agent", agent, JSPROP_ENUMERATE);
    // ctx is attached to the global last, and evaluate_in returns before compiling on any failure,
    // so a script never sees a half-built ctx.
    ok = ok && JS_DefineProperty(cx, global, "ctx", ctx, JSPROP_ENUMERATE);
    if (!ok) return fmt::format("Failed to register ctx: {}", take_exception_text(cx));
    return {};
}

// Why the script stopped: the engine's exception, or the memory limit when
// the interrupt hook ended it for that.
std::string failure_text(JSContext* cx, const InterruptHandle* interrupt) {
    std::string err = take_exception_text(cx);
    // A script stopped for memory leaves no exception, so the text would read "script terminated";
    // the limit message replaces it (64 MiB with the limit at 64 << 20). A time-out interrupt
    // takes precedence over it.
    if (interrupt != nullptr && interrupt->memory_exceeded() && !interrupt->requested())
        err = fmt::format("out of memory: script exceeded the memory limit of {} MiB",
                          script_eval::ENGINE_MEMORY_LIMIT >> 20);
    return err;
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

ScriptVerdict evaluate_in(JSContext* cx, std::string_view script_code, const ScriptContext& c,
                          const InterruptHandle* interrupt) {
    JS::RealmOptions options;
    // Each evaluation gets its own global and so its own realm; the interrupt hook's memory check
    // measures the realm of the current global.
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    // Exceptions thrown in evaluate_in become a failure verdict in run_script_with.
    if (!global) throw std::runtime_error("cannot create global object");
    // The realm stays entered until evaluate_in returns, so every later call works on this global.
    JSAutoRealm realm(cx, global);
    if (!JS::InitRealmStandardClasses(cx)) throw std::runtime_error("cannot create standard classes");

    // Taken before the script runs, so that a script replacing it cannot
    // change how its own result is read.
    JS::RootedValue to_lower(cx);
    {
        JS::RootedValue string_ctor(cx), proto(cx);
        if (!JS_GetProperty(cx, global, "String", &string_ctor) || !string_ctor.isObject()) 
            throw std::runtime_error("String is missing");
        JS::RootedObject ctor_obj(cx, &string_ctor.toObject());
        if (!JS_GetProperty(cx, ctor_obj, "prototype", &proto) || !proto.isObject())
            throw std::runtime_error("String.prototype is missing");
        JS::RootedObject proto_obj(cx, &proto.toObject());
        if (!JS_GetProperty(cx, proto_obj, "toLowerCase", &to_lower) || !to_lower.isObject())
            throw std::runtime_error("String.prototype.toLowerCase is missing");
    }

    // A failure here ends the evaluation before any rule code is compiled.
    if (std::string failure = build_context(cx, global, c); !failure.empty()) {
        logger()->warn("Failed to build context object: {}", failure);
        return ScriptVerdict::failure(fmt::format("Failed to build context: {}", failure));
    }

    std::string source;
    // 48 covers the bytes the wrapper adds: 14 + 16 + 1 + 12 + 4 = 47.
    source.reserve(script_code.size() + 48);
    // Wrapping in a function called at once lets the rule use return, and the call's value becomes
    // the result read below.
    source.append("(function() {\n");
    source.append(kWrapperIndent, ' ');
    source.append(script_code);
    source.append("\n");
    source.append(12, ' ');
    source.append("})()");

    JS::CompileOptions opts(cx);
    opts.setFileAndLine("script", 1);
    JS::SourceText<mozilla::Utf8Unit> text;
    JS::RootedValue result(cx);
    // Borrowed source is not copied; source lives until evaluate_in returns, past the evaluation.
    if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed) ||
        !JS::Evaluate(cx, opts, text, &result)) {
        std::string err = failure_text(cx, interrupt);
        // Stopped after its budget: the evaluator has reported the time-out
        // and nobody reads this verdict.
        if (interrupt != nullptr && interrupt->requested()) return ScriptVerdict::failure(std::move(err));
        logger()->warn("Script execution error: {}", err);
        return ScriptVerdict::failure(std::move(err));
    }

    // Converting an object calls back into its own conversion methods, so the rule's code can
    // still run, throw or be interrupted here.
    JS::RootedString str(cx, JS::ToString(cx, result));
    if (!str) {
        std::string err = failure_text(cx, interrupt);
        if (interrupt != nullptr && interrupt->requested()) return ScriptVerdict::failure("Failed to convert result");
        logger()->warn("Failed to convert script result to string: {}", err);
        return ScriptVerdict::failure("Failed to convert result");
    }
    bool ok = false;
    const std::string returned = to_utf8(cx, str, ok);
    if (!ok) throw std::runtime_error("cannot read result string");
    logger()->debug("Script returned: {}", returned);

    // toLowerCase is called with the result as this, so "ALLOW" becomes "allow" and compares equal
    // below.
    JS::RootedValue str_val(cx, JS::StringValue(str)), lowered_val(cx);
    if (!JS::Call(cx, str_val, to_lower, JS::HandleValueArray::empty(), &lowered_val) || !lowered_val.isString())
        throw std::runtime_error("cannot lower-case result");
    JS::RootedString lowered_str(cx, lowered_val.toString());
    const std::string lowered = to_utf8(cx, lowered_str, ok);
    if (!ok) throw std::runtime_error("cannot read result string");

    // Only the exact lower-case words match: " allow" with a space, or an undefined result read as
    // "undefined", is an invalid return value.
    if (lowered == "allow") return ScriptVerdict::allow();
    if (lowered == "deny") return ScriptVerdict::deny();
    if (lowered == "ignore") return ScriptVerdict::ignore();
    return ScriptVerdict::failure(fmt::format("Invalid return value: '{}'", lowered));
}

ScriptVerdict run_script_with(std::string_view script_code, const ScriptContext& ctx, InterruptHandle* interrupt) {
    try {
        // The engine context is destroyed when this scope ends, on return or on a throw, before
        // the catch runs.
        EngineContext engine(interrupt);
        if (engine.get() == nullptr) throw std::runtime_error("cannot start the script engine");
        return evaluate_in(engine.get(), script_code, ctx, interrupt);
    } catch (...) {
        logger()->error("Script evaluation panicked");
        return ScriptVerdict::failure("Script caused internal error");
    }
}

// One verdict from the worker to the evaluator. The worker may finish long
// after the evaluator gave up; its hand-off then neither blocks nor fails.
struct Handoff {
    std::mutex mu;
    std::condition_variable cv;
    // Set at most once: send keeps the first verdict and only while the channel is open.
    std::optional<ScriptVerdict> verdict;
    // Set by the worker when it exits and by the evaluator when it gives up; closed without a
    // verdict means the worker ended without sending.
    bool closed = false;
    // Lives in the shared Handoff so the worker's engine can still reach it after the evaluator
    // has returned.
    InterruptHandle interrupt;

    void send(ScriptVerdict v) {
        {
            std::lock_guard lk(mu);
            if (!verdict && !closed) verdict = std::move(v);
        }
        cv.notify_all();
    }
    void close() {
        {
            std::lock_guard lk(mu);
            closed = true;
        }
        cv.notify_all();
    }
};

// Raised before a worker thread starts and lowered by its guard or when starting fails, so it
// counts abandoned threads still running too.
std::atomic<std::uint64_t> g_running_workers{0};

// Takes the code and context by value: the thread owns its copies, since the evaluator's arguments
// may be gone before it finishes.
void run_script_worker(std::string code, ScriptContext ctx, std::shared_ptr<Handoff> handoff) {
    // The guard closes the channel and lowers the count on every exit, including an exception from
    // send.
    struct CloseOnExit {
        Handoff& h;
        ~CloseOnExit() {
            h.close();
            g_running_workers.fetch_sub(1);
        }
    } guard{*handoff};
    try {
        handoff->send(run_script_with(code, ctx, &handoff->interrupt));
    } catch (...) {
        // Leaves the channel without a verdict: the evaluator reports a lost worker.
    }
}

constexpr auto kMemoryCheckPeriod = std::chrono::milliseconds(50);

// Budgets beyond this are as good as forever and would overflow the deadline.
constexpr std::uint64_t kMaxWaitMs = std::uint64_t{10} * 365 * 24 * 3600 * 1000;

}  // namespace

std::uint64_t running_script_threads() { return g_running_workers.load(); }

// Runs on the calling thread with no time budget: nothing calls interrupt or check_memory on this
// handle, so the script is measured only after collections the engine makes itself.
ScriptVerdict run_script(std::string_view script_code, const ScriptContext& ctx) {
    InterruptHandle limits;  // nobody interrupts; it still enforces the memory limit
    return run_script_with(script_code, ctx, &limits);
}

ScriptVerdict evaluate_script(std::string_view script_code, const ScriptContext& ctx,
                              std::uint64_t script_timeout_ms) {
    const std::uint64_t abandoned = ABANDONED_SCRIPT_THREADS.load();
    if (abandoned >= MAX_ABANDONED_SCRIPT_THREADS) {
        logger()->error("Too many abandoned script threads ({}/{}), refusing new script evaluation", abandoned,
                        MAX_ABANDONED_SCRIPT_THREADS);
        return ScriptVerdict::failure(fmt::format("Script evaluation disabled: {} abandoned threads (max {})",
                                                  abandoned, MAX_ABANDONED_SCRIPT_THREADS));
    }

    auto handoff = std::make_shared<Handoff>();
    // Counted before the thread exists, so the worker's decrement can never run ahead of this
    // increment.
    g_running_workers.fetch_add(1);
    try {
        // The thread is detached and never joined; the shared Handoff keeps the channel alive for
        // whichever side finishes last.
        std::thread(run_script_worker, std::string(script_code), ctx, handoff).detach();
    } catch (const std::system_error& e) {
        g_running_workers.fetch_sub(1);
        logger()->error("Failed to start script thread: {}", e.what());
        return ScriptVerdict::failure(fmt::format("Failed to start script thread: {}", e.what()));
    }

    // The budget is clamped to kMaxWaitMs before it is added to now, so a budget of UINT64_MAX
    // waits ten years instead of overflowing.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(script_timeout_ms, kMaxWaitMs));
    std::unique_lock lk(handoff->mu);
    const auto done = [&] { return handoff->verdict || handoff->closed; };
    // A long script has its memory measured every kMemoryCheckPeriod, so
    // that buffers growing between collections are caught too.
    while (!handoff->cv.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + kMemoryCheckPeriod),
                                   done) &&
           std::chrono::steady_clock::now() < deadline) {
        // The lock is released while asking for the check, so the worker can deliver its verdict
        // meanwhile.
        lk.unlock();
        handoff->interrupt.check_memory();
        lk.lock();
    }
    // A verdict that arrived by the deadline wins, even when the last wait timed out.
    if (handoff->verdict) return std::move(*handoff->verdict);
    // Closed without a verdict: the worker exited without sending one.
    if (handoff->closed) {
        logger()->error("Script thread disconnected unexpectedly");
        return ScriptVerdict::failure("Script thread panicked");
    }
    // Marked closed under the lock, so a verdict the worker sends later is discarded by send.
    handoff->closed = true;  // a late verdict is dropped
    lk.unlock();

    // fetch_add returns the count before adding, hence the + 1.
    const std::uint64_t now_abandoned = ABANDONED_SCRIPT_THREADS.fetch_add(1) + 1;
    logger()->warn("Script execution timed out after {}ms (abandoned threads: {})", script_timeout_ms,
                   now_abandoned);
    // Interrupted after the lock is released; the engine stops the script at its next check, but
    // the thread stays counted as abandoned either way.
    handoff->interrupt.interrupt();
    return ScriptVerdict::failure(fmt::format("Script timeout after {}ms", script_timeout_ms));
}

}  // namespace korvane
