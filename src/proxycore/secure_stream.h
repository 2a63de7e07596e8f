// Runs a sans-IO SecureEngine over the stream below: the engine's output is written to
// the lower stream and what arrives from it is fed to the engine. OpenSSL's client (plain
// TLS, no fingerprint) is one such engine; the hand-written TLS 1.3 / REALITY client is
// another and plugs in the same way.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "proxycore/stream.h"

namespace ruvo::proxycore {

// "TLS: ..." — a handshake or record failure of the secure channel.
extern const Error ErrTls;

// `direct`, when given, receives the stream's DirectSwitch; it lives as long as the stream.
std::unique_ptr<Stream> NewSecureStream(std::unique_ptr<Stream> lower, std::unique_ptr<SecureEngine> engine,
                                        DirectSwitch** direct = nullptr);

// A client context shared by an outbound's connections: TLS 1.2 or later, the peer's
// certificate checked against the system's roots, or against `caFile` alone when given.
Result<std::shared_ptr<SSL_CTX>> NewClientContext(const std::string& caFile);

// OpenSSL's client as a SecureEngine: server name sent and verified (a literal address
// is verified as an address and not sent), ALPN offered when `alpn` is not empty.
Result<std::unique_ptr<SecureEngine>> NewOpenSslEngine(const std::shared_ptr<SSL_CTX>& ctx,
                                                       const std::string& serverName,
                                                       const std::vector<std::string>& alpn);

}  // namespace ruvo::proxycore
