// Test fixture: a throwaway certificate authority and one server certificate signed by
// it, made by the openssl CLI for a local TLS peer.
//
//   auto certs = testing::MakeTestCertificates(dir, {"127.0.0.1"}, {"api.ruvo.test"});
//   ASSERT_TRUE(certs) << why;
//   server(certs->certFile, certs->keyFile);   client trusts certs->caFile only
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ruvo::testing {

struct TestCertificates {
  std::string caFile;    // <dir>/ca.pem: the CA the client is told to trust
  std::string certFile;  // <dir>/server.pem
  std::string keyFile;   // <dir>/server.key
};

// Makes the CA and a server certificate (EC P-256, valid two days, for TLS servers) in
// `dir`; the certificate names every address in `ips` and every name in `dnsNames`.
// Empty when openssl fails, with its output in `why` when given.
std::optional<TestCertificates> MakeTestCertificates(const std::string& dir, const std::vector<std::string>& ips,
                                                     const std::vector<std::string>& dnsNames = {},
                                                     std::string* why = nullptr);

}  // namespace ruvo::testing
