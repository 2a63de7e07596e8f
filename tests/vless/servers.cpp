/*
 * Starts the loopback servers the VLESS tests talk to and hands back the ports they listen on.
 * Ready launches a process and waits for its first output line, which must begin with "ready " and
 * carry the port numbers; an empty port list is what makes Ok() false, with the reason kept in
 * why_. V2ray picks a free loopback port itself, writes a JSON configuration naming it into the
 * given folder, and then waits for a v2ray output line containing "started". StartReality and
 * StartCheck only build python3 command lines for Ready, and CredentialsJson formats client
 * credentials that match these servers' constants.
 */
#include "vless/servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/base64.h"

namespace ruvo::vless::testservers {

namespace {

std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

// Because freePort closes its socket before returning, connections to this port find no listener,
// which the tests use as a server that is down.
std::uint16_t DeadPort() { return freePort(); }

Ready::Ready(const std::vector<std::string>& args) {
  proc_ = std::make_unique<testing::Process>(args);
  if (!proc_->Started()) {
    why_ = proc_->Error();
    return;
  }
  // Only the first line counts: if nothing arrives within 20 s, or the line does not start with
  // "ready ", ports_ stays empty and Ok() is false, with that line (or "no line") as the reason.
  const auto line = proc_->ReadLine(std::chrono::seconds(20));
  if (!line || line->rfind("ready ", 0) != 0) {
    why_ = line.value_or("no line");
    return;
  }
  // Skips the six characters of "ready ", so "ready 41001 41002" gives ports_ {41001, 41002};
  // reading stops at the first token that is not an integer.
  std::istringstream in(line->substr(6));
  int p = 0;
  while (in >> p) ports_.push_back(static_cast<std::uint16_t>(p));
}

V2ray::V2ray(const std::string& dir, std::optional<testing::TestCertificates> tls, const std::string& wsPath,
             std::uint16_t redirect) {
  // The port has to be chosen before v2ray starts because the configuration must name it, and it
  // also keeps the configuration file names apart.
  port_ = freePort();
  // Doubled braces are fmt's escape for literal braces in the JSON.
  const std::string net =
      wsPath.empty() ? R"("network":"tcp")" : fmt::format(R"("network":"ws","wsSettings":{{"path":"{}"}})", wsPath);
  std::string stream = "{" + net + "}";
  // TLS wraps the same network settings and adds ALPN http/1.1 and the test certificate pair.
  if (tls)
    stream = fmt::format(
        R"({{{},"security":"tls","tlsSettings":{{"alpn":["http/1.1"],"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}}}})",
        net, tls->certFile, tls->keyFile);
  // A redirect of 0 keeps the plain freedom outbound, which connects to each flow's own
  // destination.
  const std::string freedom =
      redirect ? fmt::format(R"({{"protocol":"freedom","settings":{{"redirect":"127.0.0.1:{}"}}}})", redirect)
               : std::string(R"({"protocol":"freedom"})");
  const std::string cfg = fmt::format(
      R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vless",)"
      R"("settings":{{"clients":[{{"id":"{}"}}],"decryption":"none"}},"streamSettings":{}}}],"outbounds":[{}]}})",
      port_, kUuid, stream, freedom);
  // With the port in the file name, two instances sharing one folder, such as the plain and
  // WebSocket servers, write separate files.
  const std::string path = fmt::format("{}/v2ray-{}.json", dir, port_);
  std::ofstream(path) << cfg;
  proc_ = std::make_unique<testing::Process>(std::vector<std::string>{"v2ray", "-config", path});
  if (!proc_->Started()) {
    why_ = proc_->Error();
    return;
  }
  // Every output line up to the "started" one is added to why_, so a failed start reports
  // everything v2ray printed; each read waits at most 20 s.
  for (;;) {
    auto line = proc_->ReadLine(std::chrono::seconds(20));
    if (!line) {
      // Wait() is only reached once the output has ended, and its text is appended to explain the
      // exit.
      why_ += "v2ray ended before it started: " + proc_->Wait().text;
      return;
    }
    why_ += *line + "\n";
    if (line->find("started") != std::string::npos) break;
  }
  ok_ = true;
}

// Generates a fresh X25519 pair through OpenSSL; n and m pass in the 32-byte buffer sizes. The
// private key goes out as 64 lowercase hex characters for the server script's command line, the
// public key as base64url for the client credentials.
RealityKey MakeRealityKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  std::uint8_t priv[32], pub[32];
  std::size_t n = 32, m = 32;
  EVP_PKEY_get_raw_private_key(k, priv, &n);
  EVP_PKEY_get_raw_public_key(k, pub, &m);
  EVP_PKEY_free(k);
  std::string hex;
  for (std::uint8_t b : priv) hex += fmt::format("{:02x}", b);
  return {hex, Base64URLEncode(std::string_view(reinterpret_cast<const char*>(pub), 32))};
}

std::unique_ptr<Ready> StartReality(const RealityKey& key, const testing::TestCertificates& certs,
                                    std::uint16_t forward) {
  // forward is the plain V2ray port, so REALITY traffic is passed on to it; the script's ready
  // line gives the REALITY listening port.
  return std::make_unique<Ready>(std::vector<std::string>{"/usr/bin/python3", RUVO_REALITY_SERVER, key.privateHex,
                                                          kShortId, kSite, certs.certFile, certs.keyFile, "--forward",
                                                          std::to_string(forward)});
}

std::unique_ptr<Ready> StartCheck(const testing::TestCertificates& certs, const std::vector<std::string>& extra) {
  // The extra options follow the certificate pair on the command line.
  std::vector<std::string> args{"/usr/bin/python3", RUVO_CHECK_ENDPOINT, certs.certFile, certs.keyFile};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<Ready>(args);
}

std::string CredentialsJson(std::uint16_t realityPort, const std::string& publicKey, const std::string& transports,
                        const std::string& extra) {
  // transports goes inside the brackets, so an empty string gives an empty list; extra is pasted
  // before the closing brace and so must begin with a comma.
  return fmt::format(
      R"({{"kind":"vless-reality","host":"127.0.0.1","port":{},"uuid":"{}","publicKey":"{}","shortId":"{}",)"
      R"("serverName":"{}","transports":[{}]{}}})",
      realityPort, kUuid, publicKey, kShortId, kSite, transports, extra);
}

}  // namespace ruvo::vless::testservers
