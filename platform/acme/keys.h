// Key and certificate helpers of the ACME client: ECDSA P-256 keys in PEM,
// their JSON Web Key and thumbprint, ES256 signatures, certificate signing
// requests and the self-signed certificates that answer tls-alpn-01.
#ifndef ZU_PLATFORM_ACME_KEYS_H_
#define ZU_PLATFORM_ACME_KEYS_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/net/tls.h"

namespace platform::acme {

// base64url without padding (RFC 7515 section 2).
std::string Base64URL(const std::string& data);

// A new ECDSA P-256 private key as PKCS#8 PEM.
absl::StatusOr<std::string> NewECKeyPEM();

// The public JWK of a private key, with its members in the lexicographic
// order RFC 7638 hashes ({"crv":..,"kty":"EC","x":..,"y":..}).
absl::StatusOr<std::string> JWKJSON(const std::string& key_pem);
// base64url(SHA-256(JWK)).
absl::StatusOr<std::string> JWKThumbprint(const std::string& key_pem);

// The ES256 signature (r || s, 64 bytes) of data.
absl::StatusOr<std::string> SignES256(const std::string& key_pem, const std::string& data);

// A DER certificate signing request for names (the first is also the
// subject's common name), signed with key_pem.
absl::StatusOr<std::string> CreateCSR(const std::string& key_pem, const std::vector<std::string>& names);

// A self-signed certificate for name that carries the critical
// acmeIdentifier extension with SHA-256(key_authorization) (RFC 8737).
absl::StatusOr<rt::tls::Certificate> TLSALPN01Cert(const std::string& name, const std::string& key_authorization);

// Splits a PEM text into its private key block and the rest (certificates,
// in order). An error when either part is missing.
absl::Status SplitKeyAndChain(const std::string& pem, std::string* key_pem, std::string* chain_pem);

}  // namespace platform::acme

#endif  // ZU_PLATFORM_ACME_KEYS_H_
