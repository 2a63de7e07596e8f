// The servers the VLESS suites run on 127.0.0.1: Debian's v2ray as the VLESS server
// (plain, or WebSocket over TLS; optionally sending every flow to one local port), the
// project's REALITY server in front of it, and the connectivity-check endpoint.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/test_ca.h"

namespace ruvo::vless::testservers {

inline constexpr const char* kUuid = "6f3c1e2a-9b7d-4c1e-8a2f-0d9e8b7c6a51";
inline constexpr const char* kSite = "www.reality.test";
inline constexpr const char* kWsName = "vless.test";
inline constexpr const char* kShortId = "0123abcd";

// A program that prints "ready …" once it listens; the numbers after "ready".
class Ready {
 public:
  explicit Ready(const std::vector<std::string>& args);
  bool Ok() const { return !ports_.empty(); }
  const std::string& Why() const { return why_; }
  std::uint16_t Port(std::size_t i = 0) const { return ports_.at(i); }
  testing::Process& Proc() { return *proc_; }

 private:
  std::unique_ptr<testing::Process> proc_;
  std::vector<std::uint16_t> ports_;
  std::string why_;
};

class V2ray {
 public:
  // `tls` empty: plain TCP. `wsPath` non-empty: WebSocket. `redirect` non-zero: the
  // freedom outbound sends every flow to 127.0.0.1:redirect, whatever its destination.
  V2ray(const std::string& dir, std::optional<testing::TestCertificates> tls, const std::string& wsPath,
        std::uint16_t redirect = 0);
  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }
  std::uint16_t Port() const { return port_; }

 private:
  std::unique_ptr<testing::Process> proc_;
  std::uint16_t port_ = 0;
  bool ok_ = false;
  std::string why_;
};

struct RealityKey {
  std::string privateHex, publicKey;
};
RealityKey MakeRealityKey();

// reality_server.py --forward to a plain VLESS server.
std::unique_ptr<Ready> StartReality(const RealityKey& key, const testing::TestCertificates& certs, std::uint16_t forward);
// check_endpoint.py; `extra` are its options.
std::unique_ptr<Ready> StartCheck(const testing::TestCertificates& certs, const std::vector<std::string>& extra = {});

// A loopback port nobody listens on.
std::uint16_t DeadPort();

// Credentials of a server on 127.0.0.1 with `transports` (a JSON list, may be empty).
std::string CredentialsJson(std::uint16_t realityPort, const std::string& publicKey, const std::string& transports,
                        const std::string& extra = "");

}  // namespace ruvo::vless::testservers
