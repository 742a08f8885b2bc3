/*
 * Parses a comma-separated allowlist into host, suffix and network entries, then tests host names
 * and addresses against it. parse_allowlist cuts the text, parse_piece sorts each piece into a
 * kind, and finish_allowlist checks prefixes and normalises, which the name test relies on because
 * it compares bytes with lower-cased text. url_host_allowed judges the host written in a URL, and
 * check_resolved_addresses judges what a name resolves to. Both refuse never-routable addresses
 * before they look at the network entries, with loopback as the one opt-in exception.
 */
#include "net/allowlist.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "util/overloaded.hpp"

namespace tarvok::net {

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view drop_final_dot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

unsigned family_max(const IpAddress& a) {
  return a.v6 ? 128u : 32u;
}

// An optional '+', then decimal digits, at most 255.
std::optional<std::uint8_t> parse_prefix_length(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps value at 2559 or less, so a long run of digits cannot
    // overflow. Lengths from 33 to 255 pass here and are judged against the address family by the
    // caller.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

AllowlistError malformed(std::string_view entry, std::string reason) {
  return {AllowlistError::Kind::Malformed, std::string(entry), std::move(reason)};
}

std::string prefix_too_long(unsigned prefix, unsigned max) {
  return fmt::format("prefix /{} exceeds /{} for this address family", prefix, max);
}

std::expected<AllowEntry, AllowlistError> parse_piece(std::string_view piece) {
  if (const auto slash = piece.find('/'); slash != std::string_view::npos) {
    const std::string_view address_part = piece.substr(0, slash);
    const std::string_view length_part = piece.substr(slash + 1);
    if (length_part.find('/') != std::string_view::npos) {
      return std::unexpected(malformed(piece, "a CIDR entry takes exactly one '/'"));
    }
    const auto address = parse_ip_address(address_part);
    if (!address) return std::unexpected(malformed(piece, fmt::format("'{}' is not an IP address", address_part)));
    const auto length = parse_prefix_length(length_part);
    if (!length)
      return std::unexpected(malformed(piece, fmt::format("'{}' is not a valid prefix length", length_part)));
    // The limit depends on the family: /33 is refused after an IPv4 address but fits an IPv6 one.
    if (*length > family_max(*address)) {
      return std::unexpected(malformed(piece, prefix_too_long(*length, family_max(*address))));
    }
    return NetworkEntry{*address, *length};
  }
  if (const auto address = parse_ip_address(piece)) {
    return NetworkEntry{*address, static_cast<std::uint8_t>(family_max(*address))};
  }
  if (piece.front() == '.') {
    if (piece.size() == 1) return std::unexpected(malformed(piece, "a suffix rule needs a name after the leading dot"));
    // The leading dot is still there at this point; normalize_allow_entry removes it.
    return SuffixEntry{std::string(piece)};
  }
  return HostEntry{std::string(piece)};
}

// The IPv4 value of an IPv4-like address (IPv4, or IPv6 ::ffff:a.b.c.d).
std::optional<IpAddress> ipv4_value(const IpAddress& a) {
  if (!a.v6) return a;
  return a.mapped_v4();
}

// Needs four readable bytes, most significant first. Covers 0/8, 127/8, link-local 169.254/16,
// multicast 224/4, the broadcast address and the single address 100.100.100.200. Private ranges
// such as 10/8 are not in it, so those are left to the allowlist.
bool v4_never_routable(const std::uint8_t* o) {
  if (o[0] == 0 || o[0] == 127) return true;
  if (o[0] == 169 && o[1] == 254) return true;
  if (o[0] >= 224 && o[0] <= 239) return true;
  if (o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255) return true;
  return o[0] == 100 && o[1] == 100 && o[2] == 100 && o[3] == 200;
}

// The head may hold at most 16 bytes, the size of the address array; a shorter one tests just the
// leading bytes.
bool starts_with_bytes(const IpAddress& a, std::initializer_list<std::uint8_t> head) {
  return std::equal(head.begin(), head.end(), a.bytes.begin());
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

IpAddress IpAddress::v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress out;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf)) return "?";
  return buf;
}

std::optional<IpAddress> IpAddress::mapped_v4() const {
  if (!v6 || !starts_with_bytes(*this, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})) return std::nullopt;
  return v4_of(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating null, so text of that length or more cannot be an
  // address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton reads up to a null byte, which a string_view does not promise.
  const std::string z(text);
  IpAddress out;
  if (inet_pton(AF_INET, z.c_str(), out.bytes.data()) == 1) return out;
  // The flag is set before the second try; on success that try fills all sixteen bytes, so nothing
  // of the failed IPv4 try remains.
  out.v6 = true;
  if (inet_pton(AF_INET6, z.c_str(), out.bytes.data()) == 1) return out;
  return std::nullopt;
}

std::string AllowlistError::display() const {
  switch (kind) {
    case Kind::Empty:
      return "allowlist is empty";
    case Kind::Malformed:
      return fmt::format("malformed allowlist entry '{}': {}", entry, reason);
  }
  return {};
}

std::string AddressPolicyError::display() const {
  const std::string shown = address ? address->to_string() : std::string();
  switch (kind) {
    case Kind::NeverRoutable:
      return fmt::format("host '{}' resolves to {}, which is never a valid destination", host, shown);
    case Kind::NotAllowed:
      return fmt::format("host '{}' resolves to {}, which is not on the allowlist", host, shown);
    case Kind::Resolve:
      return fmt::format("could not resolve '{}': {}", host, reason);
  }
  return {};
}

std::expected<std::vector<AllowEntry>, AllowlistError> parse_allowlist(std::string_view text) {
  std::vector<AllowEntry> entries;
  // The loop ends at the piece that has no comma after it. For "a," start becomes 2, the length of
  // the text, which substr accepts and turns into an empty piece that is skipped.
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        trim_ascii(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      auto entry = parse_piece(piece);
      if (!entry) return std::unexpected(std::move(entry).error());
      entries.push_back(std::move(*entry));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Text made up of nothing but commas and white space arrives here with no entries and gets the
  // Empty error.
  return finish_allowlist(std::move(entries));
}

std::expected<std::vector<AllowEntry>, AllowlistError> finish_allowlist(std::vector<AllowEntry> entries) {
  if (entries.empty()) return std::unexpected(AllowlistError{});
  for (const auto& entry : entries) {
    // Callers can pass entries that never went through parse_piece, so the prefix is checked here
    // too. This runs over the whole list before any entry is rewritten.
    if (const auto* net = std::get_if<NetworkEntry>(&entry); net && net->prefix > family_max(net->address)) {
      return std::unexpected(malformed(fmt::format("{}/{}", net->address.to_string(), net->prefix),
                                       prefix_too_long(net->prefix, family_max(net->address))));
    }
  }
  for (auto& entry : entries) entry = normalize_allow_entry(std::move(entry));
  return entries;
}

AllowEntry normalize_allow_entry(AllowEntry entry) {
  return std::visit(Overloaded{
                        [](HostEntry e) -> AllowEntry { return HostEntry{ascii_lower(e.name)}; },
                        [](SuffixEntry e) -> AllowEntry {
                          std::string_view d = e.domain;
                          // At most one dot goes: ".Example.com" becomes "example.com", and a
                          // domain given without a dot keeps its full text.
                          if (!d.empty() && d.front() == '.') d.remove_prefix(1);
                          return SuffixEntry{ascii_lower(d)};
                        },
                        [](NetworkEntry e) -> AllowEntry { return e; },
                    },
                    std::move(entry));
}

// Used to lift the never-routable refusal when allow_loopback is set, so whatever is accepted here
// becomes reachable under that option, provided the other tests pass.
bool is_loopback_address(const IpAddress& address) {
  if (const auto v4 = ipv4_value(address)) return v4->bytes[0] == 127;
  return address == IpAddress{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
}

bool is_never_routable(const IpAddress& address) {
  const std::uint8_t* b = address.bytes.data();
  if (!address.v6) return v4_never_routable(b);
  // IPv4-mapped and IPv4-compatible (which covers :: and ::1), NAT64 and 6to4: the IPv4 inside.
  if (starts_with_bytes(address, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}) ||
      starts_with_bytes(address, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) ||
      starts_with_bytes(address, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}) ||
      starts_with_bytes(address, {0, 0x64, 0xff, 0x9b, 0, 1})) {
    return v4_never_routable(b + 12);
  }
  // 6to4 puts the IPv4 right after the 2002 prefix, in bytes 2 to 5, so 2002:7f00:1:: is tested as
  // 127.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return v4_never_routable(b + 2);
  // The mask keeps the top two bits of the second byte, which makes this fe80::/10, from fe80 up
  // to febf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
  if (b[0] == 0xff) return true;
  // One exact address, fd00:ec2::254; the rest of its range is left to the allowlist.
  return address == IpAddress{true, {0xfd, 0, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54}};
}

bool prefix_matches(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, unsigned prefix) {
  if (a.size() * 8 < prefix || b.size() * 8 < prefix) return false;
  const unsigned whole = prefix / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  const unsigned rest = prefix % 8;
  // Needed for more than speed: at full length, such as /32 on four bytes, a[whole] would lie past
  // the end.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool address_on_allowlist(const AddressPolicy& policy, const IpAddress& address) {
  const auto v4 = ipv4_value(address);
  for (const auto& entry : policy.entries) {
    const auto* net = std::get_if<NetworkEntry>(&entry);
    if (!net) continue;
    std::optional<IpAddress> entry_v4 = ipv4_value(net->address);
    if (entry_v4) {
      if (v4 && prefix_matches(entry_v4->octets(), v4->octets(), net->prefix)) return true;
    } else if (address.v6 && !v4 && prefix_matches(net->address.octets(), address.octets(), net->prefix)) {
      return true;
    }
  }
  return false;
}

bool host_name_allowed(const AddressPolicy& policy, std::string_view host) {
  const std::string lowered = ascii_lower(host);
  const std::string_view name = drop_final_dot(lowered);
  // An IP literal is settled by the network entries alone. The never-routable refusal is not made
  // here; url_host_allowed and check_resolved_addresses make it themselves.
  if (const auto address = parse_ip_address(name)) return address_on_allowlist(policy, *address);
  for (const auto& entry : policy.entries) {
    if (const auto* h = std::get_if<HostEntry>(&entry); h && h->name == name) return true;
    if (const auto* s = std::get_if<SuffixEntry>(&entry)) {
      // A suffix covers the bare domain too, not just the names below it.
      if (name == s->domain) return true;
      // The character before the suffix must be a dot. For example.com, api.example.com has one at
      // index 3 and passes, while badexample.com has 'd' at index 2 and fails. The size test comes
      // first so that the index cannot wrap below zero.
      if (name.size() > s->domain.size() && name.ends_with(s->domain) &&
          name[name.size() - s->domain.size() - 1] == '.') {
        return true;
      }
    }
  }
  return false;
}

bool url_host_allowed(const AddressPolicy& policy, std::string_view host) {
  const auto address = parse_ip_address(drop_final_dot(host));
  if (!address) return host_name_allowed(policy, host);
  // allow_loopback lifts just this refusal; a loopback literal must still be on the allowlist to
  // pass.
  if (is_never_routable(*address) && !(policy.allow_loopback && is_loopback_address(*address))) return false;
  return address_on_allowlist(policy, *address);
}

std::expected<std::vector<IpAddress>, AddressPolicyError> check_resolved_addresses(const AddressPolicy& policy,
                                                                                   std::string_view host,
                                                                                   std::vector<IpAddress> addresses) {
  using Kind = AddressPolicyError::Kind;
  // Without this an empty answer would run through the loop below unrefused and count as accepted.
  if (addresses.empty())
    return std::unexpected(AddressPolicyError{Kind::Resolve, std::string(host), {}, "no addresses"});
  const bool network_mode = parse_ip_address(drop_final_dot(host)) || !host_name_allowed(policy, host);
  // One refused address fails the whole answer; the bad ones are not filtered out.
  for (const auto& address : addresses) {
    if (is_never_routable(address) && !(policy.allow_loopback && is_loopback_address(address))) {
      return std::unexpected(AddressPolicyError{Kind::NeverRoutable, std::string(host), address, {}});
    }
    if (network_mode && !address_on_allowlist(policy, address)) {
      return std::unexpected(AddressPolicyError{Kind::NotAllowed, std::string(host), address, {}});
    }
  }
  return addresses;
}

}  // namespace tarvok::net
