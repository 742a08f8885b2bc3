#pragma once
// NATS user credentials (.creds text: a user JWT and a user NKey seed, each between dashed
// BEGIN/END lines), read from memory and answering the server's nonce with an Ed25519 signature.
// The seed never goes to a file and never into a message.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvok::events {

class NatsCredentials {
 public:
  // The credentials of the text, or nullopt when it does not hold a JWT block followed by a seed
  // block whose seed is a well-formed user NKey seed (base32, user prefix, CRC-16 checked).
  static std::optional<NatsCredentials> parse(std::string_view text);

  NatsCredentials(const NatsCredentials&) = default;
  NatsCredentials& operator=(const NatsCredentials&) = default;
  ~NatsCredentials();

  const std::string& jwt() const { return jwt_; }
  // The raw 64-byte Ed25519 signature of the nonce text, or nullopt when signing failed.
  std::optional<std::string> sign(std::string_view nonce) const;

 private:
  NatsCredentials() = default;
  std::string jwt_;
  std::array<std::uint8_t, 32> seed_{};
};

}  // namespace tarvok::events
