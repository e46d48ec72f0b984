#pragma once
// The decision client of the network backends over the shared KorvaneClient.

#include <memory>

#include "backend/mod/decision.hpp"
#include "korvane_client/client.hpp"

namespace korvane::backend {

std::shared_ptr<DecisionClient> make_decision_client(std::shared_ptr<KorvaneClient> client);

}  // namespace korvane::backend
