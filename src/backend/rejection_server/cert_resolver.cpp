/*
 * Issues and caches a leaf certificate per TLS server name and wires that cache into an OpenSSL
 * server context. The context's server-name callback asks the resolver for the name the client
 * sent. It then installs that leaf, its key and the CA as chain certificate on the connection. The
 * resolver keeps its entries in a list ordered by last use plus a map from name to list position,
 * both guarded by one mutex.
 */
#include "backend/rejection_server/cert_resolver.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "protocol/text.hpp"
#include "util/log.hpp"

namespace korvane::rejection_server {

namespace {

int servername_callback(SSL* ssl, int* alert, void* arg) {
    auto* resolver = static_cast<KorvaneCertResolver*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::optional<std::string_view> sni;
    if (name) sni = std::string_view(name);
    auto certified = resolver->resolve_domain_cert(sni);
    // A missing server name and a failed issue both end the handshake with an unrecognized-name
    // alert.
    if (!certified) {
        *alert = SSL_AD_UNRECOGNIZED_NAME;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    if (SSL_use_certificate(ssl, certified->leaf.get()) != 1 || SSL_use_PrivateKey(ssl, certified->key.get()) != 1 ||
        SSL_add1_chain_cert(ssl, certified->ca.get()) != 1) {
        // Drops the queued OpenSSL errors so that a later call on this thread does not report
        // them.
        ERR_clear_error();
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

KorvaneCertResolver::KorvaneCertResolver(LocalCa ca, std::size_t capacity)
    : ca_(std::move(ca)), capacity_(capacity == 0 ? 1 : capacity) {}

std::shared_ptr<const CertifiedKey> KorvaneCertResolver::resolve_domain_cert(std::optional<std::string_view> server_name) {
    if (!server_name) return nullptr;
    std::lock_guard lk(mu_);
    std::string name(*server_name);
    if (auto it = cached_domains_.find(name); it != cached_domains_.end()) {
        // A hit moves the entry to the front, marking it most recently served.
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->second;
    }
    auto leaf = issue_leaf(ca_, name);
    if (!leaf) {
        log::get("backend::rejection_server")
            ->warn("Failed to generate cert for domain '{}': {}", protocol::Escaped{name}, leaf.error().to_string());
        return nullptr;
    }
    // X509Ptr takes over one reference, so the CA gains one here and ca_ keeps its own.
    X509_up_ref(ca_.cert());
    auto certified = std::make_shared<const CertifiedKey>(
        CertifiedKey{std::move(leaf->cert), std::move(leaf->key), X509Ptr(ca_.cert())});
    lru_.emplace_front(name, certified);
    cached_domains_.emplace(std::move(name), lru_.begin());
    // With capacity 2, serving a, b and then c evicts a; handshakes still holding a's shared
    // pointer keep its certificate alive.
    if (lru_.size() > capacity_) {
        cached_domains_.erase(lru_.back().first);
        lru_.pop_back();
    }
    return certified;
}

std::size_t KorvaneCertResolver::cached_count() const {
    std::lock_guard lk(mu_);
    return cached_domains_.size();
}

std::string KorvaneCertResolver::debug_text() const {
    return "KorvaneCertResolver { cached_domains: " + std::to_string(cached_count()) + " }";
}

std::string format_cert_resolver_debug(const KorvaneCertResolver& resolver) { return resolver.debug_text(); }

std::shared_ptr<KorvaneCertResolver> create_cert_resolver(LocalCa ca) {
    return std::make_shared<KorvaneCertResolver>(std::move(ca));
}

Result<std::shared_ptr<RejectionTlsConfig>> build_rejection_tls_config(std::shared_ptr<KorvaneCertResolver> resolver) {
    if (!resolver) return fail("no certificate resolver");
    std::shared_ptr<RejectionTlsConfig> config;
    try {
        // The asio context constructor can throw, so its failure is turned into an error result.
        config = std::make_shared<RejectionTlsConfig>();
    } catch (const std::exception& e) {
        return fail(std::string("TLS context: ") + e.what());
    }
    config->resolver = std::move(resolver);
    SSL_CTX* ctx = config->context.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return fail(openssl_error_text("TLS protocol versions"));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_tlsext_servername_callback(ctx, servername_callback);
    // The raw resolver pointer stays valid as long as the config, which owns both the resolver and
    // the context that calls back.
    SSL_CTX_set_tlsext_servername_arg(ctx, config->resolver.get());
    return config;
}

}  // namespace korvane::rejection_server
