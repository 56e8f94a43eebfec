#pragma once
// A certificate authority made for one test with the openssl program, and a server certificate
// it signed for the loopback hosts 127.0.0.1 and 127.0.0.2 (and "localhost"). A client given
// ca_file() trusts the server; the system's trust store knows neither.
#include <filesystem>
#include <string>

#include "support/scratch.hpp"

namespace dh::test {

class TestCa {
 public:
  TestCa();
  // False when the openssl program could not make them (the test should skip).
  bool ok() const { return ok_; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string cert_file() const { return (dir_ / "server.pem").string(); }
  std::string key_file() const { return (dir_ / "server.key").string(); }

 private:
  ScratchDir dir_;
  bool ok_ = false;
};

}  // namespace dh::test
