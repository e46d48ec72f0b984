/*
 * Tries three cache-flush commands in order and stops at the first one that runs and exits
 * successfully, logging which it was. If none succeeds it logs one warning and returns normally.
 */
#include "backend/nfqueue/dns_flush.hpp"

#include "util/log.hpp"

namespace korvane::backend {

void flush_dns_cache(const CommandRunner& run) {
    const std::vector<std::vector<std::string>> commands = {
        {"resolvectl", "flush-caches"}, {"systemd-resolve", "--flush-caches"}, {"nscd", "--invalidate=hosts"}};
    auto log = log::get("backend::nfqueue");
    for (const auto& argv : commands) {
        auto r = run(argv);
        // A command that cannot be started and one that exits with failure are both skipped the
        // same way.
        if (r && r->success()) {
            log->info("Flushed system DNS cache using {}", argv[0]);
            return;
        }
    }
    log->warn("Could not flush system DNS cache (tried resolvectl, systemd-resolve, nscd)");
}

}  // namespace korvane::backend
