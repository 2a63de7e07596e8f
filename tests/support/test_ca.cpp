#include "support/test_ca.h"

#include "support/command.h"

namespace ruvo::testing {

std::optional<TestCertificates> MakeTestCertificates(const std::string& dir, const std::vector<std::string>& ips,
                                                     const std::vector<std::string>& dnsNames, std::string* why) {
  TestCertificates c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  std::string names;
  for (const std::string& ip : ips) names += (names.empty() ? "" : ",") + std::string("IP:") + ip;
  for (const std::string& dns : dnsNames) names += (names.empty() ? "" : ",") + std::string("DNS:") + dns;
  const std::string subject = "/CN=" + (ips.empty() ? (dnsNames.empty() ? "localhost" : dnsNames[0]) : ips[0]);
  // Two runs: the CA, then the server certificate signed by it directly (req -CA),
  // without a separate request and signing step.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
       "-subj", "/CN=Ruvo Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign", "-keyout", dir + "/ca.key", "-out", c.caFile},
      {"openssl", "req", "-x509", "-CA", c.caFile, "-CAkey", dir + "/ca.key", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", subject, "-addext", "subjectAltName=" + names,
       "-addext", "basicConstraints=CA:FALSE", "-addext", "keyUsage=critical,digitalSignature", "-addext",
       "extendedKeyUsage=serverAuth", "-keyout", c.keyFile, "-out", c.certFile},
  };
  for (const auto& step : steps) {
    Output out = RunCmd(step);
    if (out.code != 0) {
      if (why) *why = out.text;
      return std::nullopt;
    }
  }
  return c;
}

}  // namespace ruvo::testing
