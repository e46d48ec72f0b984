#pragma once
// Per-name leaf certificates for the HTTPS rejection listener, issued during
// the handshake (server-name callback) and kept in a bounded LRU cache, and the
// TLS server configuration that serves them.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ssl/context.hpp>

#include "backend/rejection_server/local_ca.hpp"
#include "util/error.hpp"

namespace korvane::rejection_server {

// What a handshake for one name is given: the leaf, its key, and the CA
// certificate as the second element of the chain. Shared by every handshake
// for that name.
struct CertifiedKey {
    X509Ptr leaf;
    PkeyPtr key;
    X509Ptr ca;
};

// Enough names for any realistic set of blocked hosts; beyond it the least
// recently served name is issued again when next asked for.
inline constexpr std::size_t kCertCacheCapacity = 4096;

class KorvaneCertResolver {
public:
    explicit KorvaneCertResolver(LocalCa ca, std::size_t capacity = kCertCacheCapacity);

    // The certified key for a server name; none without a name or when issuing
    // fails (logged). One lock is held from lookup to insert, so concurrent
    // handshakes for a new name issue exactly one leaf.
    std::shared_ptr<const CertifiedKey> resolve_domain_cert(std::optional<std::string_view> server_name);

    std::size_t cached_count() const;
    // "KorvaneCertResolver { cached_domains: N }": the count, never the names.
    std::string debug_text() const;

private:
    using Entry = std::pair<std::string, std::shared_ptr<const CertifiedKey>>;
    mutable std::mutex mu_;
    LocalCa ca_;
    std::size_t capacity_;
    std::list<Entry> lru_;  // most recently served first
    std::unordered_map<std::string, std::list<Entry>::iterator> cached_domains_;
};

std::string format_cert_resolver_debug(const KorvaneCertResolver& resolver);

std::shared_ptr<KorvaneCertResolver> create_cert_resolver(LocalCa ca);

// The TLS server configuration of the HTTPS listener: TLS 1.3 and 1.2, no
// client authentication, no ALPN, certificates chosen by the resolver.
struct RejectionTlsConfig {
    std::shared_ptr<KorvaneCertResolver> resolver;
    boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
};

Result<std::shared_ptr<RejectionTlsConfig>> build_rejection_tls_config(std::shared_ptr<KorvaneCertResolver> resolver);

}  // namespace korvane::rejection_server
