#pragma once
// The path policy in the kernel following its two sources while the agent
// runs: the client's cached file rules (checked once a second) and the
// targeting settings of the configuration file (re-read on SIGHUP). A reload
// fills the prefix trie the kernel does not use, brings the exact-path map up
// to date and then switches the kernel over with one selector write.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bpf_support/map_handle.hpp"
#include "backend/fs_lsm/cgroup_track.hpp"
#include "backend/fs_lsm/error.hpp"
#include "backend/fs_lsm/policy.hpp"
#include "backend/fs_lsm/shared.hpp"
#include "backend/fs_lsm/task.hpp"
#include "config/types.hpp"
#include "korvane_client/client.hpp"
#include "util/shutdown.hpp"

namespace korvane::fs_lsm {

struct RuleSyncState {
    bpf::MapHandle exact;
    bpf::MapHandle trie_a;
    bpf::MapHandle trie_b;
    bpf::MapHandle selector;
    bpf::MapHandle argv;
    FsLsmConfig fs_lsm;
    TargetingConfig targeting;  // as applied; its target_binaries feed every compile
    std::optional<std::filesystem::path> config_path;
    std::shared_ptr<KorvaneClient> client;
    std::shared_ptr<FsLsmShared> shared;  // active_trie, rule_reloads
    std::shared_ptr<std::atomic<std::uint64_t>> last_policy_fp = std::make_shared<std::atomic<std::uint64_t>>(0);
    // 0 never counts as a match.
    std::shared_ptr<std::atomic<std::uint64_t>> last_targeting_fp = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<SharedCgroups> cgroups;
    std::shared_ptr<ReloadNotify> stats_notify;
    // A cgroup list from SIGHUP that could not be applied yet; retried by
    // every sync until it is.
    std::optional<std::vector<std::string>> pending_cgroups;
    // The last compile failure logged by the once-a-second sync, so that a
    // rule set that stays broken is reported once, not every second.
    std::optional<std::string> failing_compile;
};

// The client's cached rules, every one marked active; NoCachedRules while
// the client has no cache.
asio::awaitable<Expected<std::vector<LocalRule>, FsLsmError>> fetch_client_file_rules(
    std::shared_ptr<KorvaneClient> client);

// Compiles the client's rules with the applied target binaries and baseline;
// allow rules left out for an invalid pattern go to `skipped` when given.
asio::awaitable<Expected<FilePolicy, FsLsmError>> compile_current_policy(
    const RuleSyncState& state, std::vector<PolicyCompileError>* skipped = nullptr);

// One WARN per allow rule left out of a policy about to be written.
void log_skipped_file_rules(const std::vector<PolicyCompileError>& skipped);

// First population at start: exact map and trie A, selector 0.
Expected<void, FsLsmError> write_initial_policy(RuleSyncState& state, const FilePolicy& policy);

Expected<void, FsLsmError> reload_policy_maps(RuleSyncState& state, const FilePolicy& policy, std::uint64_t fp);

// Deletes every key; fails when keys remain, so that a trie that could not be
// cleared is never made active.
Expected<void, std::string> clear_lpm_trie(const bpf::MapHandle& trie);

// One tick / one SIGHUP sync (public for tests).
asio::awaitable<void> tick_sync(RuleSyncState& state);
asio::awaitable<void> sighup_sync(RuleSyncState& state);

asio::awaitable<void> rule_sync_task(RuleSyncState state, StopSignal stop, std::shared_ptr<ReloadNotify> reload);

}  // namespace korvane::fs_lsm
