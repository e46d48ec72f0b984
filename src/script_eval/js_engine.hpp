#pragma once
// SpiderMonkey set-up shared by every script evaluation: the process-wide
// initialisation (once; never shut down, since abandoned script threads may
// still run) and one fresh, limited engine context per evaluation.

#include <atomic>
#include <cstddef>
#include <mutex>

struct JSContext;

namespace korvane::script_eval {

// Memory limit of one engine (the script's objects and strings with the
// buffers they own): a hostile script fails with an error instead of
// exhausting the agent's memory.
inline constexpr std::size_t ENGINE_MEMORY_LIMIT = 64u << 20;

// Lets another thread stop the script of one engine: the evaluator calls
// interrupt() when the time budget ends; the engine's interrupt hook then
// ends the script at its next check (loop back-edge, call). The same hook
// measures the engine's memory after each garbage collection and whenever
// check_memory() asks (collecting first), and ends a script that is over the
// limit.
class InterruptHandle {
public:
    void interrupt();
    bool requested() const { return requested_.load(std::memory_order_acquire); }

    void check_memory();
    bool memory_exceeded() const { return memory_exceeded_.load(std::memory_order_acquire); }

    // The engine thread registers its context while it exists.
    void attach(JSContext* cx);
    void detach();

private:
    friend struct EngineHooks;
    std::mutex mu_;
    JSContext* cx_ = nullptr;
    std::atomic<bool> requested_{false};
    std::atomic<bool> check_due_{false};    // measure at the next safe point
    std::atomic<bool> collect_due_{false};  // collect, then measure
    std::atomic<bool> memory_exceeded_{false};
};

// A fresh engine context on the calling thread, with the process-wide
// self-hosted code, the heap limit, a native stack limit below this thread's
// stack and the interrupt hook. get() is null when the engine failed to start.
class EngineContext {
public:
    explicit EngineContext(InterruptHandle* interrupt);
    ~EngineContext();
    EngineContext(const EngineContext&) = delete;
    EngineContext& operator=(const EngineContext&) = delete;

    JSContext* get() const { return cx_; }

private:
    JSContext* cx_ = nullptr;
    InterruptHandle* interrupt_ = nullptr;
};

}  // namespace korvane::script_eval
