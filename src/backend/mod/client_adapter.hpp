#pragma once
// The decision client of the network backends over the shared KorvaneClient.

#include <memory>

#include "backend/mod/decision.hpp"
#include "backend/mod/decision.hpp"
#include "korvane_client/client.hpp"

namespace korvane::backend {

std::shared_ptr<DecisionClient> make_decision_client(std::shared_ptr<KorvaneClient> client);

// The DNS redirect check over one rule snapshot (null: no rules, not
// denied): rules in cache order, network rules only, allow rules for port 53
// over UDP skipped, the first rule whose pattern matches and that decides
// (scripts may say ignore or fail) gives the answer, else the default policy.
bool dns_redirect_denied(const RuleCache* cache, std::string_view name);
// The same check trying only the rules the index offers; same outcome.
bool dns_redirect_denied(const IndexedRules& rules, std::string_view name);
// The same check unless a script rule would run: none then.
std::optional<bool> dns_redirect_denied_without_scripts(const IndexedRules& rules, std::string_view name);

}  // namespace korvane::backend
