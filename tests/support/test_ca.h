#pragma once
// The test suite's certificate authority, made when the build is configured: test builds trust it
// as their one extra CA, and every loopback TLS test server presents a certificate it signed.

#include <string>

namespace test_support {

/// The folder of the CA's files in this build.
inline std::string test_ca_dir() { return std::string(QUENDRA_BINARY_DIR) + "/test-ca"; }

/// The CA certificate (PEM): what a client under test trusts.
inline std::string test_ca_file() { return test_ca_dir() + "/ca.pem"; }

/// A server certificate (PEM) for localhost, 127.0.0.1 and ::1, and its private key.
inline std::string test_server_cert() { return test_ca_dir() + "/server.pem"; }
inline std::string test_server_key() { return test_ca_dir() + "/server-key.pem"; }

/// A certificate of the same CA for elsewhere.test only, and its key: a trusted issuer, the wrong name.
inline std::string test_other_cert() { return test_ca_dir() + "/other.pem"; }
inline std::string test_other_key() { return test_ca_dir() + "/other-key.pem"; }

}  // namespace test_support
