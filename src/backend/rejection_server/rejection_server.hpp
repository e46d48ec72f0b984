#pragma once
// The rejection-server subsystem as one include. The start command's
// bring-up and teardown of it, in their fixed order: dns_blocking.hpp.

#include "backend/rejection_server/cert_resolver.hpp"
#include "backend/rejection_server/dns_blocking.hpp"
#include "backend/rejection_server/host.hpp"
#include "backend/rejection_server/local_ca.hpp"
#include "backend/rejection_server/redirects.hpp"
#include "backend/rejection_server/server.hpp"
#include "backend/rejection_server/trust_store.hpp"
