// Peers for the TLS client tests: OpenSSL's s_server on a loopback port, an OpenSSL
// server on memory BIOs in the test's own thread (for key updates and for tampering with
// its records), and the loops that move bytes between them and the client.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxytls/client.h"
#include "support/command.h"

namespace ruvo::proxytls::testpeers {

// `openssl s_server -rev` (answers each line reversed) with the given extra arguments.
struct SServer {
  std::unique_ptr<testing::Process> process;
  int port = 0;
};
std::optional<SServer> StartSServer(const std::string& cert, const std::string& key,
                                    const std::vector<std::string>& extra, std::string* why);

int ConnectLoopback(int port);

// Moves bytes between the client and a socket until `done` holds, the client fails, the
// peer closes or a bound passes. Received bytes go to the client `chunk` bytes at a time
// (0: as read).
Status Drive(Client& c, int fd, const std::function<bool()>& done, size_t chunk = 0);

// An OpenSSL TLS 1.3 server on memory BIOs.
class MemoryServer {
 public:
  MemoryServer(const std::string& cert, const std::string& key, const std::string& suites = "",
               const std::string& groups = "", bool allowTls12 = false);
  ~MemoryServer();
  void Feed(const Bytes& fromClient);
  // Runs the handshake or reads what has arrived into Received().
  void Step();
  Bytes TakeOutput();
  bool HandshakeDone() const;
  SSL* Ssl() { return ssl_; }
  std::string& Received() { return received_; }
  void Write(const std::string& s);
  // The server's handshake traffic secret from the key log.
  Bytes ServerHandshakeSecret() const;
  std::vector<std::string> keylog;

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::string received_;
};

// Moves bytes both ways until neither side has anything more; `tamper` may rewrite what
// the server sends.
Status Pump(Client& c, MemoryServer& s, const std::function<Bytes(Bytes)>& tamper = nullptr);

}  // namespace ruvo::proxytls::testpeers
