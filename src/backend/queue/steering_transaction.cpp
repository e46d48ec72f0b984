#include "backend/queue/steering_transaction.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.hpp"

namespace korvane::backend {
namespace steering {

namespace {

// An `iptables -S` listing goes stale when another tool changes the chain
// before the transaction built from it runs; it is read again this often.
constexpr int kRestoreAttempts = 3;

const char* program_of(IpVersion v) { return v == IpVersion::V4 ? "iptables" : "ip6tables"; }

bool uses_syn_chain(const ArgsList& rules) {
    return std::any_of(rules.begin(), rules.end(),
                       [](const Args& a) { return a.size() > 1 && a[1] == kSynRecorderChain; });
}

// One argument as iptables-restore reads it back.
std::string quote_arg(const std::string& a) {
    if (!a.empty() && a.find_first_of(" \t\"\\'") == std::string::npos) return a;
    std::string q = "\"";
    for (char c : a) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

std::string restore_line(const std::string& head, const Args& args) {
    std::string line = head;
    for (const auto& a : args) line += " " + quote_arg(a);
    return line + "\n";
}

// The line of a restore input that the tool names in its failure, if any.
std::optional<size_t> failed_line(std::string_view err) {
    for (std::string_view key : {"line ", "Error occurred at line: "}) {
        size_t pos = 0;
        while ((pos = err.find(key, pos)) != std::string_view::npos) {
            pos += key.size();
            size_t n = 0, digits = 0;
            while (pos + digits < err.size() && err[pos + digits] >= '0' && err[pos + digits] <= '9')
                n = n * 10 + static_cast<size_t>(err[pos + digits++] - '0');
            if (digits > 0) return n;
        }
    }
    return std::nullopt;
}

// Without a line number, the first rule using a match or target that the
// message names ("Couldn't load match `connmark'", "Extension connmark
// revision 0 not supported").
std::optional<size_t> rule_named_in(std::string_view err, const ArgsList& rules) {
    for (size_t i = 0; i < rules.size(); ++i)
        for (size_t k = 0; k + 1 < rules[i].size(); ++k) {
            if (rules[i][k] != "-m" && rules[i][k] != "-j") continue;
            const std::string& name = rules[i][k + 1];
            if (err.find("`" + name + "'") != std::string_view::npos ||
                err.find("Extension " + name + " ") != std::string_view::npos)
                return i;
        }
    return std::nullopt;
}

}  // namespace

const char* restore_program_of(IpVersion v) { return v == IpVersion::V4 ? "iptables-restore" : "ip6tables-restore"; }

// One transaction for one IP version: every rule of the agent's that
// `iptables -S` shows goes, and `rules` (arguments from the chain name on)
// arrive, OUTPUT's at its head in their order and the SYN recorder's in its
// chain. That chain is declared first (which empties it) wherever it exists
// or will, and removed last when no rule is left to use it. A deletion that
// fails means the listing went stale; it is read again.
std::optional<RestoreFailure> replace_rules(const SteeringHost& host, IpVersion v, uint16_t queue_num,
                                            const ArgsList& rules) {
    std::optional<RestoreFailure> last;
    const bool chain_used = uses_syn_chain(rules);
    for (int attempt = 0; attempt < kRestoreAttempts; ++attempt) {
        ArgsList gone;
        bool chain_listed = false;
        if (auto listing = host.run({program_of(v), "-S"}); listing && listing->success()) {
            gone = find_agent_rules(listing->stdout_text, v == IpVersion::V6, queue_num);
            chain_listed = lists_chain(listing->stdout_text, kSynRecorderChain);
        }
        if (gone.empty() && rules.empty() && !chain_listed) return std::nullopt;
        const bool declare = chain_used || chain_listed;
        std::string text = "*filter\n";
        if (declare) text += fmt::format(":{} - [0:0]\n", kSynRecorderChain);
        for (const auto& a : gone) text += restore_line("-D OUTPUT", a);
        size_t position = 0;
        for (const auto& rule : rules)
            text += in_output(rule) ? restore_line("-I OUTPUT " + std::to_string(++position), after_chain(rule))
                                    : restore_line("-A " + rule[1], after_chain(rule));
        if (declare && !chain_used) text += fmt::format("-X {}\n", kSynRecorderChain);
        text += "COMMIT\n";
        auto r = host.run_input({restore_program_of(v), "--noflush"}, text);
        if (r && r->success()) return std::nullopt;
        last = RestoreFailure{.output = std::move(r), .refused_rule = std::nullopt};
        if (!last->output) return last;
        // Line 1 is "*filter", then the chain's declaration, the deletions
        // and the insertions.
        const std::string& err = last->output->stderr_text;
        const size_t first_insert = 2 + (declare ? 1 : 0) + gone.size();
        const auto line = failed_line(err);
        if (line && *line >= first_insert && *line < first_insert + rules.size()) {
            last->refused_rule = *line - first_insert;
            return last;
        }
        if (line && *line >= first_insert - gone.size() && *line < first_insert) continue;  // the listing went stale
        if (!line) last->refused_rule = rule_named_in(err, rules);
        return last;
    }
    return last;
}

}  // namespace steering

using namespace steering;

std::vector<std::string> split_rule_line(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_ascii_space(line[i])) ++i;
        if (i >= line.size()) break;
        std::string tok;
        bool quoted = false;
        for (; i < line.size() && (quoted || !is_ascii_space(line[i])); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                tok += line[++i];
            } else if (line[i] == '"') {
                quoted = !quoted;
            } else {
                tok += line[i];
            }
        }
        out.push_back(std::move(tok));
    }
    return out;
}

bool lists_chain(std::string_view listing, std::string_view name) {
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t end = listing.find('\n', pos);
        if (end == std::string_view::npos) end = listing.size();
        const auto args = split_rule_line(listing.substr(pos, end - pos));
        pos = end + 1;
        if (args.size() == 2 && args[0] == "-N" && args[1] == name) return true;
    }
    return false;
}

std::vector<std::vector<std::string>> find_agent_rules(std::string_view listing, bool ipv6, uint16_t queue_num) {
    const auto forms = agent_rule_forms(ipv6 ? IpVersion::V6 : IpVersion::V4, queue_num);
    ArgsList out;
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t end = listing.find('\n', pos);
        if (end == std::string_view::npos) end = listing.size();
        auto args = split_rule_line(listing.substr(pos, end - pos));
        pos = end + 1;
        if (args.size() < 3 || args[0] != "-A" || args[1] != "OUTPUT") continue;
        Args rule(args.begin() + 2, args.end());
        if (forms.count(canonical_rule(rule))) out.push_back(std::move(rule));
    }
    return out;
}

}  // namespace korvane::backend
