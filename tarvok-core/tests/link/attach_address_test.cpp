// Attach addresses as users write them: schemes, a bare ":port", white space, and the texts that
// are refused.
#include <gtest/gtest.h>

#include <string>

#include "link/attach_address.hpp"

namespace tarvok {
namespace {

namespace aa = attach_address;

struct AddressCase {
  std::string text;
  AttachAddress expected;
  std::string display;
};

TEST(AttachAddressTest, ParsesEachForm) {
  const AddressCase cases[] = {
      {"tcp://sched.internal:7070", aa::Tcp{"sched.internal:7070"}, "tcp://sched.internal:7070"},
      {" \t tcp://localhost:7070\n", aa::Tcp{"localhost:7070"}, "tcp://localhost:7070"},
      {"\u00a0localhost:7070\u3000", aa::Tcp{"localhost:7070"}, "tcp://localhost:7070"},
      {":7070", aa::Tcp{"127.0.0.1:7070"}, "tcp://127.0.0.1:7070"},
      {"tcp://:7070", aa::Tcp{"127.0.0.1:7070"}, "tcp://127.0.0.1:7070"},
      {"tls://:7070", aa::Tls{"127.0.0.1:7070"}, "tls://127.0.0.1:7070"},
      {"tls://[::1]:7443", aa::Tls{"[::1]:7443"}, "tls://[::1]:7443"},
      {"unix:/run/tarvok.sock", aa::Unix{"/run/tarvok.sock"}, "unix:/run/tarvok.sock"},
      {"unix:relative/s.sock", aa::Unix{"relative/s.sock"}, "unix:relative/s.sock"},
      // Upper-case schemes are not schemes: the whole text is a host and port.
      {"UNIX:/x", aa::Tcp{"UNIX:/x"}, "tcp://UNIX:/x"},
      {"TLS://h:1", aa::Tcp{"TLS://h:1"}, "tcp://TLS://h:1"},
      // A lone colon passes here; its empty port fails when dialled.
      {":", aa::Tcp{"127.0.0.1:"}, "tcp://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_attach_address(c.text);
    // The assertion guards the dereference below: a refused text has no value to compare, so the
    // test stops here with the parser's message.
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected);
    EXPECT_EQ(fmt_attach_peer(*parsed), c.display);
  }
}

TEST(AttachAddressTest, RefusesTextsWithoutAnAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "an attach address must not be empty"},
      {" \n\t", "an attach address must not be empty"},
      {"unix:", "a unix attach address needs a socket path, e.g. unix:/run/tarvok.sock"},
      {" unix: ", "a unix attach address needs a socket path, e.g. unix:/run/tarvok.sock"},
      {" 7070 ", "'7070' has no port — an attach address looks like host:port or unix:/run/tarvok.sock"},
      {"tcp://", "'tcp://' has no port — an attach address looks like host:port or unix:/run/tarvok.sock"},
      {"tls://sched", "'tls://sched' has no port — an attach address looks like host:port or unix:/run/tarvok.sock"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_attach_address(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(parsed.error().message, message);
  }
}

}  // namespace
}  // namespace tarvok
