#pragma once
// The network backends' view of the shared KorvaneClient: the decision flow
// and the DNS redirect check read its rule cache; denials become access
// requests over its WebSocket session.

#include <memory>

#include "backend/mod/decision.hpp"
#include "korvane_client/client.hpp"

namespace korvane {

std::shared_ptr<backend::DecisionClient> make_decision_client(std::shared_ptr<KorvaneClient> client);

// The DNS redirect check over one snapshot (null: nothing cached): true when
// the rules deny the name. Logs nothing and never asks the central service.
bool dns_redirect_denied(const RuleCache* cache, std::string_view name);

}  // namespace korvane
