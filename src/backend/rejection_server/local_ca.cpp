/*
 * Generates a self-signed P-256 certificate authority, issues per-name server leaves under it with
 * OpenSSL, and renders DER as PEM text. Both builders follow the same path. Each makes a key and
 * hashes its public point into a 20-byte digest. It then fills a version 3 certificate with
 * serial, validity, names and extensions and signs it with SHA-256. Small helpers each set one
 * part and return a Result that carries the drained OpenSSL error text on failure, and KORVANE_TRY
 * returns that failure from the builder at once.
 */
#include "backend/rejection_server/local_ca.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>

namespace korvane::rejection_server {

namespace {

// Every certificate gets this one fixed validity window, so issuing reads no clock.
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";

struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};

Result<PkeyPtr> generate_p256_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return fail(openssl_error_text("EC P-256 key generation failed"));
    return key;
}

// First 20 bytes of SHA-256 over the encoded public key (the EC point): the
// serial number (top bit cleared) and the key identifier.
Result<std::array<unsigned char, 20>> key_digest(EVP_PKEY* key) {
    unsigned char* point = nullptr;
    std::size_t len = EVP_PKEY_get1_encoded_public_key(key, &point);
    if (len == 0 || point == nullptr) return fail(openssl_error_text("public key encoding failed"));
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(point, len, digest.data());
    // The encoded point was allocated by OpenSSL and is freed once hashed; only the first 20 of
    // the 32 digest bytes are kept.
    OPENSSL_free(point);
    std::array<unsigned char, 20> out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

Result<void> set_serial(X509* x, const std::array<unsigned char, 20>& digest) {
    auto bytes = digest;
    // Clearing the top bit keeps the big-endian integer positive; for example, a first byte of
    // 0xC3 becomes 0x43. The same key therefore always yields the same serial.
    bytes[0] &= 0x7f;
    std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)))
        return fail(openssl_error_text("serial number"));
    return {};
}

Result<void> set_validity(X509* x) {
    if (!ASN1_TIME_set_string_X509(X509_getm_notBefore(x), kNotBefore) ||
        !ASN1_TIME_set_string_X509(X509_getm_notAfter(x), kNotAfter))
        return fail(openssl_error_text("validity"));
    return {};
}

Result<void> add_utf8_entry(X509_NAME* name, int nid, std::string_view value) {
    // Location -1 appends the entry and set 0 starts a new RDN, so each call adds its own
    // attribute after the earlier ones.
    if (!X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0))
        return fail(openssl_error_text("subject name"));
    return {};
}

template <class T>
Result<void> add_ext(X509* x, int nid, T* value, bool critical, void (*free_fn)(T*)) {
    // X509_add1_ext_i2d encodes its own copy, so value is freed here on success and failure alike,
    // and callers must not use it afterwards.
    int ok = X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT);
    free_fn(value);
    if (ok != 1) return fail(openssl_error_text("certificate extension"));
    return {};
}

Result<void> add_key_id(X509* x, int nid, const std::array<unsigned char, 20>& id) {
    // Any nid other than the subject identifier produces an authority key identifier that carries
    // only the key id.
    if (nid == NID_subject_key_identifier) {
        ASN1_OCTET_STRING* oct = ASN1_OCTET_STRING_new();
        if (!oct || !ASN1_OCTET_STRING_set(oct, id.data(), static_cast<int>(id.size()))) {
            ASN1_OCTET_STRING_free(oct);
            return fail(openssl_error_text("subject key identifier"));
        }
        return add_ext(x, nid, oct, false, ASN1_OCTET_STRING_free);
    }
    AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
    if (!akid) return fail(openssl_error_text("authority key identifier"));
    akid->keyid = ASN1_OCTET_STRING_new();
    if (!akid->keyid || !ASN1_OCTET_STRING_set(akid->keyid, id.data(), static_cast<int>(id.size()))) {
        AUTHORITY_KEYID_free(akid);
        return fail(openssl_error_text("authority key identifier"));
    }
    return add_ext(x, NID_authority_key_identifier, akid, false, AUTHORITY_KEYID_free);
}

Result<std::vector<std::uint8_t>> to_der(X509* x) {
    // The first call measures the encoding and the second writes it through p; a different length
    // counts as failure.
    int len = i2d_X509(x, nullptr);
    if (len <= 0) return fail(openssl_error_text("DER encoding"));
    std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    if (i2d_X509(x, &p) != len) return fail(openssl_error_text("DER encoding"));
    return der;
}

// Evaluates expr once and, when it holds an error, returns that error from the enclosing function.
#define KORVANE_TRY(expr)                            \
    do {                                             \
        if (auto r_ = (expr); !r_) return fail(std::move(r_).error()); \
    } while (0)

}  // namespace

std::string openssl_error_text(std::string_view what) {
    std::string text(what);
    bool first = true;
    // Drains the whole error queue. For example, "validity" with two queued errors gives
    // "validity: <first>; <second>", and the queue is left empty.
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += first ? ": " : "; ";
        text += buf;
        first = false;
    }
    return text;
}

LocalCa::LocalCa(X509Ptr cert, PkeyPtr key, std::vector<std::uint8_t> der)
    : cert_(std::move(cert)), key_(std::move(key)), der_(std::move(der)) {}

std::string LocalCa::pem() const { return der_to_pem(der_); }

std::string der_to_pem(const std::vector<std::uint8_t>& der) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    // Every 3 input bytes become 4 characters, and a short final group is padded with '='; for
    // example, 5 bytes give 8 characters.
    b64.reserve((der.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < der.size(); i += 3) {
        std::uint32_t n = static_cast<std::uint32_t>(der[i]) << 16;
        if (i + 1 < der.size()) n |= static_cast<std::uint32_t>(der[i + 1]) << 8;
        if (i + 2 < der.size()) n |= der[i + 2];
        b64 += kAlphabet[(n >> 18) & 63];
        b64 += kAlphabet[(n >> 12) & 63];
        b64 += i + 1 < der.size() ? kAlphabet[(n >> 6) & 63] : '=';
        b64 += i + 2 < der.size() ? kAlphabet[n & 63] : '=';
    }
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) {
        // append stops at the string's end, so the last line may be shorter than 64 characters.
        pem.append(b64, i, 64);
        pem += '\n';
    }
    pem += "-----END CERTIFICATE-----\n";
    return pem;
}

Result<LocalCa> generate_ca() {
    auto key = generate_p256_key();
    if (!key) return fail(std::move(key).error());
    auto id = key_digest(key->get());
    if (!id) return fail(std::move(id).error());

    X509Ptr x(X509_new());
    if (!x || !X509_set_version(x.get(), X509_VERSION_3)) return fail(openssl_error_text("certificate"));
    KORVANE_TRY(set_serial(x.get(), *id));
    KORVANE_TRY(set_validity(x.get()));
    X509_NAME* name = X509_get_subject_name(x.get());
    KORVANE_TRY(add_utf8_entry(name, NID_commonName, kCaCommonName));
    KORVANE_TRY(add_utf8_entry(name, NID_organizationName, kCaOrganization));
    // Issuer equals subject, which makes the certificate self-signed; it is signed below with its
    // own key.
    if (!X509_set_issuer_name(x.get(), name) || !X509_set_pubkey(x.get(), key->get()))
        return fail(openssl_error_text("certificate"));

    // issue_leaf recomputes this same digest from the CA key for each leaf's authority key
    // identifier, so the two identifiers match.
    KORVANE_TRY(add_key_id(x.get(), NID_subject_key_identifier, *id));
    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    if (!bc) return fail(openssl_error_text("basic constraints"));
    bc->ca = 0xff;
    // It signs leaves only: a CA certificate under it would not verify.
    bc->pathlen = ASN1_INTEGER_new();
    if (!bc->pathlen || !ASN1_INTEGER_set(bc->pathlen, 0)) {
        BASIC_CONSTRAINTS_free(bc);
        return fail(openssl_error_text("basic constraints"));
    }
    KORVANE_TRY(add_ext(x.get(), NID_basic_constraints, bc, true, BASIC_CONSTRAINTS_free));
    // Strict verifiers require a CA to state its key usage.
    ASN1_BIT_STRING* ku = ASN1_BIT_STRING_new();
    // Key usage bits 5 and 6 are keyCertSign and cRLSign.
    if (!ku || !ASN1_BIT_STRING_set_bit(ku, 5, 1) || !ASN1_BIT_STRING_set_bit(ku, 6, 1)) {
        ASN1_BIT_STRING_free(ku);
        return fail(openssl_error_text("key usage"));
    }
    KORVANE_TRY(add_ext(x.get(), NID_key_usage, ku, true, ASN1_BIT_STRING_free));

    if (X509_sign(x.get(), key->get(), EVP_sha256()) <= 0) return fail(openssl_error_text("signing failed"));
    auto der = to_der(x.get());
    if (!der) return fail(std::move(der).error());
    // The DER is kept with the certificate so that pem() can render it without encoding again.
    return LocalCa(std::move(x), std::move(*key), std::move(*der));
}

Result<IssuedLeaf> issue_leaf(const LocalCa& ca, std::string_view server_name) {
    if (server_name.empty()) return fail("empty server name");
    // The check is on raw bytes because the name goes into an IA5String below, so any non-ASCII
    // UTF-8 name is refused.
    for (unsigned char c : server_name)
        if (c >= 0x80) return fail("server name is not ASCII");

    auto key = generate_p256_key();
    if (!key) return fail(std::move(key).error());
    auto id = key_digest(key->get());
    if (!id) return fail(std::move(id).error());
    auto ca_id = key_digest(ca.key());
    if (!ca_id) return fail(std::move(ca_id).error());

    X509Ptr x(X509_new());
    if (!x || !X509_set_version(x.get(), X509_VERSION_3)) return fail(openssl_error_text("certificate"));
    // The leaf's serial comes from its own fresh key, so it differs on each issue; no subject key
    // identifier is added to the leaf.
    KORVANE_TRY(set_serial(x.get(), *id));
    KORVANE_TRY(set_validity(x.get()));
    KORVANE_TRY(add_utf8_entry(X509_get_subject_name(x.get()), NID_commonName, server_name));
    if (!X509_set_issuer_name(x.get(), X509_get_subject_name(ca.cert())) || !X509_set_pubkey(x.get(), key->get()))
        return fail(openssl_error_text("certificate"));

    // The name goes in as one IA5String: never through a textual extension
    // syntax that a comma in the name could extend.
    GENERAL_NAMES* sans = GENERAL_NAMES_new();
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (!sans || !gn || !ia5 ||
        !ASN1_STRING_set(ia5, server_name.data(), static_cast<int>(server_name.size()))) {
        GENERAL_NAMES_free(sans);
        GENERAL_NAME_free(gn);
        ASN1_IA5STRING_free(ia5);
        return fail(openssl_error_text("subject alternative name"));
    }
    // set0 hands ia5 to gn, so from here on freeing gn also frees the string.
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    if (!sk_GENERAL_NAME_push(sans, gn)) {
        // A failed push leaves gn unowned by sans, so it is freed on its own.
        GENERAL_NAME_free(gn);
        GENERAL_NAMES_free(sans);
        return fail(openssl_error_text("subject alternative name"));
    }
    KORVANE_TRY(add_ext(x.get(), NID_subject_alt_name, sans, false, GENERAL_NAMES_free));
    KORVANE_TRY(add_key_id(x.get(), NID_authority_key_identifier, *ca_id));
    EXTENDED_KEY_USAGE* eku = EXTENDED_KEY_USAGE_new();
    if (!eku || !sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth))) {
        EXTENDED_KEY_USAGE_free(eku);
        return fail(openssl_error_text("extended key usage"));
    }
    KORVANE_TRY(add_ext(x.get(), NID_ext_key_usage, eku, false, EXTENDED_KEY_USAGE_free));

    // Signed with the CA key, and the leaf key is returned with the certificate for use in the
    // handshake.
    if (X509_sign(x.get(), ca.key(), EVP_sha256()) <= 0) return fail(openssl_error_text("signing failed"));
    return IssuedLeaf{std::move(x), std::move(*key)};
}

}  // namespace korvane::rejection_server
