// The configuration reader: what the connection builder writes for each transport is
// accepted, and every foreign or malformed member is refused with its path named.
#include <gtest/gtest.h>

#include "proxycore/config.h"

namespace ruvo::proxycore {
namespace {

// The three configurations the connection builder writes, one per transport.
const char* kReality = R"({
  "log": {"loglevel": "warning", "access": "none", "dnsLog": false},
  "stats": {},
  "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "203.0.113.7", "port": 443,
                  "users": [{"id": "6f3c1e2a-9b7d-4c1e-8a2f-0d9e8b7c6a51", "encryption": "none",
                             "flow": "xtls-rprx-vision"}]}]},
     "streamSettings": {"network": "tcp", "security": "reality",
                        "sockopt": {"tcpKeepAliveIdle": 30, "tcpKeepAliveInterval": 15},
                        "realitySettings": {"serverName": "www.example.com", "fingerprint": "ios",
                                            "publicKey": "pk", "shortId": "ab", "spiderX": "/"}}},
    {"tag": "block", "protocol": "blackhole"},
    {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "AsIs"}}],
  "routing": {"domainStrategy": "AsIs", "rules": [
    {"type": "field", "process": ["/opt/app/"], "outboundTag": "direct"},
    {"type": "field", "network": "udp", "port": "443", "outboundTag": "block"}]}
})";

const char* kWs = R"({
  "log": {"loglevel": "warning", "access": "none", "dnsLog": false},
  "stats": {},
  "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "edge.example.com", "port": 443,
                  "users": [{"id": "6f3c1e2a-9b7d-4c1e-8a2f-0d9e8b7c6a51", "encryption": "none"}]}]},
     "streamSettings": {"network": "ws", "security": "tls",
                        "tlsSettings": {"serverName": "cdn.example.com", "fingerprint": "ios", "alpn": ["http/1.1"]},
                        "wsSettings": {"path": "/ws?x=1", "host": "cdn.example.com", "heartbeatPeriod": 20},
                        "sockopt": {"tcpKeepAliveIdle": 30, "tcpKeepAliveInterval": 15}},
     "mux": {"enabled": true, "concurrency": 8, "xudpProxyUDP443": "allow"}},
    {"tag": "block", "protocol": "blackhole"},
    {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "AsIs"}}],
  "routing": {"domainStrategy": "AsIs", "rules": []}
})";

const char* kKcp = R"({
  "log": {"loglevel": "warning", "access": "none", "dnsLog": false},
  "stats": {},
  "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "203.0.113.7", "port": 8443,
                  "users": [{"id": "6f3c1e2a-9b7d-4c1e-8a2f-0d9e8b7c6a51", "encryption": "none"}]}]},
     "streamSettings": {"network": "kcp",
                        "kcpSettings": {"mtu": 1200, "tti": 20, "uplinkCapacity": 5, "downlinkCapacity": 20,
                                        "congestion": true},
                        "finalmask": {"udp": [{"type": "salamander", "settings": {"password": "pw"}}]}},
     "mux": {"enabled": true, "concurrency": 8, "xudpProxyUDP443": "reject"}},
    {"tag": "block", "protocol": "blackhole"},
    {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "AsIs"}}],
  "routing": {"domainStrategy": "AsIs", "rules": [
    {"type": "field", "network": "udp", "port": "443", "outboundTag": "block"}]}
})";

TEST(ProxyConfig, AcceptsWhatTheBuilderWritesForEachTransport) {
  auto r = ParseConfig(kReality);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->outbounds[0].stream.security, StreamSettings::Security::Reality);
  EXPECT_EQ(r->outbounds[0].user.flow, "xtls-rprx-vision");
  EXPECT_EQ(r->outbounds[0].user.uuid[0], 0x6f);
  EXPECT_EQ(r->outbounds[0].user.uuid[15], 0x51);
  ASSERT_EQ(r->rules.size(), 2u);
  EXPECT_EQ(r->rules[0].processes, std::vector<std::string>{"/opt/app"});
  EXPECT_EQ(r->rules[0].outbound, 2u);
  EXPECT_EQ(r->rules[1].outbound, 1u);
  EXPECT_TRUE(r->stats && r->statsUplink && r->statsDownlink);

  auto w = ParseConfig(kWs);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->outbounds[0].stream.ws.path, "/ws?x=1");
  EXPECT_EQ(w->outbounds[0].stream.ws.heartbeatPeriod, 20);
  EXPECT_EQ(w->outbounds[0].stream.tls.alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_TRUE(w->outbounds[0].mux.enabled);
  EXPECT_FALSE(w->outbounds[0].mux.rejectUdp443);

  auto k = ParseConfig(kKcp);
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(k->outbounds[0].stream.kcp.mtu, 1200);
  ASSERT_EQ(k->outbounds[0].stream.udpMasks.size(), 1u);
  EXPECT_EQ(k->outbounds[0].stream.udpMasks[0].password, "pw");
  EXPECT_TRUE(k->outbounds[0].mux.rejectUdp443);
}

// Edits the minimal configuration below at one spot and expects the refusal to name it.
const char* kMinimal = R"({"outbounds": [
  {"tag": "proxy", "protocol": "vless",
   "settings": {"vnext": [{"address": "127.0.0.1", "port": 1,
                "users": [{"id": "6f3c1e2a-9b7d-4c1e-8a2f-0d9e8b7c6a51", "encryption": "none"}]}]}},
  {"tag": "direct", "protocol": "freedom"}]})";

std::string edit(std::string from, const std::string& what, const std::string& with) {
  const auto at = from.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  return from.replace(at, what.size(), with);
}

// Adds top-level members after "outbounds".
std::string withTop(const std::string& from, const std::string& members) {
  return from.substr(0, from.size() - 1) + ", " + members + "}";
}

TEST(ProxyConfig, RefusesWithTheMemberNamed) {
  ASSERT_TRUE(ParseConfig(kMinimal));
  const std::string m = kMinimal;
  struct Case {
    std::string json, named;
  } cases[] = {
      {"not json", "конфигурация ядра: неверный JSON"},
      {edit(m, R"({"outbounds")", R"({"inbounds": [], "outbounds")"), "inbounds: неизвестный член"},
      {edit(m, R"("tag": "direct",)", R"("tag": "direct", "sendThrough": "1.2.3.4",)"),
       "outbounds[1].sendThrough: неизвестный член"},
      {edit(m, R"("protocol": "freedom")", R"("protocol": "socks")"), "outbounds[1].protocol: неизвестный протокол"},
      {edit(m, R"("encryption": "none")", R"("encryption": "none", "alterId": 0)"),
       "outbounds[0].settings.vnext[0].users[0].alterId: неизвестный член"},
      {edit(m, R"("id": "6f3c1e2a-9b7d-4c1e-8a2f-0d9e8b7c6a51")", R"("id": "not-a-uuid")"),
       "outbounds[0].settings.vnext[0].users[0].id: не UUID"},
      {edit(m, R"("port": 1,)", R"("port": 70000,)"), "outbounds[0].settings.vnext[0].port: вне диапазона"},
      {edit(m, R"("port": 1,)", R"("port": "1",)"), "outbounds[0].settings.vnext[0].port: ожидается целое"},
      {edit(m, R"("encryption": "none")", R"("encryption": "aes")"), "users[0].encryption"},
      {edit(m, R"("encryption": "none")", R"("encryption": "none", "flow": "xtls-rprx-direct")"),
       "users[0].flow: неизвестный поток"},
      {edit(m, R"("encryption": "none"}]}]}})",
            R"("encryption": "none", "flow": "xtls-rprx-vision"}]}]},
               "streamSettings": {"network": "ws", "security": "tls"}})"),
       "users[0].flow: поток vision идёт только по сети tcp"},
      {edit(m, R"("encryption": "none"}]}]}})",
            R"("encryption": "none"}]}]}, "streamSettings": {"network": "quic"}})"),
       "outbounds[0].streamSettings.network: неизвестный транспорт"},
      {edit(m, R"("encryption": "none"}]}]}})",
            R"("encryption": "none"}]}]}, "streamSettings": {"wsSettings": {"path": "/a", "headers": {}}}})"),
       "outbounds[0].streamSettings.wsSettings.headers: неизвестный член"},
      {edit(m, R"("encryption": "none"}]}]}})",
            R"("encryption": "none"}]}]}, "streamSettings": {"network": "kcp", "finalmask": {"udp": [{"type": "xor"}]}}})"),
       "finalmask.udp[0].type"},
      {edit(m, R"("encryption": "none"}]}]}})", R"("encryption": "none"}]}]}, "mux": {"enabled": true, "x": 1}})"),
       "outbounds[0].mux.x: неизвестный член"},
      {edit(m, R"("protocol": "freedom"})", R"("protocol": "freedom", "mux": {}})"), "outbounds[1].mux: только для vless"},
      {edit(m, R"("tag": "direct")", R"("tag": "proxy")"), "outbounds[1].tag: тег повторяется"},
      {withTop(m, R"("routing": {"rules": [{"type": "field", "outboundTag": "nowhere"}]})"),
       "routing.rules[0].outboundTag: нет выхода с тегом"},
      {withTop(m, R"("routing": {"rules": [{"type": "field", "domain": ["x"], "outboundTag": "direct"}]})"),
       "routing.rules[0].domain: неизвестный член"},
      {withTop(m, R"("routing": {"rules": [{"type": "field", "port": "80-20", "outboundTag": "direct"}]})"),
       "routing.rules[0].port: неверный диапазон"},
      {withTop(m, R"("routing": {"rules": [{"type": "field", "network": "icmp", "outboundTag": "direct"}]})"),
       "routing.rules[0].network: неизвестная сеть"},
      {withTop(m, R"("routing": {"rules": [{"type": "field", "process": ["app.exe"], "outboundTag": "direct"}]})"),
       "routing.rules[0].process[0]"},
      {withTop(m, R"("dns": {})"), "dns: неизвестный член"},
      {R"({"outbounds": []})", "outbounds: нужен хотя бы один выход"},
  };
  for (const auto& c : cases) {
    auto r = ParseConfig(c.json);
    ASSERT_FALSE(r) << c.named;
    EXPECT_TRUE(Is(r.error(), ErrBadConfig)) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.named), std::string::npos) << r.error().Message();
  }
}

TEST(ProxyConfig, PortAndNetworkLists) {
  auto p = ParsePortList("53, 443,1000-2000");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 3u);
  EXPECT_EQ((*p)[2].from, 1000);
  EXPECT_EQ((*p)[2].to, 2000);
  for (const char* bad : {"", "0x50", "65536", "1-", "-5", "5,,6", "a"}) EXPECT_FALSE(ParsePortList(bad)) << bad;
  auto n = ParseNetworkList("tcp,udp");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->size(), 2u);
  EXPECT_FALSE(ParseNetworkList("tcp,"));
}

}  // namespace
}  // namespace ruvo::proxycore
