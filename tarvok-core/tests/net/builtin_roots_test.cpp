#include "net/builtin_roots.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tarvok {
namespace {

// The embedded bundle is byte for byte the file the build read (the default path of the build).
TEST(BuiltinRoots, AreTheBundleOfTheBuildMachineByteForByte) {
  std::ifstream file("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  if (!file) GTEST_SKIP() << "no system CA bundle to compare with";
  std::ostringstream text;
  text << file.rdbuf();
  const std::string_view roots = builtin_root_certificates_pem();
  EXPECT_EQ(roots, text.str());
  EXPECT_NE(roots.find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
}

}  // namespace
}  // namespace tarvok
