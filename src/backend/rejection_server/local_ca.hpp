#pragma once
// The local certificate authority of one run: a self-signed ECDSA P-256 CA made
// fresh at every start and held in memory only (its key is never written
// anywhere), and the leaf certificates it issues per server name.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "util/error.hpp"

namespace korvane::rejection_server {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline constexpr std::string_view kCaCommonName = "Korvane Agent CA";
inline constexpr std::string_view kCaOrganization = "Korvane";

class LocalCa {
public:
    LocalCa(X509Ptr cert, PkeyPtr key, std::vector<std::uint8_t> der);
    LocalCa(LocalCa&&) noexcept = default;
    LocalCa& operator=(LocalCa&&) noexcept = default;

    X509* cert() const { return cert_.get(); }
    EVP_PKEY* key() const { return key_.get(); }
    const std::vector<std::uint8_t>& der() const { return der_; }
    // PEM (label CERTIFICATE, 64-character lines, LF) of the certificate.
    std::string pem() const;

private:
    X509Ptr cert_;
    PkeyPtr key_;
    std::vector<std::uint8_t> der_;
};

// A leaf certificate for one server name with its own fresh key.
struct IssuedLeaf {
    X509Ptr cert;
    PkeyPtr key;
};

// A new CA; the error carries the generator's text.
Result<LocalCa> generate_ca();

// Issues a leaf for server_name (ASCII only) signed by the CA.
Result<IssuedLeaf> issue_leaf(const LocalCa& ca, std::string_view server_name);

// PEM text of one DER certificate (RFC 7468, 64-character lines, LF).
std::string der_to_pem(const std::vector<std::uint8_t>& der);

// The OpenSSL error queue as text (and cleared), for error values.
std::string openssl_error_text(std::string_view what);

}  // namespace korvane::rejection_server
