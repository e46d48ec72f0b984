/*
 * Keeps the kernel's file-access policy maps in step with the client's cached rules and the
 * targeting config. Compiled rules become a FilePolicy. Exact paths go into one hash map keyed by
 * a zero-padded fixed-size path, and prefixes go into one of two LPM tries; a one-slot selector
 * array tells the programs which trie is live, and shared->active_trie mirrors that choice in user
 * space. write_initial_policy fills trie A once. After that, reload_policy_maps fills the idle
 * trie and then flips the selector. rule_sync_task wakes once a second for tick_sync, which
 * reloads only when the policy fingerprint changes, and on SIGHUP for sighup_sync, which also
 * re-reads targeting and always reloads.
 */
#include "backend/fs_lsm/rule_sync.hpp"

#include <chrono>
#include <cstring>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "backend/fs_lsm/argv_pattern.hpp"
#include "backend/fs_lsm/bpf_object.hpp"
#include "bpf/fs_lsm_records.h"
#include "config/load.hpp"
#include "korvane_client/rule.hpp"
#include "util/host_paths.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace korvane::fs_lsm {

using namespace asio::experimental::awaitable_operators;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("backend::fs_lsm::backend"); }

using ExactKey = std::array<std::uint8_t, FS_PATH_MAX>;

Expected<ExactKey, FsLsmError> exact_key(const std::string& path) {
    ExactKey k{};
    // Paths up to FS_PATH_MAX bytes fit and the rest of the key stays zero. A path of exactly
    // FS_PATH_MAX bytes therefore has no terminating zero.
    if (path.size() > FS_PATH_MAX) return Unexpected(FsLsmError(PathTooLong{path.size(), FS_PATH_MAX}));
    std::memcpy(k.data(), path.data(), path.size());
    return k;
}

Expected<path_lpm_key, FsLsmError> lpm_key(const std::string& prefix) {
    path_lpm_key k{};
    if (prefix.size() > FS_PATH_MAX) return Unexpected(FsLsmError(PathTooLong{prefix.size(), FS_PATH_MAX}));
    // The LPM length is in bits. A 5-byte prefix such as "/usr/" gives prefix_len 40, so only
    // those 40 bits must match.
    k.prefix_len = static_cast<std::uint32_t>(prefix.size() * 8);
    std::memcpy(k.data, prefix.data(), prefix.size());
    return k;
}

// Stops at the first failing entry; entries written before it stay in the trie.
Expected<void, FsLsmError> fill_trie(const bpf::MapHandle& trie, const FilePolicy& policy) {
    for (const auto& [prefix, action] : policy.prefixes) {
        auto key = lpm_key(prefix);
        if (!key) return Unexpected(key.error());
        auto v = static_cast<std::uint8_t>(action);
        if (auto r = trie.update(*key, v); !r) return Unexpected(map_error(r.error()));
    }
    return {};
}

// Order counts: the same paths in a different order compare as different.
bool same_binaries(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (compare_path_components(a[i], b[i]) != 0) return false;
    return true;
}

// Replaces the cgroup list and brings the map in line; the watcher is told
// so that it watches the new parents.
Expected<void, std::string> apply_cgroup_list(RuleSyncState& st, const std::vector<std::string>& list,
                                              spdlog::logger& log) {
    // Locks are taken tracker_mu first, then map_mu, here and in retry_cgroups. A failed
    // replace_paths returns before the watcher is told and before the map is touched.
    std::lock_guard tl(st.cgroups->tracker_mu);
    if (auto r = replace_paths(st.cgroups->tracker, list); !r) {
        auto text = fmt_cgroup_error(r.error());
        log.warn("fs_lsm: target_cgroups replace_paths failed: {} — keeping previous cgroup set", text);
        return Unexpected(text);
    }
    // The watcher is told before the map is diffed, so it moves to the new parents even if the
    // diff below fails.
    st.cgroups->list_changed.notify();
    std::lock_guard ml(st.cgroups->map_mu);
    auto ids = diff_and_apply(st.cgroups->tracker, st.cgroups->map);
    if (!ids) {
        log.warn("fs_lsm: target_cgroups diff_and_apply failed: {} — BPF map may be inconsistent until next inotify event",
                 ids.error());
        return Unexpected(ids.error());
    }
    log.info("fs_lsm: target_cgroups updated to {} entries", list.size());
    return {};
}

// Processes that joined a target cgroup (or were in one newly targeted)
// are tagged before they can leave it again.
void tag_members(RuleSyncState& st) {
    std::lock_guard tl(st.cgroups->tracker_mu);
    tag_target_cgroup_members(*st.cgroups);
}

// A cgroup change that failed earlier, or a map left behind by a failed
// insert, is tried again at every sync.
void retry_cgroups(RuleSyncState& st, spdlog::logger& log) {
    if (!st.cgroups) return;
    // A pending list is retried first. In either outcome this sync does not also re-diff a dirty
    // tracker.
    if (st.pending_cgroups) {
        auto list = *st.pending_cgroups;
        if (apply_cgroup_list(st, list, log)) {
            // last_targeting_fp is not updated here and stays 0 from the SIGHUP that left the list
            // pending, so the next SIGHUP re-applies targeting.
            st.targeting.target_cgroups = list;
            st.pending_cgroups.reset();
            tag_members(st);
        }
        return;
    }
    std::lock_guard tl(st.cgroups->tracker_mu);
    // Otherwise, only a tracker marked dirty is re-applied, and a failure is only logged.
    if (!st.cgroups->tracker.dirty) return;
    std::lock_guard ml(st.cgroups->map_mu);
    if (auto ids = diff_and_apply(st.cgroups->tracker, st.cgroups->map); !ids)
        log.warn("fs_lsm: target_cgroups diff_and_apply failed: {} — BPF map may be inconsistent until next inotify event",
                 ids.error());
}

Expected<std::string, ConfigError> read_config_text(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return Unexpected(ConfigError::read(IoError::from_errno(text.error()).display()));
    // Invalid UTF-8 is reported as a read error, the same kind as a failed read.
    if (!utf8::is_valid(*text)) return Unexpected(ConfigError::read("stream did not contain valid UTF-8"));
    return std::move(*text);
}

}  // namespace

asio::awaitable<Expected<std::vector<LocalRule>, FsLsmError>> fetch_client_file_rules(
    std::shared_ptr<KorvaneClient> client) {
    auto cache = co_await client->cached_rules();
    // Without a client rules cache there is nothing to compile. This is an error rather than an
    // empty policy.
    if (!cache) co_return Unexpected(FsLsmError(NoCachedRules{}));
    std::vector<LocalRule> out;
    out.reserve(cache->rules.size());
    for (const auto& r : cache->rules) out.push_back(rule_to_local_rule(r));
    co_return out;
}

void log_skipped_file_rules(const std::vector<PolicyCompileError>& skipped) {
    for (const auto& e : skipped) logger()->warn("fs_lsm: file rule left out of the policy: {}", fmt_policy_compile_error(e));
}

asio::awaitable<Expected<FilePolicy, FsLsmError>> compile_current_policy(const RuleSyncState& state,
                                                                         std::vector<PolicyCompileError>* skipped) {
    auto rules = co_await fetch_client_file_rules(state.client);
    if (!rules) co_return Unexpected(rules.error());
    // The policy depends on target_binaries and the system baseline as well as the rules. skipped
    // collects the rules left out.
    auto policy =
        compile_file_policy(*rules, state.targeting.target_binaries, state.fs_lsm.system_baseline, skipped);
    if (!policy) co_return Unexpected(FsLsmError(policy.error()));
    co_return std::move(*policy);
}

Expected<void, FsLsmError> write_initial_policy(RuleSyncState& st, const FilePolicy& policy) {
    auto log = logger();
    // A failure partway returns at once: entries already written stay in the maps and no
    // fingerprint is stored.
    for (const auto& [path, action] : policy.exact) {
        auto key = exact_key(path);
        if (!key) return Unexpected(key.error());
        auto v = static_cast<std::uint8_t>(action);
        if (auto r = st.exact.update(*key, v); !r) return Unexpected(map_error(r.error()));
    }
    log->info("fs_lsm: initial policy populated fs_exact_paths with {} entries", policy.exact.size());
    if (auto r = fill_trie(st.trie_a, policy); !r) return r;
    log->info("fs_lsm: initial policy populated fs_prefix_trie_a with {} entries", policy.prefixes.size());
    std::uint8_t zero = 0;
    // Selector 0 makes trie A live, and active_trie false records the same in user space. Both
    // fingerprints are then stored, so the first tick with unchanged rules does not reload and a
    // SIGHUP with unchanged targeting skips re-applying it.
    if (auto r = st.selector.update_index(0, &zero); !r) return Unexpected(map_error(r.error()));
    st.shared->active_trie.store(false);
    st.last_policy_fp->store(policy_fingerprint(policy));
    st.last_targeting_fp->store(targeting_fingerprint(st.targeting));
    st.shared->rule_reloads.fetch_add(1);
    st.stats_notify->notify();
    return {};
}

Expected<void, std::string> clear_lpm_trie(const bpf::MapHandle& trie) {
    std::string first_error;
    // Every key is tried even after a failure, and only the first error text is kept. Success is
    // judged by the key count afterwards, not by the individual removals.
    for (const auto& key : trie.keys()) {
        if (auto r = trie.remove_bytes(key.data()); !r) {
            logger()->debug("fs_lsm: clear_lpm_trie remove failed: {} (continuing)", r.error());
            if (first_error.empty()) first_error = r.error();
        }
    }
    auto left = trie.keys().size();
    if (left != 0)
        return Unexpected(fmt::format("{} could not be cleared ({} keys left){}", trie.name(), left,
                                      first_error.empty() ? "" : ": " + first_error));
    return {};
}

Expected<void, FsLsmError> reload_policy_maps(RuleSyncState& st, const FilePolicy& policy, std::uint64_t fp) {
    // The live trie is never written. With A live (active_trie false), B is cleared and filled,
    // the selector is set to 1 and active_trie becomes true; with B live the same happens the
    // other way round.
    bool b_active = st.shared->active_trie.load();
    const bpf::MapHandle& inactive = b_active ? st.trie_a : st.trie_b;

    if (auto r = clear_lpm_trie(inactive); !r) return Unexpected(map_error(r.error()));
    if (auto r = fill_trie(inactive, policy); !r) return r;

    // The exact map has only one copy and is updated in place, before the selector switches tries.
    std::set<ExactKey> wanted;
    std::vector<std::pair<ExactKey, std::uint8_t>> entries;
    for (const auto& [path, action] : policy.exact) {
        auto key = exact_key(path);
        if (!key) return Unexpected(key.error());
        wanted.insert(*key);
        entries.emplace_back(*key, static_cast<std::uint8_t>(action));
    }
    // Stale entries go first, so that a policy that fits the map always fits
    // in next to what is left of the old one.
    for (const auto& raw : st.exact.keys()) {
        // Keys of another size are not keys exact_key produces and are left alone.
        if (raw.size() != FS_PATH_MAX) continue;
        ExactKey k;
        std::memcpy(k.data(), raw.data(), FS_PATH_MAX);
        if (wanted.count(k)) continue;
        if (auto r = st.exact.remove(k); !r) return Unexpected(map_error(r.error()));
    }
    for (const auto& [key, v] : entries)
        if (auto r = st.exact.update(key, v); !r) return Unexpected(map_error(r.error()));

    std::uint8_t sel = b_active ? 0 : 1;
    // Any earlier failure returns before this flip and before the fingerprint is stored. The old
    // trie then stays live, and the next tick sees a different fingerprint and tries again.
    if (auto r = st.selector.update_index(0, &sel); !r) return Unexpected(map_error(r.error()));

    st.shared->active_trie.store(!b_active);
    st.last_policy_fp->store(fp);
    st.shared->rule_reloads.fetch_add(1);
    st.stats_notify->notify();
    logger()->info("fs_lsm: reload complete (active trie {} → {}, exact_entries={}, prefix_entries={})",
                   b_active ? 1 : 0, sel, policy.exact.size(), policy.prefixes.size());
    return {};
}

asio::awaitable<void> tick_sync(RuleSyncState& st) {
    auto log = logger();
    retry_cgroups(st, *log);
    std::vector<PolicyCompileError> skipped;
    auto policy = co_await compile_current_policy(st, &skipped);
    if (!policy) {
        auto text = fmt_fs_lsm_error(policy.error());
        // The same compile error is logged once rather than every second; a different text is
        // logged again.
        if (st.failing_compile != text) {
            log->error("fs_lsm: rule_sync (tick) reload failed: {} — the policy in force stays until the rules are "
                       "fixed",
                       text);
            st.failing_compile = text;
        }
        co_return;
    }
    if (st.failing_compile) {
        log->info("fs_lsm: the file rules compile again");
        st.failing_compile.reset();
    }
    auto fp = policy_fingerprint(*policy);
    auto old = st.last_policy_fp->load();
    if (fp == old) co_return;
    log->info("fs_lsm: rule change detected (hash {} → {}), reloading", old, fp);
    // Skipped rules are logged only when the policy changed, not on every tick.
    log_skipped_file_rules(skipped);
    if (auto r = reload_policy_maps(st, *policy, fp); !r)
        log->warn("fs_lsm: rule_sync (tick) reload failed: {}", fmt_fs_lsm_error(r.error()));
}

asio::awaitable<void> sighup_sync(RuleSyncState& st) {
    auto log = logger();
    if (!st.config_path) {
        log->debug("fs_lsm: no on-disk config path — skipping targeting re-read");
    } else {
        auto text = read_config_text(*st.config_path);
        // A read failure goes down the same ConfigResult path as a parse failure.
        auto cfg = text ? parse_config_str(*text) : ConfigResult<Config>(Unexpected(text.error()));
        if (!cfg) {
            log->warn("fs_lsm: SIGHUP re-read of {} failed: {} — keeping previous targeting config",
                      st.config_path->string(), cfg.error().message());
        } else {
            const TargetingConfig& next = cfg->agent.targeting;
            auto new_fp = targeting_fingerprint(next);
            auto old_fp = st.last_targeting_fp->load();
            // A stored fingerprint of 0 never counts as a match, so targeting left with a pending
            // cgroup list is re-applied at every SIGHUP.
            if (old_fp != 0 && old_fp == new_fp) {
                log->debug("fs_lsm: targeting hash unchanged ({}), skipping re-apply", new_fp);
            } else {
                log->info("fs_lsm: targeting change detected (hash {} → {}), re-applying", old_fp, new_fp);
                if (!same_binaries(next.target_binaries, st.targeting.target_binaries))
                    log->warn(
                        "fs_lsm: target_binaries changed in {} — this requires an agent restart to apply (hot-reload "
                        "not supported for inode targets). Other targeting changes still apply.",
                        st.config_path->string());
                bool cgroups_applied = true;
                std::vector<std::string> applied_cgroups = st.targeting.target_cgroups;
                // With no cgroup state, or when the apply fails, the new list is kept pending and
                // the old list stays recorded. An unchanged list drops anything pending.
                if (next.target_cgroups != st.targeting.target_cgroups) {
                    if (st.cgroups && apply_cgroup_list(st, next.target_cgroups, *log)) {
                        applied_cgroups = next.target_cgroups;
                        st.pending_cgroups.reset();
                    } else {
                        cgroups_applied = false;
                        st.pending_cgroups = next.target_cgroups;
                    }
                } else {
                    st.pending_cgroups.reset();
                }
                // Patterns that fail validation or apply leave the previous table in force.
                if (next.target_argv_patterns != st.targeting.target_argv_patterns) {
                    auto table = validate_argv_patterns(next.target_argv_patterns);
                    if (!table) {
                        log->warn("fs_lsm: target_argv_patterns validate failed: {} — keeping previous patterns",
                                  fmt_argv_pattern_error(table.error()));
                    } else if (auto r = apply_argv_patterns(st.argv, *table); !r) {
                        log->warn("fs_lsm: target_argv_patterns apply failed: {} — keeping previous patterns",
                                  r.error());
                    } else {
                        log->info("fs_lsm: target_argv_patterns updated to {} pattern(s)",
                                  next.target_argv_patterns.size());
                    }
                }
                st.targeting = next;
                // A cgroup list that did not apply stays pending and keeps the
                // fingerprint unmatched, so neither a sync nor a SIGHUP takes
                // it as done.
                st.targeting.target_cgroups = applied_cgroups;
                st.last_targeting_fp->store(cgroups_applied ? new_fp : 0);
            }
            // Runs after every successful re-read, changed or not, so processes that joined a
            // target cgroup since the last sync are tagged.
            if (st.cgroups) tag_members(st);
        }
    }
    retry_cgroups(st, *log);
    std::vector<PolicyCompileError> skipped;
    // Unlike tick_sync, this reloads the maps even when the fingerprint is unchanged, and it logs
    // every compile error and every skipped rule.
    auto policy = co_await compile_current_policy(st, &skipped);
    if (!policy) {
        auto text = fmt_fs_lsm_error(policy.error());
        log->error("fs_lsm: rule_sync (SIGHUP) reload failed: {} — the policy in force stays until the rules are fixed",
                   text);
        st.failing_compile = text;
        co_return;
    }
    st.failing_compile.reset();
    log_skipped_file_rules(skipped);
    auto fp = policy_fingerprint(*policy);
    if (auto r = reload_policy_maps(st, *policy, fp); !r)
        log->warn("fs_lsm: rule_sync (SIGHUP) reload failed: {}", fmt_fs_lsm_error(r.error()));
}

// The coroutine holds its own copy of state. Tick and SIGHUP syncs never overlap, because each is
// awaited in this loop.
asio::awaitable<void> rule_sync_task(RuleSyncState state, StopSignal stop, std::shared_ptr<ReloadNotify> reload) {
    auto log = logger();
    log->debug("fs_lsm: rule_sync task started");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The first tick falls one second after start.
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        timer.expires_at(next);
        // The three waits race. The result index says which finished first (0 stop, 1 timer, 2
        // reload), and the other waits are cancelled.
        auto r = co_await (stop.wait() || timer.async_wait(asio::use_awaitable) || reload->pending());
        if (r.index() == 0) {
            if (stop.shutdown_seen()) log->debug("fs_lsm: rule_sync task exiting on shutdown");
            co_return;
        }
        // Taken after every wake-up: a SIGHUP that lands together with the
        // tick is applied now rather than dropped with the losing branch.
        const bool reload_due = reload->take_pending();
        if (r.index() == 1) {
            co_await tick_sync(state);
            // Ticks that fell due meanwhile are skipped.
            auto now = std::chrono::steady_clock::now();
            // Example: a tick due at T whose sync returns at T+2.5 s moves next to T+3 s, skipping
            // T+1 and T+2.
            next += std::chrono::seconds(1);
            while (next <= now) next += std::chrono::seconds(1);
        }
        // When both fired, the tick sync runs first and the SIGHUP sync after it.
        if (reload_due) {
            log->info("fs_lsm: SIGHUP-triggered reload");
            co_await sighup_sync(state);
        }
    }
}

}  // namespace korvane::fs_lsm
