/*
 * Binds DNS blocking's host operations to the system functions and runs the bring-up and teardown
 * against them. bring_up performs each step through ops_ and records in installed_ only what it
 * put in place. It takes mu_ for each short write and never holds it across a co_await. tear_down
 * snapshots that ledger, undoes it without the lock and then clears it.
 */
#include "backend/rejection_server/dns_blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "backend/rejection_server/trust_store.hpp"
#include "util/log.hpp"

namespace korvane::rejection_server {

namespace asio = boost::asio;

DnsBlockingOps system_dns_blocking_ops() {
    DnsBlockingOps ops;
    ops.add_alias = [](const Ipv4& a) { return add_loopback_alias(a); };
    ops.remove_alias = [](const Ipv4& a) { remove_loopback_alias(a); };
    ops.generate_ca = [] { return generate_ca(); };
    ops.install_ca = [](const LocalCa& ca) { return install_ca_certificate(ca); };
    ops.uninstall_ca = [] { uninstall_ca_certificate(); };
    ops.run_server = [](std::string message, std::optional<LocalCa> ca, std::shared_ptr<ShutdownWatch> shutdown,
                        BoundPortsSender ports, Ipv4 address) {
        return run_rejection_server(std::move(message), std::move(ca), std::move(shutdown), std::move(ports), address);
    };
    ops.add_dnat = [](const Ipv4& a, std::uint16_t port, std::uint16_t local) {
        return add_dnat_redirect(a, port, local);
    };
    ops.remove_dnat = [](const DnatRedirect& r) { remove_dnat_redirect(r); };
    return ops;
}

void remove_dns_blocking_leftovers() {
    remove_leftover_aliases();
    remove_leftover_ca();
}

// The bring-up's own lines are the start command's: they keep its log target.
asio::awaitable<void> DnsBlocking::bring_up(Ipv4 address, std::optional<std::string> rejection_message,
                                            std::shared_ptr<ShutdownWatch> shutdown) {
    auto log = log::root();
    auto outcome = ops_.add_alias(address);
    if (!alias_usable(outcome)) {
        log->warn("Failed to set up loopback alias, DNS blocking may not work");
        co_return;
    }
    if (outcome == AliasOutcome::added) {
        std::lock_guard lk(mu_);
        installed_.alias = address;
    }

    std::optional<LocalCa> ca;
    // When generation fails, ca stays empty and the server below still starts, only without a CA.
    if (auto generated = ops_.generate_ca(); generated) {
        ca = std::move(generated).value();
    } else {
        log->warn("Failed to generate CA: {}, HTTPS rejection disabled", generated.error().to_string());
    }
    if (ca) {
        if (ops_.install_ca(*ca)) {
            std::lock_guard lk(mu_);
            installed_.ca_installed = true;
        } else {
            // The CA is still handed to the server, so HTTPS gets certificates that clients do not
            // trust.
            log->warn("Failed to install CA to trust store, HTTPS rejection certs won't be trusted");
        }
    }

    std::string message = rejection_message ? std::move(*rejection_message) : std::string(kDefaultRejectionMessage);
    // The server reports its bound ports through this channel: the sender goes to the server and
    // the receiver is awaited below.
    auto [sender, receiver] = make_bound_ports_channel(co_await asio::this_coro::executor);
    // The server is detached on the caller's executor, so bring_up does not wait for it; it ends
    // through shutdown.
    asio::co_spawn(co_await asio::this_coro::executor,
                   ops_.run_server(std::move(message), std::move(ca), std::move(shutdown), std::move(sender), address),
                   asio::detached);
    auto ports = co_await receiver.receive();
    // With no ports, no redirects are added, while the alias and CA already in the ledger remain
    // for teardown.
    if (!ports) {
        log->warn("Rejection server failed to report bound ports");
        co_return;
    }
    auto add = [&](std::uint16_t port, std::optional<std::uint16_t> local) {
        // A listener that did not bind, or a redirect that failed to add, stays out of the ledger,
        // so teardown never removes it.
        if (!local || !ops_.add_dnat(address, port, *local)) return;
        std::lock_guard lk(mu_);
        installed_.redirects.push_back(DnatRedirect{address, port, *local});
    };
    // Recorded as 80 and then 443, which is also the order in which tear_down removes them.
    add(80, ports->http_port);
    add(443, ports->https_port);
    auto show = [](std::uint16_t port, std::optional<std::uint16_t> local) {
        return local ? fmt::format("{}->{}", port, *local) : std::string("none");
    };
    log->info("DNS blocking enabled: redirect_ip={}, http={}, https={}", address.to_string(),
              show(80, ports->http_port), show(443, ports->https_port));
}

void DnsBlocking::tear_down() {
    // Working on a copy lets the removals run without mu_, so installed() and the ledger writes
    // are never blocked by a slow removal.
    DnsBlockingInstalled held = installed();
    for (const auto& r : held.redirects) ops_.remove_dnat(r);
    if (held.ca_installed) ops_.uninstall_ca();
    if (held.alias) ops_.remove_alias(*held.alias);
    std::lock_guard lk(mu_);
    // Cleared last, so a later call finds an empty ledger and attempts no removal again.
    installed_ = {};
}

DnsBlockingInstalled DnsBlocking::installed() const {
    std::lock_guard lk(mu_);
    return installed_;
}

}  // namespace korvane::rejection_server
