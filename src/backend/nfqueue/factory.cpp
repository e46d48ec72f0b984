// Placeholder constructor until the nfqueue backend lands; its folder
// replaces this file with the real one.
#include "backend/mod/create.hpp"

namespace korvane::backend {

CreateResult new_nfqueue_backend(BackendArgs) {
    return Unexpected(BackendError::not_available("nfqueue backend is not built into this agent"));
}

}  // namespace korvane::backend
