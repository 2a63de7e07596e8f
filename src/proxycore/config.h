// The instance's JSON configuration, read strictly: every member the core knows is
// listed below, and anything else (an unknown member, a wrong type, a value out of
// range, an outbound tag routed to but never defined) is refused with an error that
// names the member by its path, e.g. "конфигурация ядра: outbounds[0].streamSettings.foo:
// неизвестный член".
//
//   {"log": {"loglevel", "access", "dnsLog"}, "stats": {},
//    "policy": {"system": {"statsOutboundUplink", "statsOutboundDownlink"}},
//    "outbounds": [{"tag", "protocol": "vless"|"freedom"|"blackhole", "settings",
//                   "streamSettings", "mux"}],
//    "routing": {"domainStrategy": "AsIs", "rules": [{"type": "field", "network",
//                "port", "process", "outboundTag"}]}}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ruvo::proxycore {

// Every configuration refusal wraps this, so callers can match it.
extern const Error ErrBadConfig;

enum class Network { Tcp, Udp };

struct VlessUser {
  std::string id;  // the UUID as written
  std::uint8_t uuid[16]{};
  std::string flow;
};

struct TlsSettings {
  std::string serverName;
  std::string fingerprint;  // empty: a plain OpenSSL ClientHello
  std::vector<std::string> alpn;
};

struct RealitySettings {
  std::string serverName, fingerprint, publicKey, shortId, spiderX;
};

struct WsSettings {
  std::string path = "/";
  std::string host;
  int heartbeatPeriod = 0;  // seconds, 0 = none
};

struct KcpSettings {
  int mtu = 1350, tti = 50, uplinkCapacity = 5, downlinkCapacity = 20;
  bool congestion = false;
};

struct UdpMask {
  std::string type, password;
};

struct StreamSettings {
  enum class Net { Tcp, Ws, Kcp } network = Net::Tcp;
  enum class Security { None, Tls, Reality } security = Security::None;
  TlsSettings tls;
  RealitySettings reality;
  WsSettings ws;
  KcpSettings kcp;
  std::vector<UdpMask> udpMasks;
  int keepAliveIdle = 0, keepAliveInterval = 0;  // seconds, 0 = system default
};

struct MuxSettings {
  bool enabled = false;
  int concurrency = 8;
  bool rejectUdp443 = false;  // "xudpProxyUDP443": "reject"
  bool skipUdp443 = false;    // "skip": UDP to port 443 goes unmultiplexed
};

struct Outbound {
  enum class Kind { Vless, Freedom, Blackhole } kind = Kind::Freedom;
  std::string tag;
  // vless
  std::string address;
  std::uint16_t port = 0;
  VlessUser user;
  StreamSettings stream;
  MuxSettings mux;
};

struct PortRange {
  std::uint16_t from = 0, to = 0;
};

struct Rule {
  std::optional<std::vector<Network>> networks;
  std::optional<std::vector<PortRange>> ports;
  std::vector<std::string> processes;  // executable folders, without a trailing "/"
  std::string outboundTag;
  std::size_t outbound = 0;  // index into Config::outbounds
};

struct Config {
  bool stats = false;
  bool statsUplink = false, statsDownlink = false;
  std::vector<Outbound> outbounds;
  std::vector<Rule> rules;
};

Result<Config> ParseConfig(std::string_view json);

// "53", "1000-2000", "53,443,1000-2000".
Result<std::vector<PortRange>> ParsePortList(std::string_view text);
// "tcp", "udp", "tcp,udp".
Result<std::vector<Network>> ParseNetworkList(std::string_view text);

}  // namespace ruvo::proxycore
