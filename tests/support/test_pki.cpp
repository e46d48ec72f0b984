/*
 * Generates a throwaway P-256 certificate authority and a localhost server certificate signed by
 * it, returned as PEM text. make_cert fills each certificate's serial, validity, subject, issuer
 * and extensions, then signs with the issuer's key; a null issuer makes it self-signed. shared()
 * makes this once per process and hands every caller the same result. Any OpenSSL failure aborts
 * the test process instead of throwing.
 */
#include "support/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace korvane::testing {

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "test PKI: %s failed\n", what);
    std::abort();
}

// Adapts an OpenSSL free function to a std::unique_ptr deleter type.
template <class T, void (*F)(T*)>
struct Del {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Del<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Del<X509, X509_free>>;

KeyPtr new_key() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) die("EVP_EC_gen");
    return KeyPtr(k);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Giving the issuer lets "keyid" in the authority key identifier be taken from the issuer's
    // subject key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) die("X509V3_EXT_conf_nid");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

CertPtr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
    CertPtr cert(X509_new());
    // Versions count from zero, so 2 means an X.509 v3 certificate, needed for extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 128-bit serial a positive ASN.1 INTEGER.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from one hour ago for seven days, so a clock slightly behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // With no issuer the certificate names itself as issuer and its extensions are resolved
    // against itself.
    X509* iss = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
    if (ca) {
        add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth");
        // Both names and both loopback addresses, so a client may reach the server by any of them.
        add_ext(cert.get(), iss, NID_subject_alt_name, "DNS:localhost,DNS:central.test,IP:127.0.0.1,IP:::1");
        add_ext(cert.get(), iss, NID_authority_key_identifier, "keyid");
    }
    if (!X509_sign(cert.get(), issuer_key, EVP_sha256())) die("X509_sign");
    return cert;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The BIO is freed here after its contents are copied, so callers pass ownership of it.
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
}

std::string cert_pem(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    return bio_text(b);
}

std::string key_pem(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    // No cipher, so the key is written unencrypted.
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(b);
}

}  // namespace

TestPki TestPki::generate() {
    auto ca_key = new_key();
    auto ca = make_cert(ca_key.get(), "korvane test CA", nullptr, ca_key.get(), true);
    auto leaf_key = new_key();
    // The leaf's authority key identifier refers to the CA certificate's subject key identifier
    // made just above.
    auto leaf = make_cert(leaf_key.get(), "localhost", ca.get(), ca_key.get(), false);
    return TestPki{cert_pem(ca.get()), cert_pem(leaf.get()), key_pem(leaf_key.get())};
}

const TestPki& TestPki::shared() {
    // A function-local static is initialised once even under concurrent first calls; later calls
    // return the same keys and certificates.
    static const TestPki pki = generate();
    return pki;
}

}  // namespace korvane::testing
