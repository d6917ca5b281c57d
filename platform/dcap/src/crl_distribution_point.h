// Where a certificate's issuer publishes the CRL that covers it.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>

namespace talvo::dcap {

// The first URI of the certificate's CRL distribution points (a full name, RFC 5280 4.2.1.13), or
// nothing when the extension is absent, malformed or names no URI.
std::optional<std::string> crl_distribution_point(X509* cert);

}  // namespace talvo::dcap
