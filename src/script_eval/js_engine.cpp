#include "script_eval/js_engine.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include <js/BuildId.h>
#include <js/Context.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/MemoryMetrics.h>
#include <js/Stack.h>
#include <jsapi.h>

namespace korvane::script_eval {

namespace {

// Identifies this executable to the engine's code cache; the self-hosted
// stencil is encoded and decoded under it.
bool build_id(JS::BuildIdCharVector* id) {
    constexpr std::string_view s = "korvane-agent-" KORVANE_VERSION;
    return id->append(s.data(), s.size());
}

// Engines alive now, and whether the engine library was shut down at exit.
struct EngineLife {
    std::mutex mu;
    std::condition_variable ended;
    std::vector<InterruptHandle*> live;
    bool shut_down = false;
};

EngineLife& engine_life() {
    static auto* life = new EngineLife;  // never freed: used during exit
    return *life;
}

// Longest wait at exit for interrupted scripts to stop.
constexpr auto EXIT_GRACE = std::chrono::seconds(2);

// At process exit the engine library must be shut down, since its own static
// clean-up fails while engine state is alive. Running scripts are
// interrupted first and given a moment to stop; if one still runs, the
// library is left alone: shutting it down under a running script is worse.
void shut_down_at_exit() {
    auto& life = engine_life();
    std::unique_lock lk(life.mu);
    for (InterruptHandle* h : life.live)
        if (h != nullptr) h->interrupt();
    if (!life.ended.wait_for(lk, EXIT_GRACE, [&] { return life.live.empty(); })) return;
    life.shut_down = true;
    JS_ShutDown();
}

bool process_init() {
    static const bool ok = [] {
        JS::SetProcessBuildIdOp(build_id);
        if (!JS_Init()) return false;
        std::atexit(shut_down_at_exit);
        return true;
    }();
    return ok;
}

bool enter_engine(InterruptHandle* h) {
    auto& life = engine_life();
    std::lock_guard lk(life.mu);
    if (life.shut_down) return false;
    life.live.push_back(h);
    return true;
}

void leave_engine(InterruptHandle* h) {
    auto& life = engine_life();
    {
        std::lock_guard lk(life.mu);
        auto it = std::find(life.live.begin(), life.live.end(), h);
        if (it != life.live.end()) life.live.erase(it);
    }
    life.ended.notify_all();
}

// The self-hosted code (the engine's built-ins written in JavaScript) is
// parsed by the first engine and shared, encoded, by all later ones; this
// makes a fresh context several times cheaper. Kept for the process's life.
struct SelfHostedCache {
    std::mutex mu;
    bool ready = false;
    std::vector<std::uint8_t> bytes;
};

SelfHostedCache& self_hosted_cache() {
    static auto* cache = new SelfHostedCache;  // never freed: engines may outlive static destruction
    return *cache;
}

bool write_self_hosted(JSContext*, JS::SelfHostedCache span) {
    auto& c = self_hosted_cache();
    c.bytes.assign(span.begin(), span.end());
    return true;
}

bool init_self_hosted(JSContext* cx) {
    auto& c = self_hosted_cache();
    {
        std::lock_guard lk(c.mu);
        if (!c.ready) {
            if (!JS::InitSelfHostedCode(cx, nullptr, write_self_hosted)) return false;
            c.ready = !c.bytes.empty();
            return true;
        }
    }
    // `bytes` never changes once ready.
    return JS::InitSelfHostedCode(cx, JS::SelfHostedCache(c.bytes.data(), c.bytes.size()));
}

// Room left between the engine's stack limit and the end of the thread's
// stack, for the engine's own native frames and ours.
constexpr std::size_t STACK_RESERVE = 256u << 10;

std::size_t thread_stack_size() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) != 0) size = 0;
    pthread_attr_destroy(&attr);
    return size;
}

std::size_t usable_size(const void* p) { return malloc_usable_size(const_cast<void*>(p)); }

}  // namespace

struct EngineHooks {
    // false ends the running script without a catchable exception.
    static bool on_interrupt(JSContext* cx) {
        auto* h = static_cast<InterruptHandle*>(JS_GetContextPrivate(cx));
        if (h == nullptr) return true;
        if (h->requested()) return false;
        // Young objects and their buffers are seen only once collected, and a
        // script that grows one young array allocates nothing that would
        // trigger a collection: the periodic check collects first.
        if (h->collect_due_.exchange(false)) {
            JS_GC(cx);
            h->check_due_.store(true, std::memory_order_release);
        }
        if (h->check_due_.exchange(false) && over_limit(cx)) {
            h->memory_exceeded_.store(true, std::memory_order_release);
            return false;
        }
        return true;
    }

    // A collection means the heap grew: measure at the next safe point.
    static void on_gc(JSContext* cx, JSGCStatus status, JS::GCReason, void* data) {
        if (status != JSGC_END) return;
        static_cast<InterruptHandle*>(data)->check_due_.store(true, std::memory_order_release);
        JS_RequestInterruptCallback(cx);
    }

    // The script's realm: its objects and strings with everything they own.
    // g++ 12 at -O2 takes the Rooted's link into the context's root list for
    // a dangling pointer; its destructor unlinks it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
    static bool over_limit(JSContext* cx) {
        JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
        if (!global) return false;
        JS::TabSizes sizes;
        if (!JS::AddSizeOfTab(cx, global, usable_size, nullptr, &sizes)) return false;
        const std::size_t total = sizes.objects_ + sizes.strings_ + sizes.private_ + sizes.other_;
        return total > ENGINE_MEMORY_LIMIT;
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
};

void InterruptHandle::interrupt() {
    std::lock_guard lk(mu_);
    requested_.store(true, std::memory_order_release);
    if (cx_ != nullptr) JS_RequestInterruptCallback(cx_);
}

void InterruptHandle::check_memory() {
    std::lock_guard lk(mu_);
    if (cx_ == nullptr) return;
    collect_due_.store(true, std::memory_order_release);
    JS_RequestInterruptCallback(cx_);
}

void InterruptHandle::attach(JSContext* cx) {
    std::lock_guard lk(mu_);
    cx_ = cx;
    if (requested_.load(std::memory_order_acquire)) JS_RequestInterruptCallback(cx_);
}

void InterruptHandle::detach() {
    std::lock_guard lk(mu_);
    cx_ = nullptr;
}

EngineContext::EngineContext(InterruptHandle* interrupt) : interrupt_(interrupt) {
    if (!process_init() || !enter_engine(interrupt)) return;
    // The collector's own hard limit sits above the measured one: near its
    // limit it collects on every allocation instead of failing promptly.
    JSContext* cx = JS_NewContext(static_cast<std::uint32_t>(2 * ENGINE_MEMORY_LIMIT));
    if (cx == nullptr) {
        leave_engine(interrupt_);
        return;
    }
    // 0 would mean no limit at all, so an unknown stack gets a small one.
    const std::size_t size = thread_stack_size();
    JS_SetNativeStackQuota(cx, size > 2 * STACK_RESERVE ? size - STACK_RESERVE : STACK_RESERVE);
    if (!init_self_hosted(cx)) {
        JS_DestroyContext(cx);
        leave_engine(interrupt_);
        return;
    }
    if (interrupt != nullptr) {
        JS_SetContextPrivate(cx, interrupt);
        JS_AddInterruptCallback(cx, EngineHooks::on_interrupt);
        JS_SetGCCallback(cx, EngineHooks::on_gc, interrupt);
        interrupt->attach(cx);
    }
    cx_ = cx;
}

EngineContext::~EngineContext() {
    if (cx_ == nullptr) return;
    if (interrupt_ != nullptr) interrupt_->detach();
    JS_DestroyContext(cx_);
    leave_engine(interrupt_);
}

}  // namespace korvane::script_eval
