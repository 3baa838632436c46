// A throw-away certificate authority for TLS tests: a fresh P-256 key and self-signed CA
// certificate made in memory at test start, and server certificates it signs for loopback
// names (127.0.0.1, ::1, localhost). Nothing is read from or written to the repository; the
// keys live only in the test process (and in files the test writes to its own temp folder).
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct ServerCertificate {
  std::string certPem;  // the leaf certificate
  std::string keyPem;   // its private key (PKCS#8, unencrypted)
};

class TestCa {
 public:
  // Makes the CA; a failure fails the current test and leaves certPem() empty.
  explicit TestCa(std::string commonName = "orvane throw-away test CA");
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;
  ~TestCa();

  // The CA certificate, to be trusted by the client under test.
  const std::string& certPem() const { return certPem_; }

  // A server certificate signed by this CA, valid for the given DNS names and IP addresses
  // (the default covers every loopback name a test uses).
  ServerCertificate issueServerCertificate(
      std::vector<std::string> dnsNames = {"localhost"},
      std::vector<std::string> ipAddresses = {"127.0.0.1", "::1"}) const;

 private:
  struct Key;
  std::string certPem_;
  Key* key_ = nullptr;  // the CA's private key (EVP_PKEY), owned
  void* cert_ = nullptr;  // the CA's certificate (X509), owned
};

}  // namespace testing_support
