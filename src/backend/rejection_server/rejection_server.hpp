#pragma once
// Everything the start command needs to bring the rejection server up when DNS
// blocking is on, and to take it down again.
//
// Start-up, in this order:
//   1. add_loopback_alias(addr): remember the outcome; failed -> set up nothing else.
//   2. generate_ca(): on failure run without HTTPS.
//   3. install_ca_certificate(ca): remember whether it returned true.
//   4. make_bound_ports_channel(ex); co_spawn run_rejection_server(message,
//      std::move(ca), shutdown, std::move(sender), addr) detached.
//   5. co_await receiver.receive(): none -> no redirects.
//   6. add_dnat_redirect(addr, 80, http_port), then (addr, 443, https_port);
//      keep a DnatRedirect for each that returned true.
// Shutdown: shutdown->trigger(); remove_dnat_redirect for each kept redirect in
// order; uninstall_ca_certificate() if installed; remove_loopback_alias(addr)
// only when step 1 returned AliasOutcome::added.

#include "backend/rejection_server/cert_resolver.hpp"
#include "backend/rejection_server/host.hpp"
#include "backend/rejection_server/local_ca.hpp"
#include "backend/rejection_server/redirects.hpp"
#include "backend/rejection_server/server.hpp"
#include "backend/rejection_server/trust_store.hpp"
