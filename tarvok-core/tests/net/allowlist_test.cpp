/*
 * Pins how allowlist text becomes entries and how those entries then judge hosts and addresses.
 * The parser turns the text into network, suffix and host entries, and the policy helper joins
 * them with a loopback flag. Host names, addresses, URL hosts and resolved address lists are then
 * tested against that policy. For URL hosts and resolved addresses, the never routable set
 * overrides a matching entry, except for loopback when the flag is set. Tables of cases drive the
 * longer tests and print the inputs of a case that fails.
 */
#include "net/allowlist.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvok::net {
namespace {

// ASSERT_TRUE needs a function that returns void, so a bad literal is recorded with EXPECT_TRUE
// and the test goes on with a default address. Look for this failure first, as later mismatches
// may just follow from it.
IpAddress ip(std::string_view text) {
  auto a = parse_ip_address(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress{});
}

// The streamed message is evaluated only when the check fails, so error() is not called on a
// parsed list. A failed parse yields a policy without entries, which keeps the test running after
// the failure is recorded.
AddressPolicy policy(std::string_view allow, bool loopback = false) {
  auto entries = parse_allowlist(allow);
  EXPECT_TRUE(entries) << allow << ": " << entries.error().display();
  return AddressPolicy{entries.value_or(std::vector<AllowEntry>{}), loopback};
}

TEST(Allowlist, ParsesAndNormalisesEntriesInOrder) {
  // The second entry loses its tab, and its leading dot selects a suffix rule that is stored
  // without the dot and in lower case. The empty piece between the two commas is dropped, not
  // refused. A bare address gets the full length of its family, here 128, and 32 for the IPv4 case
  // below.
  auto entries = parse_allowlist("10.0.0.0/8, \t.Example.COM\r\n ,api.test,,2001:db8::1");
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<AllowEntry>{NetworkEntry{ip("10.0.0.0"), 8}, SuffixEntry{"example.com"},
                                               HostEntry{"api.test"}, NetworkEntry{ip("2001:db8::1"), 128}}));
  // A single plus sign before the length is accepted. The refusal table below holds the limits of
  // this: "+" alone, "++8" and "-8" all fail.
  EXPECT_EQ(parse_allowlist("10.0.0.0/+8")->front(), AllowEntry(NetworkEntry{ip("10.0.0.0"), 8}));
  EXPECT_EQ(parse_allowlist("10.0.0.1")->front(), AllowEntry(NetworkEntry{ip("10.0.0.1"), 32}));
  // Only ASCII white space is trimmed: a no-break space stays part of the host name.
  EXPECT_EQ(parse_allowlist("\xc2\xa0"
                            "a.test")
                ->front(),
            AllowEntry(HostEntry{"\xc2\xa0"
                                 "a.test"}));
  // An asterisk means nothing special.
  EXPECT_EQ(parse_allowlist("*.Example.com")->front(), AllowEntry(HostEntry{"*.example.com"}));
}

TEST(Allowlist, RefusalsCarryTheTrimmedEntryAndTheReason) {
  struct Case {
    std::string text;
    std::string display;
  };
  // Lengths fail in two stages: 33 and 129 are read as numbers and then exceed the limit of their
  // family, while 256 is already refused as a number. One bad entry refuses the whole list, as the
  // lone dot between two good names shows. Blank entries are no error by themselves, so a text of
  // only blanks and commas ends as an empty list.
  const std::vector<Case> cases = {
      {"10.0.0.0/33", "malformed allowlist entry '10.0.0.0/33': prefix /33 exceeds /32 for this address family"},
      {"::/129", "malformed allowlist entry '::/129': prefix /129 exceeds /128 for this address family"},
      {"10.0.0.0/256", "malformed allowlist entry '10.0.0.0/256': '256' is not a valid prefix length"},
      {"10.0.0.0/", "malformed allowlist entry '10.0.0.0/': '' is not a valid prefix length"},
      {"10.0.0.0/+", "malformed allowlist entry '10.0.0.0/+': '+' is not a valid prefix length"},
      {"10.0.0.0/-8", "malformed allowlist entry '10.0.0.0/-8': '-8' is not a valid prefix length"},
      {"10.0.0.0/++8", "malformed allowlist entry '10.0.0.0/++8': '++8' is not a valid prefix length"},
      {"10.0.0.0/8/9", "malformed allowlist entry '10.0.0.0/8/9': a CIDR entry takes exactly one '/'"},
      {"example.com/8", "malformed allowlist entry 'example.com/8': 'example.com' is not an IP address"},
      {"[::1]/128", "malformed allowlist entry '[::1]/128': '[::1]' is not an IP address"},
      {"a.test, . ,b", "malformed allowlist entry '.': a suffix rule needs a name after the leading dot"},
      {" , ,\t,", "allowlist is empty"},
      {"", "allowlist is empty"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_allowlist(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().display(), c.display) << c.text;
  }
  // Lists built without the parser get the same prefix guard.
  auto built = finish_allowlist({NetworkEntry{ip("10.0.0.0"), 40}});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(),
            "malformed allowlist entry '10.0.0.0/40': prefix /40 exceeds /32 for this address family");
  EXPECT_EQ(finish_allowlist({}).error().display(), "allowlist is empty");
}

TEST(Allowlist, NameTest) {
  // One trailing dot is removed from the host before comparison, but an entry keeps its own. So
  // "api.test." matches api.test, "example.com.." still has a dot left and fails, and the entry
  // "final.dot." matches neither spelling of that host in the table. The suffix rule covers the
  // bare name and names below it, but only at a dot, which keeps badexample.com out.
  const AddressPolicy p = policy(".example.com,api.test,final.dot.,10.0.0.0/8");
  struct Case {
    std::string host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"example.com", true},    {"a.example.com", true},   {"A.Example.Com.", true}, {"badexample.com", false},
      {"example.com..", false}, {"API.test.", true},       {"api.test", true},       {"x.api.test", false},
      {"final.dot.", false},    {"final.dot", false},      {"10.1.2.3", true},       {"11.1.2.3", false},
      {"10.1.2.3.", true},      {"::ffff:10.1.2.3", true},
  };
  for (const auto& c : cases) EXPECT_EQ(host_name_allowed(p, c.host), c.allowed) << c.host;
}

TEST(Allowlist, NetworkTest) {
  struct Case {
    std::string entry;
    std::string address;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits kept, not compared
      {"::ffff:10.0.0.0/104", "10.1.2.3", false},
      {"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", false},
      {"::ffff:10.0.0.0/8", "10.1.2.3", true},
      {"::ffff:10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"2001:db8::/32", "::ffff:10.1.2.3", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "10.1.2.3", false},
      {"::/0", "::ffff:10.1.2.3", false},
      {"::/0", "2001:db8::1", true},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_on_allowlist(policy(c.entry), ip(c.address)), c.matches) << c.entry << " vs " << c.address;
  }
}

TEST(Allowlist, PrefixMatchesBitByBit) {
  // The first bytes agree in their top four bits, 1011, and differ in the fifth. Length 4
  // therefore matches, while 5 and 9 fail on that same bit. Length 0 compares nothing and matches
  // whatever the bytes are.
  const std::uint8_t a[] = {0b10110000, 0xff};
  const std::uint8_t b[] = {0b10111111, 0x00};
  EXPECT_TRUE(prefix_matches(a, b, 0));
  EXPECT_TRUE(prefix_matches(a, b, 4));
  EXPECT_FALSE(prefix_matches(a, b, 5));
  EXPECT_FALSE(prefix_matches(a, b, 9));
  EXPECT_FALSE(prefix_matches(a, a, 17));  // fewer bits than asked
  EXPECT_TRUE(prefix_matches(a, a, 16));
}

TEST(Allowlist, NeverRoutableSet) {
  struct Case {
    std::string address;
    bool never;
  };
  const std::vector<Case> cases = {
      // the IPv4 row
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"169.254.169.254", true},
      {"169.255.0.1", false},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"240.0.0.1", false},
      {"223.255.255.255", false},
      {"255.255.255.255", true},
      {"255.255.255.254", false},
      {"100.100.100.200", true},
      {"100.100.100.201", false},
      {"10.1.2.3", false},
      {"192.168.1.1", false},
      {"172.16.0.1", false},
      {"8.8.8.8", false},
      {"1.0.0.0", false},
      // the IPv6 row
      {"::", true},
      {"::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"ff02::1", true},
      {"fd00:ec2::254", true},
      {"fd00:ec2::253", false},
      {"fc00::1", false},
      {"2001:db8::1", false},
      // IPv4 inside IPv6: mapped, compatible, NAT64 (both prefixes) and 6to4
      {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.1.1", true},
      {"::ffff:10.1.2.3", false},
      {"::127.0.0.1", true},
      {"::169.254.169.254", true},
      {"::8.8.8.8", false},
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::a9fe:a9fe", true},
      {"64:ff9b:1:2::7f00:1", true},
      {"64:ff9b:1::808:808", false},
      {"2002:7f00:1::", true},
      {"2002:a9fe:a9fe::1", true},
      {"2002:808:808::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_never_routable(ip(c.address)), c.never) << c.address;
}

TEST(Allowlist, UrlHostTest) {
  struct Case {
    std::string allow;
    bool loopback;
    std::string host;
    bool allowed;
  };
  // An address must match a network entry and also stay out of the never routable set. The
  // loopback flag lifts only the second condition, and for the mapped form as well. A name is
  // checked against the name rules alone, so localhost passes here without the flag, and the next
  // test shows it refused once it resolves to 127.0.0.1.
  const std::vector<Case> cases = {
      {"127.0.0.1", true, "127.0.0.1", true},
      {"api.test", true, "127.0.0.1", false},  // loopback still needs a network entry
      {"127.0.0.1", false, "127.0.0.1", false},
      {"::1", true, "::1", true},
      {"::1", false, "::1", false},
      {"127.0.0.0/8", true, "::ffff:127.0.0.1", true},
      {"::/0", true, "::127.0.0.1", false},  // a wrapped loopback is not exempt
      {"::/0", true, "2002:7f00:1::", false},
      {"0.0.0.0/0", false, "8.8.8.8", true},
      {"0.0.0.0/0", true, "169.254.1.1", false},
      {"0.0.0.0/0", true, "100.100.100.200", false},
      {"0.0.0.0/0", false, "127.0.0.1", false},
      {"0.0.0.0/0", false, "8.8.8.8.", true},
      {"localhost", false, "localhost", true},  // names are judged at connect time
      {".example.com", false, "a.example.com", true},
      {".example.com", false, "example.org", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_host_allowed(policy(c.allow, c.loopback), c.host), c.allowed) << c.allow << " / " << c.host;
  }
}

TEST(Allowlist, ResolvedAddresses) {
  struct Case {
    std::string allow;
    bool loopback;
    std::string host;
    std::vector<std::string> addresses;
    std::string error;  // empty: accepted unchanged
  };
  const std::vector<Case> cases = {
      {"api.test", false, "api.test", {"10.1.2.3"}, ""},
      {"api.test", false, "api.test", {"10.1.2.3", "8.8.8.8", "2001:db8::1"}, ""},
      {"api.test",
       false,
       "api.test",
       {"10.1.2.3", "169.254.169.254"},
       "host 'api.test' resolves to 169.254.169.254, which is never a valid destination"},
      {"api.test",
       false,
       "api.test",
       {"64:ff9b::a9fe:a9fe"},
       "host 'api.test' resolves to 64:ff9b::a9fe:a9fe, which is never a valid destination"},
      {"localhost", true, "localhost", {"127.0.0.1", "::1"}, ""},
      {"localhost",
       false,
       "localhost",
       {"127.0.0.1", "::1"},
       "host 'localhost' resolves to 127.0.0.1, which is never a valid destination"},
      {"localhost",
       true,
       "localhost",
       {"::127.0.0.1"},
       "host 'localhost' resolves to ::127.0.0.1, which is never a valid destination"},
      // a name off the list is judged by the networks
      {"10.0.0.0/8", false, "other.test", {"10.1.2.3"}, ""},
      {"10.0.0.0/8",
       false,
       "other.test",
       {"10.1.2.3", "11.0.0.1"},
       "host 'other.test' resolves to 11.0.0.1, which is not on the allowlist"},
      // an IP host is always judged by the networks
      {"10.0.0.0/8", false, "10.1.2.3", {"10.1.2.3"}, ""},
      {"10.0.0.0/8,127.0.0.1", true, "127.0.0.1", {"127.0.0.1"}, ""},
      {"api.test",
       true,
       "127.0.0.1",
       {"127.0.0.1"},
       "host '127.0.0.1' resolves to 127.0.0.1, which is not on the allowlist"},
      {"api.test", false, "api.test", {}, "could not resolve 'api.test': no addresses"},
  };
  for (const auto& c : cases) {
    std::vector<IpAddress> addresses;
    for (const auto& a : c.addresses) addresses.push_back(ip(a));
    auto checked = check_resolved_addresses(policy(c.allow, c.loopback), c.host, addresses);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << c.host << ": " << checked.error().display();
      // Comparing whole vectors also pins the order and number of the addresses, so a check that
      // filtered or sorted them would fail here.
      EXPECT_EQ(*checked, addresses);
    } else {
      ASSERT_FALSE(checked) << c.host;
      EXPECT_EQ(checked.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarvok::net
