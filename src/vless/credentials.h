// The VLESS credentials of a route endpoint, as the configuration builder and the dialer
// read them: server, REALITY parameters, multiplexing, and the transports in the order
// they are tried.
//
//   auto c = ParseCredentials(endpoint.rawCreds);         // texts "credentials: …"
//   for (const Transport& t : c->TransportList()) …       // never empty
//   for (const TransportAddr& a : c->TransportAddrs()) bypass(a.Host, a.Port);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ruvo::vless {

inline const Error ErrNotJson = Error::New("credentials: не JSON");
inline const Error ErrNotVless = Error::New("credentials: kind не vless-reality");
inline const Error ErrNoHost = Error::New("credentials: нет host или uuid");
inline const Error ErrNoKnownTransport = Error::New("credentials: ни одного знакомого транспорта");

inline constexpr std::string_view kTcpReality = "tcp-reality";
inline constexpr std::string_view kWsTls = "ws-tls";
inline constexpr std::string_view kKcp = "kcp";

struct Mux {
  bool Enabled = false;
  int Concurrency = 0;
};

struct Mask {
  std::string Type;
  std::string Password;
};

struct Transport {
  std::string Type;  // "tcp-reality", "kcp" or "ws-tls"
  int Port = 0;
  int MTU = 0, TTI = 0, UplinkCapacity = 0, DownlinkCapacity = 0;  // KCP
  std::optional<bool> Congestion;                                   // KCP
  std::optional<Mask> Finalmask;                                    // KCP
  std::string Path;                                                 // ws-tls
  std::string ServerName;                                           // ws-tls: TLS name and WebSocket host
};

struct TransportAddr {
  std::string Type;
  std::string Host;
  int Port = 0;  // 0: none
};

struct Credentials {
  std::string Kind, Host;
  int Port = 0;
  std::string UUID, PublicKey, ShortID, ServerName;
  std::string Fingerprint;  // "ios" when empty in the input
  std::optional<std::string> Flow;
  std::optional<vless::Mux> Mux;
  std::string SpiderX;  // "/" when empty in the input
  std::vector<Transport> Transports;
  std::vector<std::string> DNS;

  // The transports in order; the single {"tcp-reality"} when the list is empty.
  std::vector<Transport> TransportList() const;
  std::vector<TransportAddr> TransportAddrs() const;
  // The transport's port when positive; else the credentials' port for "tcp-reality",
  // 443 for "ws-tls", none (0) for "kcp".
  int EffectivePort(const Transport& t) const;
};

// Reads and checks the credentials; failures carry the texts above or
// "credentials: транспорт %d (<type>) …" for a transport that lacks what it needs.
Result<Credentials> ParseCredentials(std::string_view raw);

}  // namespace ruvo::vless
