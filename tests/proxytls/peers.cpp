#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cstring>

#include "support/loopback.h"

namespace ruvo::proxytls::testpeers {

std::optional<SServer> StartSServer(const std::string& cert, const std::string& key,
                                    const std::vector<std::string>& extra, std::string* why) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    SServer s;
    s.port = testing::ClosedLoopbackPort();
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(s.port),
                                     "-cert", cert, "-key", key, "-rev", "-quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    s.process = std::make_unique<testing::Process>(args);
    if (!s.process->Started()) {
      if (why) *why = s.process->Error();
      return std::nullopt;
    }
    // s_server serves one connection after another; a probe that connects and leaves
    // shows it listens.
    for (int i = 0; i < 250; ++i) {
      const int fd = ConnectLoopback(s.port);
      if (fd >= 0) {
        ::close(fd);
        return s;
      }
      ::usleep(20000);
    }
  }
  if (why) *why = "s_server did not start listening";
  return std::nullopt;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Status Drive(Client& c, int fd, const std::function<bool()>& done, size_t chunk) {
  for (int rounds = 0; rounds < 2000; ++rounds) {
    const Bytes out = c.TakeOutput();
    for (size_t off = 0; off < out.size();) {
      const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return Fail(Error::New("test: send failed"));
      off += static_cast<size_t>(n);
    }
    if (c.Failed() || done()) return Ok();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return Fail(Error::New("test: peer silent for 10 s"));
    uint8_t buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return Fail(Error::New("test: peer closed"));
    const size_t step = chunk ? chunk : static_cast<size_t>(n);
    for (size_t off = 0; off < static_cast<size_t>(n); off += step) {
      const size_t len = std::min(step, static_cast<size_t>(n) - off);
      if (auto st = c.Feed(ByteView(buf + off, len)); !st) {
        const Bytes alert = c.TakeOutput();
        (void)::send(fd, alert.data(), alert.size(), MSG_NOSIGNAL);
        return st;
      }
    }
  }
  return Fail(Error::New("test: no end in sight"));
}

MemoryServer::MemoryServer(const std::string& cert, const std::string& key, const std::string& suites,
                           const std::string& groups, bool allowTls12) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx_, allowTls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
  SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
  if (!suites.empty()) SSL_CTX_set_ciphersuites(ctx_, suites.c_str());
  if (!groups.empty()) SSL_CTX_set1_groups_list(ctx_, groups.c_str());
  SSL_CTX_set_num_tickets(ctx_, 2);
  // Picks http/1.1 when the client offers it.
  SSL_CTX_set_alpn_select_cb(
      ctx_,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
        for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
          if (in[i] == 8 && i + 9 <= inlen && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
            *out = in + i + 1;
            *outlen = 8;
            return SSL_TLSEXT_ERR_OK;
          }
        }
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
  SSL_CTX_set_app_data(ctx_, this);
  SSL_CTX_set_keylog_callback(ctx_, [](const SSL* s, const char* line) {
    auto* self = static_cast<MemoryServer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(s)));
    self->keylog.emplace_back(line);
  });
  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
}

MemoryServer::~MemoryServer() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

void MemoryServer::Feed(const Bytes& b) {
  if (!b.empty()) BIO_write(in_, b.data(), static_cast<int>(b.size()));
}

void MemoryServer::Step() {
  if (!SSL_is_init_finished(ssl_)) {
    SSL_do_handshake(ssl_);
    ERR_clear_error();
    if (!SSL_is_init_finished(ssl_)) return;
  }
  char buf[16384];
  for (;;) {
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) break;
    received_.append(buf, static_cast<size_t>(n));
  }
  ERR_clear_error();
}

Bytes MemoryServer::TakeOutput() {
  Bytes out(static_cast<size_t>(BIO_ctrl_pending(out_)));
  if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
  return out;
}

bool MemoryServer::HandshakeDone() const { return SSL_is_init_finished(ssl_) == 1; }

void MemoryServer::Write(const std::string& s) { SSL_write(ssl_, s.data(), static_cast<int>(s.size())); }

Bytes MemoryServer::ServerHandshakeSecret() const {
  for (const std::string& l : keylog) {
    if (l.rfind("SERVER_HANDSHAKE_TRAFFIC_SECRET ", 0) != 0) continue;
    const std::string hex = l.substr(l.rfind(' ') + 1);
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
  }
  return {};
}

Status Pump(Client& c, MemoryServer& s, const std::function<Bytes(Bytes)>& tamper) {
  for (int i = 0; i < 50; ++i) {
    const Bytes toServer = c.TakeOutput();
    s.Feed(toServer);
    s.Step();
    Bytes toClient = s.TakeOutput();
    if (toServer.empty() && toClient.empty()) return Ok();
    if (tamper && !toClient.empty()) toClient = tamper(std::move(toClient));
    if (auto st = c.Feed(toClient); !st) {
      s.Feed(c.TakeOutput());
      s.Step();
      return st;
    }
  }
  return Fail(Error::New("test: the exchange does not settle"));
}

}  // namespace ruvo::proxytls::testpeers
