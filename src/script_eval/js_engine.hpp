#pragma once
// SpiderMonkey set-up shared by every script evaluation: the process-wide
// initialisation (once; never shut down, since abandoned script threads may
// still run) and one fresh, limited engine context per evaluation.

#include <atomic>
#include <cstddef>
#include <mutex>

struct JSContext;

namespace korvane::script_eval {

// Heap limit of one engine: a hostile script fails with an error instead of
// exhausting the agent's memory.
inline constexpr std::size_t ENGINE_HEAP_LIMIT = 64u << 20;

// Lets another thread stop the script of one engine: the evaluator calls
// interrupt() when the time budget ends; the engine's interrupt hook then
// ends the script at its next check (loop back-edge, call).
class InterruptHandle {
public:
    void interrupt();
    bool requested() const { return requested_.load(std::memory_order_acquire); }

    // The engine thread registers its context while it exists.
    void attach(JSContext* cx);
    void detach();

private:
    std::mutex mu_;
    JSContext* cx_ = nullptr;
    std::atomic<bool> requested_{false};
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
