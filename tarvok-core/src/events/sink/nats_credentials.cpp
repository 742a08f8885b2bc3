#include "events/sink/nats_credentials.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace tarvok::events {

namespace {

// NKey prefix bytes: the seed marker in the top five bits of the first byte, the key type (user)
// spread over the rest of the first byte and the top five bits of the second.
constexpr std::uint8_t kSeedPrefix = 18 << 3;
constexpr std::uint8_t kUserPrefix = 20 << 3;

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '=';
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A line such as "-----BEGIN NATS USER JWT-----": at least three dashes at each end.
bool is_dashed_line(std::string_view line) {
  return line.size() >= 6 && line.starts_with("---") && line.ends_with("---");
}

// The tokens that stand alone between two dashed lines, in order.
std::vector<std::string_view> framed_tokens(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(trim_line(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    if (!is_dashed_line(lines[i]) || !is_dashed_line(lines[i + 2])) continue;
    const std::string_view token = lines[i + 1];
    bool ok = !token.empty();
    for (char c : token) ok = ok && is_token_char(c);
    if (!ok) continue;
    tokens.push_back(token);
    i += 2;
  }
  return tokens;
}

// RFC 4648 base32 without padding; nullopt on any other character or stray trailing bits.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= '2' && c <= '7') v = c - '2' + 26;
    if (v < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  if (buffer != 0) return std::nullopt;
  return out;
}

// CRC-16/XMODEM (polynomial 0x1021, initial 0), the checksum NKeys carry.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= static_cast<std::uint16_t>(data[i]) << 8;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
  }
  return crc;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::optional<NatsCredentials> NatsCredentials::parse(std::string_view text) {
  const auto tokens = framed_tokens(text);
  if (tokens.size() < 2) return std::nullopt;
  auto raw = base32_decode(tokens[1]);
  if (!raw || raw->size() != 36) return std::nullopt;
  const std::uint8_t* bytes = raw->data();
  const auto sum = static_cast<std::uint16_t>(bytes[34] | (bytes[35] << 8));
  const bool ok = crc16(bytes, 34) == sum && (bytes[0] & 0xF8) == kSeedPrefix &&
                  static_cast<std::uint8_t>(((bytes[0] & 0x07) << 5) | ((bytes[1] & 0xF8) >> 3)) == kUserPrefix;
  NatsCredentials creds;
  if (ok) {
    creds.jwt_ = std::string(tokens[0]);
    std::copy(bytes + 2, bytes + 34, creds.seed_.begin());
  }
  OPENSSL_cleanse(raw->data(), raw->size());
  if (!ok) return std::nullopt;
  return creds;
}

NatsCredentials::~NatsCredentials() {
  OPENSSL_cleanse(seed_.data(), seed_.size());
}

std::optional<std::string> NatsCredentials::sign(std::string_view nonce) const {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size()) != 1) {
    return std::nullopt;
  }
  signature.resize(length);
  return signature;
}

}  // namespace tarvok::events
