#pragma once
// The "nfqueue" backend's constructor, for the start command's backend factories.

#include "backend/mod/create.hpp"

namespace korvane::backend {

CreateResult new_nfqueue_backend(BackendArgs args);

}  // namespace korvane::backend
