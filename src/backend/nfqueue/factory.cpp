/*
 * Wraps a new NfqueueBackend, with all of its arguments moved in, as a successful creation result.
 */
#include "backend/nfqueue/factory.hpp"

#include "backend/nfqueue/nfqueue_backend.hpp"

namespace korvane::backend {

CreateResult new_nfqueue_backend(BackendArgs args) {
    return CreateResult(std::make_unique<NfqueueBackend>(std::move(args)));
}

}  // namespace korvane::backend
