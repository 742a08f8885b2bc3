#pragma once
// A throw-away certificate authority made with the openssl command-line tool, and a server
// certificate it signed for localhost and 127.0.0.1.
#include <string>

#include "support/temp_dir.hpp"

namespace tarvok::testing {

class TestCa {
 public:
  TestCa();  // fails the current test (ADD_FAILURE) when openssl does not run
  bool ok() const { return ok_; }
  const std::string& ca_pem_path() const { return ca_cert_; }
  const std::string& ca_key_path() const { return ca_key_; }
  const std::string& server_cert_path() const { return server_cert_; }
  const std::string& server_key_path() const { return server_key_; }
  std::string ca_pem() const;
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
  std::string ca_cert_, ca_key_, server_cert_, server_key_;
  bool ok_ = false;
};

// The whole file, or "" when it cannot be read.
std::string read_text_file(const std::string& path);
void write_text_file(const std::string& path, const std::string& text);

}  // namespace tarvok::testing
