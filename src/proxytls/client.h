// A TLS 1.3 client without I/O: the caller moves the bytes.
//
//   auto c = Client::Start({.serverName = "example.com", .caFile = ca});
//   write((*c)->TakeOutput());                 // the ClientHello
//   loop: (*c)->Feed(bytes read)               // error: fatal, an alert may wait in TakeOutput
//         write((*c)->TakeOutput());
//         (*c)->Established() → Send(data) / TakeReceived()
//
// Records are read up to 2^14+256 bytes of ciphertext and written in 2^14-byte
// fragments; HelloRetryRequest, KeyUpdate in both directions and close_notify are
// handled, NewSessionTicket is ignored (there is no resumption). The ClientHello takes a
// browser's shape (hello.h). The server proves itself in one of two ways:
//
//   - a certificate chain to the trust anchors in `caFile` (the system's when empty)
//     naming `serverName`;
//   - with `reality` set, the REALITY temporary certificate (reality.h). A valid chain for
//     `serverName` instead means the connection reached the real site: the handshake
//     still completes as a browser's would, the client then asks the site for
//     `spiderPath` like a browser and reports Fallback(); Send refuses with ErrFallback.
//
// Not thread-safe: one owner calls everything.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "proxytls/crypto.h"
#include "proxytls/hello.h"
#include "proxytls/reality.h"

namespace ruvo::proxytls {

// A TLS alert behind an error: the description and whether the peer sent it.
struct TlsAlert {
  uint8_t description = 0;
  bool fromPeer = false;
};

// Kinds of failure, matchable with Is().
inline const Error ErrHandshake = Error::New("tls: handshake failed");
inline const Error ErrCertificate = Error::New("tls: server certificate refused");
inline const Error ErrDowngrade = Error::New("tls: downgrade to an older TLS version");
inline const Error ErrPeerAlert = Error::New("tls: the server sent an alert");
inline const Error ErrFallback = Error::New("reality: the server answered as the real site, not as the proxy");
inline const Error ErrNotReady = Error::New("tls: the session is not established");
inline const Error ErrClosed = Error::New("tls: the session is closed");
inline const Error ErrDetached = Error::New("tls: the session was left for the raw connection");

struct ClientOptions {
  std::string serverName;
  std::string fingerprint;         // "ios" when empty
  std::vector<std::string> alpn;   // replaces the fingerprint's ALPN list when not empty
  std::string caFile;              // trust anchors (PEM); the system's when empty
  std::optional<RealityOptions> reality;
  std::string spiderPath = "/";    // asked of the real site on a REALITY fallback
};

class Client {
 public:
  // Checks the options and queues the ClientHello.
  static Result<std::unique_ptr<Client>> Start(ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Processes received bytes in any fragmentation. An error is fatal: every later call
  // returns it; the alert that tells the peer why waits in TakeOutput.
  Status Feed(ByteView data);
  // Bytes to write to the peer, taken out.
  Bytes TakeOutput();
  // Opened application data, taken out.
  Bytes TakeReceived();

  // Seals application data (after Established).
  Status Send(ByteView data);
  // Moves the sending keys forward; with requestPeer the server is asked to do the same.
  Status UpdateKeys(bool requestPeer);
  // Queues close_notify; later Sends fail with ErrClosed.
  void Close();

  // For flows that leave TLS mid-stream (XTLS Vision's direct copy): with the pause on,
  // Feed stops after each application-data record it opens and keeps the rest of its
  // input; Feed({}) goes on. DetachRead hands back the bytes not yet read as records and
  // reads no more (later Feeds are ignored); DetachWrite makes Send fail with ErrDetached,
  // the caller writing to the connection itself from then on.
  void PauseAfterData(bool on);
  Bytes DetachRead();
  void DetachWrite();

  // The handshake is done and the server is the one asked for.
  bool Established() const;
  // REALITY only: the handshake ended at the real site.
  bool Fallback() const;
  // After a fallback: the site has answered the spider request.
  bool SpiderDone() const;
  bool PeerClosed() const;
  bool Failed() const;
  std::string Alpn() const;
  uint16_t CipherSuite() const;
  // The server asked for a second ClientHello (HelloRetryRequest).
  bool RetriedHello() const;
  // The first ClientHello handshake message as sent.
  const Bytes& ClientHello() const;

  struct State;

 private:
  explicit Client(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace ruvo::proxytls
