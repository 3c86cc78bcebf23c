// The password of a user-name login as the endpoint's user-token policy asks: encrypted with the
// server certificate's RSA key (OAEP), or plain only where the policy is None.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "daemon/driver/opcua/messages.hpp"

namespace brenvo::driver::opcua {

struct ProtectedSecret {
  std::string policy_id;
  Bytes secret;
  std::string algorithm;  // empty: sent plain
};

// Picks among the endpoint's user-name token policies (an encrypting one before a plain one;
// PKCS#1 v1.5 is never used) and protects the password with the server's nonce.
Outcome<ProtectedSecret> protect_password(std::span<const UserTokenPolicy* const> offered,
                                          std::string_view password,
                                          std::span<const std::uint8_t> server_nonce,
                                          std::span<const std::uint8_t> certificate_der);

// RSA-OAEP of `plain` in blocks with the certificate's public key (SHA-1 or SHA-256 digest).
Outcome<Bytes> rsa_oaep_encrypt(std::span<const std::uint8_t> certificate_der,
                                std::span<const std::uint8_t> plain, bool sha256);

}  // namespace brenvo::driver::opcua
