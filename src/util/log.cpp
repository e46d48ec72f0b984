#include "util/log.hpp"

#include <mutex>
#include <string>

#include <spdlog/sinks/null_sink.h>

namespace korvane::log {

std::shared_ptr<spdlog::logger> get_exact(std::string_view target) {
    static std::mutex mu;
    std::lock_guard lk(mu);
    std::string name(target);
    if (auto l = spdlog::get(name)) return l;
    auto def = spdlog::default_logger();
    auto l = std::make_shared<spdlog::logger>(name, def->sinks().begin(), def->sinks().end());
    l->set_level(def->level());
    spdlog::register_logger(l);
    return l;
}

std::shared_ptr<spdlog::logger> get(std::string_view module) {
    return get_exact(std::string("korvane_agent::") + std::string(module));
}

}  // namespace korvane::log
