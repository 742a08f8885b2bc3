#pragma once
// The outbound address policy of a webhook: an allowlist of host names, domain suffixes and IP
// networks, a fixed set of addresses that are never a destination whatever the list says, and an
// opt-in for loopback. Applied to the URL's host when the sink is built and again to every address
// a name resolves to.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvok::net {

// An IPv4 or IPv6 address; IPv4 uses the first four bytes.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  std::span<const std::uint8_t> octets() const { return {bytes.data(), v6 ? 16u : 4u}; }
  // The standard textual form (IPv6 without brackets).
  std::string to_string() const;
  // The IPv4 inside ::ffff:a.b.c.d, if it is of that form.
  std::optional<IpAddress> mapped_v4() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// ASCII letters lower-cased, every other byte kept: how host names are compared.
std::string ascii_lower(std::string_view text);

// A complete IPv4 (dotted decimal) or IPv6 (no brackets, no zone) text.
std::optional<IpAddress> parse_ip_address(std::string_view text);

struct HostEntry {
  std::string name;  // ASCII-lower-cased
  friend bool operator==(const HostEntry&, const HostEntry&) = default;
};
struct SuffixEntry {
  std::string domain;  // without the leading dot, ASCII-lower-cased
  friend bool operator==(const SuffixEntry&, const SuffixEntry&) = default;
};
struct NetworkEntry {
  IpAddress address;  // as written, host bits kept
  std::uint8_t prefix = 0;
  friend bool operator==(const NetworkEntry&, const NetworkEntry&) = default;
};
using AllowEntry = std::variant<HostEntry, SuffixEntry, NetworkEntry>;

struct AllowlistError {
  enum class Kind : std::uint8_t { Empty, Malformed };
  Kind kind = Kind::Empty;
  std::string entry;
  std::string reason;
  // "allowlist is empty" or "malformed allowlist entry '{}': {}".
  std::string display() const;
  friend bool operator==(const AllowlistError&, const AllowlistError&) = default;
};

// Shared read-only by the URL check and the resolver of one sink.
struct AddressPolicy {
  std::vector<AllowEntry> entries;  // never empty
  bool allow_loopback = false;
};

struct AddressPolicyError {
  enum class Kind : std::uint8_t { NeverRoutable, NotAllowed, Resolve };
  Kind kind = Kind::Resolve;
  std::string host;
  std::optional<IpAddress> address;  // NeverRoutable, NotAllowed
  std::string reason;                // Resolve
  std::string display() const;
  friend bool operator==(const AddressPolicyError&, const AddressPolicyError&) = default;
};

// One comma-separated text; pieces are trimmed of ASCII white space, blank ones skipped, and the
// first bad piece ends the parse.
std::expected<std::vector<AllowEntry>, AllowlistError> parse_allowlist(std::string_view text);
// Refuses an empty list and over-long prefixes, then normalises every entry.
std::expected<std::vector<AllowEntry>, AllowlistError> finish_allowlist(std::vector<AllowEntry> entries);
AllowEntry normalize_allow_entry(AllowEntry entry);

// 127/8, ::1 and ::ffff:127.x.y.z.
bool is_loopback_address(const IpAddress& address);
// Never a destination, whatever the allowlist says. Besides the fixed IPv4 and IPv6 rows, the IPv4
// inside an IPv4-mapped, IPv4-compatible, NAT64 or 6to4 address is tested against the IPv4 row, so
// a wrapped 169.254.169.254 or 127.0.0.1 is refused like the bare one.
bool is_never_routable(const IpAddress& address);
// The first `prefix` bits of a and b agree; false when a is shorter than that.
bool prefix_matches(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, unsigned prefix);

// The name test; an IP literal falls back to the network test.
bool host_name_allowed(const AddressPolicy& policy, std::string_view host);
// The network test.
bool address_on_allowlist(const AddressPolicy& policy, const IpAddress& address);
// The test for the host of a webhook URL (domain text or an address without brackets).
bool url_host_allowed(const AddressPolicy& policy, std::string_view host);
// The test for the answer of a name lookup: the same list back, or the first refusal.
std::expected<std::vector<IpAddress>, AddressPolicyError> check_resolved_addresses(const AddressPolicy& policy,
                                                                                   std::string_view host,
                                                                                   std::vector<IpAddress> addresses);

}  // namespace tarvok::net
