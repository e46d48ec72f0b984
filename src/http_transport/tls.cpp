/*
 * Builds the TLS client context used for the service connections. It allows only TLS 1.2 and
 * later, requires peer verification, and trusts either the given PEM authorities or the system
 * default store. Each failing step returns its error text, so a bad CA fails client creation.
 */
#include "http_transport/tls.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>

namespace korvane::http_transport {

Expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_client_tls_context(const TlsOptions& opts) {
    namespace ssl = boost::asio::ssl;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                     ec);
    if (ec) return Unexpected(ec.message());
    // When ca_pem is given, the system store is not loaded, so only that PEM's authorities are
    // trusted.
    if (opts.ca_pem) {
        ctx->add_certificate_authority(boost::asio::buffer(*opts.ca_pem), ec);
        if (ec) return Unexpected("invalid CA certificate: " + ec.message());
    } else {
        ctx->set_default_verify_paths(ec);
        if (ec) return Unexpected("cannot load the system trust store: " + ec.message());
    }
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return Unexpected(ec.message());
    return ctx;
}

}  // namespace korvane::http_transport
