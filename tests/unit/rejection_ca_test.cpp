/*
 * Checks the agent's local certificate authority and the leaves it issues by decoding them with
 * OpenSSL. For the CA it checks the subject, validity, key type, serial and extension layout, and
 * the PEM and DER encodings. For leaves it checks that they name their host and chain to their CA
 * under strict verification. Key identifiers are recomputed here as the first 20 bytes of a
 * SHA-256 over the encoded public key, and each serial is expected to be that value with its top
 * bit cleared. The resolver tests trace a bounded per-name cache, concurrent requests for one new
 * name, and the protocol limits of the TLS configuration built on it.
 */
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <set>
#include <thread>

#include "backend/rejection_server/cert_resolver.hpp"
#include "backend/rejection_server/local_ca.hpp"
#include "log_capture.hpp"

using namespace korvane::rejection_server;

namespace {

std::string name_entry(X509_NAME* name, int nid, int* type = nullptr) {
    int idx = X509_NAME_get_index_by_NID(name, nid, -1);
    if (idx < 0) return "<none>";
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    if (type) *type = ASN1_STRING_type(s);
    // Built from pointer plus length rather than as a C string, so the comparison covers every
    // byte of the entry.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

std::string time_text(const ASN1_TIME* t) {
    // Normalises either time form to GeneralizedTime, so expected values can be written as one
    // fixed text ending in Z whatever form the certificate stores.
    ASN1_GENERALIZEDTIME* g = ASN1_TIME_to_generalizedtime(t, nullptr);
    std::string s(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g)), ASN1_STRING_length(g));
    ASN1_GENERALIZEDTIME_free(g);
    return s;
}

// Recomputes the key identifier the tests expect: SHA-256 over the encoded public key, keeping
// only the first 20 of its 32 bytes.
std::vector<unsigned char> key_id_of(EVP_PKEY* key) {
    unsigned char* point = nullptr;
    // The library allocates the encoding, hence the OPENSSL_free after hashing.
    std::size_t len = EVP_PKEY_get1_encoded_public_key(key, &point);
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(point, len, d);
    OPENSSL_free(point);
    return {d, d + 20};
}

// Copies an octet string's bytes into a vector so it can be compared with EXPECT_EQ.
std::vector<unsigned char> octets(const ASN1_OCTET_STRING* s) {
    return {ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s)};
}

// Verifies leaf against a store holding only ca, the way strict clients do.
int verify_strict(X509* leaf, X509* ca, const char* host) {
    // The store is given only the CA, so the chain must end at it; any other CA in its place makes
    // verification fail.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // X509_STRICT adds stricter conformance checks on top of ordinary chain verification.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // Makes the host name part of verification, so a leaf checked against another name fails here
    // too.
    X509_VERIFY_PARAM_set1_host(param, host, 0);
    int ok = X509_verify_cert(ctx);
    // Returns X509_V_OK on success and otherwise the verification error code, so callers compare
    // against X509_V_OK either way.
    int err = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return err;
}

}  // namespace

// Decodes a fresh CA and checks every field clients see: version 3, ECDSA with SHA-256,
// self-issued, a two-entry UTF8String subject, fixed validity bounds, a P-256 key and the
// extension layout below.
TEST(LocalCa, CertificateFields) {
    auto ca = generate_ca();
    ASSERT_TRUE(ca) << ca.error().to_string();
    X509* x = ca->cert();
    EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);

    X509_NAME* subject = X509_get_subject_name(x);
    // Entry 0 must be the common name, so the order of subject entries is fixed as well as their
    // content.
    ASSERT_EQ(X509_NAME_entry_count(subject), 2);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_commonName);
    int type = 0;
    EXPECT_EQ(name_entry(subject, NID_commonName, &type), "Korvane Agent CA");
    EXPECT_EQ(type, V_ASN1_UTF8STRING);
    EXPECT_EQ(name_entry(subject, NID_organizationName, &type), "Korvane");
    EXPECT_EQ(type, V_ASN1_UTF8STRING);

    EXPECT_EQ(time_text(X509_get0_notBefore(x)), "19750101000000Z");
    EXPECT_EQ(time_text(X509_get0_notAfter(x)), "40960101000000Z");

    EVP_PKEY* pub = X509_get0_pubkey(x);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
    char group[64] = {};
    EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr);
    EXPECT_STREQ(group, "prime256v1");

    // The subject key id must equal the recomputed 20-byte key id.
    auto id = key_id_of(pub);
    EXPECT_EQ(octets(X509_get0_subject_key_id(x)), id);
    auto serial = id;
    // The serial is the key id with its top bit cleared so the DER INTEGER stays positive; a first
    // byte 0x9a, for example, becomes 0x1a while the other 19 bytes stay as they are.
    serial[0] &= 0x7f;
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    std::vector<unsigned char> serial_bytes(20);
    // Padding back to 20 bytes restores leading zero bytes that the INTEGER encoding drops, so the
    // comparison stays byte for byte.
    BN_bn2binpad(bn, serial_bytes.data(), 20);
    BN_free(bn);
    EXPECT_EQ(serial_bytes, serial);

    // Extensions in order: SKID, basic constraints (critical, CA, path
    // length 0: it certifies leaves only), key usage (critical: keyCertSign, cRLSign).
    ASSERT_EQ(X509_get_ext_count(x), 3);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x, 0))), NID_subject_key_identifier);
    EXPECT_FALSE(X509_EXTENSION_get_critical(X509_get_ext(x, 0)));
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x, 1))), NID_basic_constraints);
    EXPECT_TRUE(X509_EXTENSION_get_critical(X509_get_ext(x, 1)));
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x, 2))), NID_key_usage);
    EXPECT_TRUE(X509_EXTENSION_get_critical(X509_get_ext(x, 2)));
    EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_TRUE(X509_check_ca(x));
    EXPECT_EQ(X509_get_pathlen(x), 0);
    // The CA carries no extended key usage extension, so the flag for one must be absent.
    EXPECT_EQ(X509_get_extension_flags(x) & EXFLAG_XKUSAGE, 0u);

    // The stored DER is the certificate's encoding.
    const unsigned char* p = ca->der().data();
    // d2i_X509 advances p; the parsed certificate must compare equal to the one held in memory.
    X509Ptr back(d2i_X509(nullptr, &p, static_cast<long>(ca->der().size())));
    ASSERT_TRUE(back);
    EXPECT_EQ(X509_cmp(back.get(), x), 0);
}

// Two calls must differ in both encoding and key, so nothing is reused between runs.
TEST(LocalCa, EveryRunMakesANewAuthority) {
    auto a = generate_ca();
    auto b = generate_ca();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->der(), b->der());
    EXPECT_NE(EVP_PKEY_eq(a->key(), b->key()), 1);
}

TEST(LocalCa, PemIsRfc7468WithShortLines) {
    auto ca = generate_ca();
    ASSERT_TRUE(ca);
    std::string pem = ca->pem();
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
    EXPECT_EQ(pem.find('\r'), std::string::npos);
    // The body lies between the first newline, which ends the header, and the END line.
    std::size_t start = pem.find('\n') + 1, end = pem.find("-----END");
    for (std::size_t pos = start; pos < end;) {
        std::size_t nl = pem.find('\n', pos);
        std::size_t len = nl - pos;
        // Every body line must be exactly 64 characters except the last, which may hold 1 to 64;
        // nl + 1 == end identifies that last line.
        EXPECT_TRUE(len == 64 || (nl + 1 == end && len <= 64 && len > 0)) << "line of " << len;
        pos = nl + 1;
    }
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr parsed(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(X509_cmp(parsed.get(), ca->cert()), 0);
}

// Inputs this short make the whole body a single line, so each expected text is header, one base64
// line and trailer.
TEST(LocalCa, DerToPemPadding) {
    // One, two and three trailing bytes exercise both padding forms.
    EXPECT_EQ(der_to_pem({0x4d}), "-----BEGIN CERTIFICATE-----\nTQ==\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(der_to_pem({0x4d, 0x61}), "-----BEGIN CERTIFICATE-----\nTWE=\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(der_to_pem({0x4d, 0x61, 0x6e}), "-----BEGIN CERTIFICATE-----\nTWFu\n-----END CERTIFICATE-----\n");
}

// Issues a leaf for one host and checks its name, issuer, signature, validity end, non-CA status
// and host matching, then its derived serial, authority key id and server-only extended key usage.
TEST(LocalCa, LeafNamesTheHostAndVerifiesStrictly) {
    auto ca = generate_ca();
    ASSERT_TRUE(ca);
    auto leaf = issue_leaf(*ca, "blocked.example.com");
    ASSERT_TRUE(leaf) << leaf.error().to_string();
    X509* x = leaf->cert.get();

    int type = 0;
    EXPECT_EQ(name_entry(X509_get_subject_name(x), NID_commonName, &type), "blocked.example.com");
    EXPECT_EQ(type, V_ASN1_UTF8STRING);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(ca->cert())), 0);
    EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
    EXPECT_EQ(time_text(X509_get0_notAfter(x)), "40960101000000Z");
    EXPECT_FALSE(X509_check_ca(x));
    // X509_check_host returns 1 for a match and 0 for a mismatch.
    EXPECT_EQ(X509_check_host(x, "blocked.example.com", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(x, "other.example.com", 0, 0, nullptr), 0);

    auto id = key_id_of(X509_get0_pubkey(x));
    auto serial = id;
    serial[0] &= 0x7f;
    std::vector<unsigned char> serial_bytes(20);
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    BN_bn2binpad(bn, serial_bytes.data(), 20);
    BN_free(bn);
    EXPECT_EQ(serial_bytes, serial);
    // Authority key id matches the CA's subject key id.
    EXPECT_EQ(octets(X509_get0_authority_key_id(x)), octets(X509_get0_subject_key_id(ca->cert())));
    EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
    // The returned private key must pair with the certificate's public key.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x), leaf->key.get()), 1);

    // Each of the three checks varies one input: the right CA and host pass, a wrong host fails,
    // and an unrelated CA fails.
    EXPECT_EQ(verify_strict(x, ca->cert(), "blocked.example.com"), X509_V_OK);
    EXPECT_NE(verify_strict(x, ca->cert(), "other.example.com"), X509_V_OK);
    auto other_ca = generate_ca();
    EXPECT_NE(verify_strict(x, other_ca->cert(), "blocked.example.com"), X509_V_OK);
}

TEST(LocalCa, LeafNameIsOneDnsEntryEvenWithSyntaxCharacters) {
    auto ca = generate_ca();
    ASSERT_TRUE(ca);
    // The comma and the "DNS:" prefix stay inside a single SAN entry rather than being read as a
    // second entry, so the leaf never names evil.example.
    auto leaf = issue_leaf(*ca, "a.example,DNS:evil.example");
    ASSERT_TRUE(leaf);
    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf->cert.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_TRUE(sans);
    EXPECT_EQ(sk_GENERAL_NAME_num(sans), 1);
    EXPECT_EQ(X509_check_host(leaf->cert.get(), "evil.example", 0, 0, nullptr), 0);
    GENERAL_NAMES_free(sans);
}

TEST(LocalCa, NonAsciiNameFails) {
    auto ca = generate_ca();
    ASSERT_TRUE(ca);
    // A name with UTF-8 bytes outside ASCII and an empty name are both refused.
    EXPECT_FALSE(issue_leaf(*ca, "b\xc3\xbc" "cher.example"));
    EXPECT_FALSE(issue_leaf(*ca, ""));
}

// A capacity of 2 lets eviction be traced by hand.
TEST(CertResolver, CachesPerNameAndBoundsTheCache) {
    auto ca = generate_ca();
    ASSERT_TRUE(ca);
    KorvaneCertResolver resolver(std::move(*ca), 2);
    // No server name gives no certificate and stores nothing, as the count of 0 shows.
    EXPECT_EQ(resolver.resolve_domain_cert(std::nullopt), nullptr);
    EXPECT_EQ(resolver.debug_text(), "KorvaneCertResolver { cached_domains: 0 }");

    auto a1 = resolver.resolve_domain_cert("a.example");
    auto a2 = resolver.resolve_domain_cert("a.example");
    ASSERT_TRUE(a1);
    // A cache hit returns the same shared pointer, not a new leaf.
    EXPECT_EQ(a1, a2);
    EXPECT_EQ(resolver.cached_count(), 1u);
    // Each cached entry carries the CA certificate alongside the leaf.
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(a1->leaf.get()), X509_get_subject_name(a1->ca.get())), 0);

    auto b = resolver.resolve_domain_cert("b.example");
    // debug_text and format_cert_resolver_debug give the same text.
    EXPECT_EQ(format_cert_resolver_debug(resolver), "KorvaneCertResolver { cached_domains: 2 }");
    // "a" was served last, so "b" is the one to go when "c" arrives.
    EXPECT_EQ(resolver.resolve_domain_cert("a.example"), a1);
    // Trace: a was just served, so b is the least recent entry, and c evicts it, leaving {a, c}.
    auto c = resolver.resolve_domain_cert("c.example");
    EXPECT_EQ(resolver.cached_count(), 2u);
    // a is still cached and becomes the most recent entry.
    EXPECT_EQ(resolver.resolve_domain_cert("a.example"), a1);
    // b is issued afresh and evicts c; the byte-different "B.example" below then evicts a.
    auto b2 = resolver.resolve_domain_cert("b.example");
    EXPECT_NE(b2, b);  // issued again
    // Names are compared byte for byte.
    EXPECT_NE(resolver.resolve_domain_cert("B.example"), b2);
    // A failed issue stores nothing and answers none; the name is escaped.
    korvane::testing::LogCapture logs("backend::rejection_server");
    // The log shows the 0xff byte as the escape \xff; the count stays at 2 because nothing was
    // stored.
    EXPECT_EQ(resolver.resolve_domain_cert("\xff.example"), nullptr);
    EXPECT_TRUE(logs.contains("warning Failed to generate cert for domain '\\xff.example': server name is not ASCII"));
    EXPECT_EQ(resolver.cached_count(), 2u);
}

// Eight threads ask for one uncached name at once; all must receive the same pointer and the cache
// must hold one entry.
TEST(CertResolver, ConcurrentHandshakesForANewNameShareOneLeaf) {
    auto ca = generate_ca();
    ASSERT_TRUE(ca);
    auto resolver = create_cert_resolver(std::move(*ca));
    std::vector<std::shared_ptr<const CertifiedKey>> got(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and every thread is joined before any slot is read.
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = resolver->resolve_domain_cert("same.example"); });
    for (auto& t : threads) t.join();
    for (auto& g : got) EXPECT_EQ(g, got[0]);
    EXPECT_EQ(resolver->cached_count(), 1u);
}

TEST(CertResolver, TlsConfigAllowsOnlyTls12And13) {
    auto ca = generate_ca();
    ASSERT_TRUE(ca);
    auto config = build_rejection_tls_config(create_cert_resolver(std::move(*ca)));
    ASSERT_TRUE(config) << config.error().to_string();
    SSL_CTX* ctx = (*config)->context.native_handle();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
    // SSL_VERIFY_NONE: the server does not ask clients for certificates.
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);
    // A null resolver makes building the configuration fail.
    EXPECT_FALSE(build_rejection_tls_config(nullptr));
}
