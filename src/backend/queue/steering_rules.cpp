/*
 * Installs and removes the output steering rules for either rule family, one IP version at a time,
 * stepping down through tiers where the kernel refuses a rule. `install_rules` checks the cgroup
 * matcher, loads match modules, and installs IPv4 from the highest tier the SYN recorder allows.
 * It then installs IPv6 at IPv4's tier or lower, and reinstalls IPv4 if IPv6 went lower, so that
 * one tier holds for both. `install_version` does the stepping by rebuilding `chain_rules` per
 * tier and replacing that version's rules in one call; removal replaces both versions with an
 * empty list.
 */
#include "backend/queue/steering_rules.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend/queue/cgroup_scope.hpp"
#include "backend/queue/steering_transaction.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace korvane::backend {

namespace {

using namespace steering;

// The tier one IP version ended at, and the first refusal met on the way there.
struct VersionOutcome {
    SteeringTier tier = SteeringTier::Full;
    std::string refusal;  // what the kernel refused on the way down, if anything
};

// Installs one IP version's rules from `tier` down: where a rule is refused
// that a lower tier leaves out, that tier is tried.
Expected<VersionOutcome, RestoreFailure> install_version(const SteeringHost& host, const RuleFamily& fam,
                                                          IpVersion v, uint16_t queue_num,
                                                          const std::vector<std::string>& cgroups,
                                                          SteeringTier tier, const std::string& syn_pin) {
    const std::string queue_text = std::to_string(queue_num);
    VersionOutcome out{.tier = tier, .refusal = {}};
    for (;;) {
        const ArgsList rules = chain_rules(fam, v, out.tier, "-A", queue_text, cgroups, syn_pin);
        auto failure = replace_rules(host, v, queue_num, rules);
        if (!failure) return out;
        // Only a failure whose program ran and whose refused rule was identified can be met by a
        // lower tier; anything else ends this version's installation.
        if (!failure->output || !failure->refused_rule) return Unexpected(std::move(*failure));
        const Args& refused = rules[*failure->refused_rule];
        std::optional<SteeringTier> lower;
        // Tiers comparing at or below the current one are skipped, and the first remaining tier
        // whose rule list lacks the refused rule exactly is taken. If the next tier still contains
        // that rule but the one after it does not, the next tier is passed over.
        for (SteeringTier t : kTiers) {
            if (t <= out.tier) continue;
            const auto lower_rules = chain_rules(fam, v, t, "-A", queue_text, cgroups, syn_pin);
            if (std::find(lower_rules.begin(), lower_rules.end(), refused) == lower_rules.end()) {
                lower = t;
                break;
            }
        }
        // No lower tier leaves the refused rule out, so the refusal is returned as the failure.
        if (!lower) return Unexpected(std::move(*failure));
        // Only the first refusal is kept, so after several steps the warning still names the
        // original cause.
        if (out.refusal.empty()) out.refusal = std::string(trim_ascii_space(utf8::lossy(failure->output->stderr_text)));
        log::get(fam.log_module)
            ->debug("{} refused a rule, trying fewer matches: {}", restore_program_of(v),
                    utf8::lossy(failure->output->stderr_text));
        out.tier = *lower;
    }
}

// Only the text for the step-down warning; Full never reaches that warning, hence the empty
// string.
const char* tier_cost(SteeringTier tier) {
    switch (tier) {
        case SteeringTier::Full: return "";
        case SteeringTier::FullSynQueued:
            return "every new connection's SYN crosses to the agent (one queue crossing per new connection)";
        case SteeringTier::NoPayloadMatch:
            return "every TCP segment of a connection, handshake and acknowledgements included, crosses to the "
                   "agent until the connection is decided";
        case SteeringTier::NoConnmark:
            return "decided connections cannot be kept in conntrack: every packet of every connection crosses to "
                   "the agent, which decides later packets by its connection table";
        case SteeringTier::NoMark:
            return "decided connections cannot be kept in conntrack and the agent's own traffic cannot be exempted "
                   "ahead of the queue: every packet crosses to the agent, its own pass there by their mark";
    }
    return "";
}

// IPv4 is never left without rules: its failure fails the install.
Unexpected<Error> ipv4_failure(const RestoreFailure& failure, bool cgroups_in_use) {
    // `output` holds either the program's result or the error from running it; a program that
    // could not run is reported by that error alone.
    if (!failure.output) return fail("Failed to run iptables: " + failure.output.error().message());
    return fail(describe_iptables_failure(failure.output->stderr_text, cgroups_in_use));
}

void remove_rules(const RuleFamily& fam, uint16_t queue_num, const SteeringHost& host) {
    // Replacing each version's rules with an empty list removes them. Results are ignored, so IPv6
    // is still cleared when IPv4 fails and removal never fails.
    for (IpVersion v : {IpVersion::V4, IpVersion::V6}) (void)replace_rules(host, v, queue_num, {});
    log::get(fam.log_module)->info(fam.cleaned_line);
}

Result<SteeringTier> install_rules(const RuleFamily& fam, const std::vector<std::string>& target_cgroups,
                                   uint16_t queue_num, const SteeringHost& host, const SynRecorderPin& syn) {
    // The cgroup matcher is checked before anything on the host changes.
    if (auto ok = check_xt_cgroup(target_cgroups, host); !ok) return Unexpected(std::move(ok).error());
    // Matches the kernel may have as modules not loaded yet; a refusal that
    // remains is met by a lower tier.
    for (const char* module : {"xt_mark", "xt_connmark", "xt_bpf"}) (void)host.run({"modprobe", module});

    auto log = log::get(fam.log_module);
    const auto cgroups = scoped_cgroups(target_cgroups, host);
    // Taken from the configured targets rather than the scoped list; it decides only whether
    // failures carry the cgroup hints.
    const bool cgroups_in_use = !target_cgroups.empty();

    // Full needs a pinned recorder. Without one, installation begins at FullSynQueued and the pin
    // text is empty; no tier from FullSynQueued down adds the recorder's rule.
    const SteeringTier top = syn.path ? SteeringTier::Full : SteeringTier::FullSynQueued;
    const std::string pin = syn.path.value_or("");
    auto v4 = install_version(host, fam, IpVersion::V4, queue_num, cgroups, top, pin);
    if (!v4) return ipv4_failure(v4.error(), cgroups_in_use);
    VersionOutcome outcome = *v4;
    // IPv6 is filtered as far as the kernel allows, at the tier IPv4 reached
    // or lower; IPv4 then follows it down, so that one tier holds for both.
    auto v6 = install_version(host, fam, IpVersion::V6, queue_num, cgroups, outcome.tier, pin);
    if (!v6) {
        // Only a failure to run ip6tables fails the install. A refusal is logged at debug, and
        // IPv6 is left without rules instead.
        if (!v6.error().output) return fail("Failed to run ip6tables: " + v6.error().output.error().message());
        log->debug("ip6tables command failed (IPv6 filtering disabled): {}",
                   utf8::lossy(v6.error().output->stderr_text));
        // Rules an earlier run left would steer IPv6 by a form this run
        // did not choose.
        (void)replace_rules(host, IpVersion::V6, queue_num, {});
    } else if (v6->tier > outcome.tier) {
        // IPv6 stepped lower than IPv4: its refusal is adopted only if IPv4 had none, and IPv4 is
        // reinstalled at that tier.
        if (outcome.refusal.empty()) outcome.refusal = v6->refusal;
        outcome.tier = v6->tier;
        auto again = install_version(host, fam, IpVersion::V4, queue_num, cgroups, outcome.tier, pin);
        if (!again) return ipv4_failure(again.error(), cgroups_in_use);
    }
    if (outcome.tier != SteeringTier::Full) {
        // An empty refusal with no recorder means only the missing recorder lowered the tier. For
        // example, a failed recorder load with both versions accepting FullSynQueued gives the
        // warning that names `why_not`.
        if (outcome.refusal.empty() && !syn.path)
            log->warn("The SYN recorder is not in place ({}); {}", syn.why_not, tier_cost(outcome.tier));
        else
            log->warn("The kernel refused a match of the steering rules ({}); {}", outcome.refusal,
                      tier_cost(outcome.tier));
    }

    if (target_cgroups.empty()) {
        log->info(fmt::runtime(fam.done_line), queue_num);
    } else {
        std::vector<std::string> quoted;
        // The `{:?}` format quotes and escapes each path, so unusual characters show plainly in
        // the log line.
        for (const auto& c : target_cgroups) quoted.push_back(fmt::format("{:?}", c));
        log->info(fmt::runtime(fam.done_line_scoped), queue_num, target_cgroups.size(),
                  fmt::format("[{}]", fmt::join(quoted, ", ")));
    }
    return outcome.tier;
}

}  // namespace

bool contains_already_exists(std::string_view text) { return text.find("already exists") != std::string_view::npos; }

std::string describe_iptables_failure(std::string_view stderr_bytes, bool cgroups_in_use) {
    std::string text = utf8::lossy(stderr_bytes);
    std::string plain = "iptables command failed: " + text;
    // Hints are added only when cgroups are configured and the lowercased error text contains one
    // of the listed phrases; otherwise the plain message is returned.
    if (!cgroups_in_use) return plain;
    const std::string lower = lower_ascii(text);
    bool hint = false;
    for (const char* needle : {"couldn't load match", "no such file", "unknown option", "invalid argument"})
        if (lower.find(needle) != std::string::npos) hint = true;
    if (!hint) return plain;
    return plain +
           "\n"
           "agent.targeting.target_cgroups requires the xt_cgroup matcher (kernel module xt_cgroup or built-in "
           "CONFIG_NETFILTER_XT_MATCH_CGROUP).\n"
           "\n"
           "Quick checks:\n"
           "- `modprobe xt_cgroup` (must succeed)\n"
           "- `iptables -m cgroup --help` (must list `--path PATH` for cgroup v2)\n"
           "- host must be unified cgroup v2 (`stat -fc %T /sys/fs/cgroup` \u2192 `cgroup2fs`)\n"
           "\n"
           "To run without cgroup scoping, leave target_cgroups empty in [agent.targeting].";
}

Result<SteeringTier> install_nfqueue_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                                           const SteeringHost& host, const SynRecorderPin& syn) {
    return install_rules(kNfqueueFamily, target_cgroups, queue_num, host, syn);
}

void remove_nfqueue_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                          const SteeringHost& host) {
    (void)target_cgroups;  // every scope is recognised
    remove_rules(kNfqueueFamily, queue_num, host);
}

Result<SteeringTier> install_hybrid_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                                          const SteeringHost& host, const SynRecorderPin& syn) {
    return install_rules(kHybridFamily, target_cgroups, queue_num, host, syn);
}

void remove_hybrid_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                         const SteeringHost& host) {
    (void)target_cgroups;
    remove_rules(kHybridFamily, queue_num, host);
}

}  // namespace korvane::backend
