// The hand-written TLS 1.3 client (proxytls::Client) as a proxy-core SecureEngine, for
// the streams OpenSSL cannot make: REALITY ("security": "reality") and TLS whose
// ClientHello takes a browser's shape ("security": "tls" with a "fingerprint").
//
//   auto inst = proxycore::Instance::Start(json, {.secureEngines = proxyengine::Factory()});
//
// A REALITY connection that reaches the real site behind the server name (a wrong
// publicKey or shortId, or a server that is not ours) completes the handshake and asks
// the site for the spider path as a browser would, sends no proxy data, and then fails
// with ErrRealityFallback once the site has answered.
//
// Errors wrap proxycore::ErrTls and the client's kind (proxytls::ErrCertificate,
// ErrPeerAlert, ErrDowngrade, ErrHandshake, ErrFallback), both matchable with Is.
#pragma once

#include <memory>

#include "core/error.h"
#include "proxycore/instance.h"
#include "proxycore/stream.h"

namespace ruvo::proxyengine {

// "REALITY: ответил настоящий сайт": the server presented the real site's certificate.
extern const Error ErrRealityFallback;

// An engine for one connection. The request's settings are checked here: an unknown
// fingerprint, a publicKey that is not a 32-byte base64url key or a shortId that is not
// up to 8 hexadecimal bytes is refused, the message naming the member.
Result<std::unique_ptr<proxycore::SecureEngine>> NewEngine(const proxycore::SecureRequest& req);

// NewEngine as the factory InstanceOptions::secureEngines takes.
proxycore::SecureEngineFactory Factory();

}  // namespace ruvo::proxyengine
