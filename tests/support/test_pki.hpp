#pragma once
// A throw-away certificate authority made for one test run, with one server
// certificate for "localhost", "central.test", 127.0.0.1 and ::1. Nothing is written to disk
// and the system trust store is never touched: clients are handed ca_pem.

#include <string>

namespace korvane::testing {

struct TestPki {
    std::string ca_pem;           // CA certificate (ECDSA P-256, self-signed)
    std::string server_cert_pem;  // leaf signed by the CA
    std::string server_key_pem;   // leaf private key (PKCS#8)

    // A fresh CA and leaf; a second CA from another call does not verify the
    // first one's leaf. Aborts the test run on an OpenSSL failure.
    static TestPki generate();
    // A process-wide instance (generating a key pair costs a little).
    static const TestPki& shared();
};

}  // namespace korvane::testing
