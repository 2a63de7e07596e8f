#include "proxycore/secure_stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace ruvo::proxycore {

const Error ErrTls = Error::New("TLS");

namespace {

Error tlsError(std::string_view what, SSL* ssl = nullptr) {
  std::string detail;
  if (unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    detail = buf;
  }
  ERR_clear_error();
  if (ssl) {
    const long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) detail = fmt::format("сертификат не принят: {}", X509_verify_cert_error_string(v));
  }
  return WrapMsg(ErrTls, detail.empty() ? fmt::format("TLS: {}", what) : fmt::format("TLS: {}: {}", what, detail));
}

class OpenSslEngine final : public SecureEngine {
 public:
  explicit OpenSslEngine(std::shared_ptr<SSL_CTX> ctx) : ctx_(std::move(ctx)), ssl_(SSL_new(ctx_.get())) {}
  ~OpenSslEngine() override { SSL_free(ssl_); }

  Status init(const std::string& serverName, const std::vector<std::string>& alpn) {
    if (!ssl_) return Fail(tlsError("SSL_new"));
    BIO* rb = BIO_new(BIO_s_mem());
    BIO* wb = BIO_new(BIO_s_mem());
    if (!rb || !wb) {
      BIO_free(rb);
      BIO_free(wb);
      return Fail(tlsError("BIO_new"));
    }
    BIO_set_mem_eof_return(rb, -1);
    SSL_set_bio(ssl_, rb, wb);
    rbio_ = rb;
    wbio_ = wb;
    SSL_set_connect_state(ssl_);
    std::uint8_t tmp[16];
    const bool literal = ::inet_pton(AF_INET, serverName.c_str(), tmp) == 1 ||
                         ::inet_pton(AF_INET6, serverName.c_str(), tmp) == 1;
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), serverName.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, serverName.c_str());
      SSL_set1_host(ssl_, serverName.c_str());
    }
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    if (!alpn.empty()) {
      std::vector<std::uint8_t> wire;
      for (auto& a : alpn) {
        wire.push_back(static_cast<std::uint8_t>(a.size()));
        wire.insert(wire.end(), a.begin(), a.end());
      }
      if (SSL_set_alpn_protos(ssl_, wire.data(), static_cast<unsigned>(wire.size())) != 0)
        return Fail(tlsError("ALPN"));
    }
    return Ok();
  }

  Status Start(std::vector<std::uint8_t>& wire) override {
    if (auto st = handshake(); !st) return st;
    drain(wire);
    return Ok();
  }

  Status Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& plain,
              std::vector<std::uint8_t>& wire) override {
    if (read_detached_) return Ok();
    if (!paused_ && raw_.empty()) {
      if (!in.empty() && BIO_write(rbio_, in.data(), static_cast<int>(in.size())) <= 0)
        return Fail(tlsError("приём"));
    } else {
      raw_.insert(raw_.end(), in.begin(), in.end());
    }
    for (;;) {
      auto moved = moveInput();
      if (!moved) return Fail(moved.error());
      if (!established_) {
        if (auto st = handshake(); !st) {
          drain(wire);  // an alert for the peer, when OpenSSL made one
          return st;
        }
        if (!established_) {
          if (*moved) continue;
          break;
        }
        if (!pending_.empty()) {
          auto p = std::move(pending_);
          pending_.clear();
          if (auto st = Send(p, wire); !st) return st;
        }
        if (close_pending_) {
          if (auto st = CloseWrite(wire); !st) return st;
        }
      }
      // A record is at most 2^14 bytes of plaintext: one SSL_read takes it whole.
      std::uint8_t buf[16 * 1024];
      bool record = false;
      for (;;) {
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
          plain.insert(plain.end(), buf, buf + n);
          if (paused_) {
            record = true;
            break;
          }
          continue;
        }
        const int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ) break;
        if (e == SSL_ERROR_ZERO_RETURN) {
          peer_closed_ = true;
          break;
        }
        drain(wire);
        return Fail(tlsError("чтение записи"));
      }
      if (record || peer_closed_ || !*moved) break;
    }
    drain(wire);
    return Ok();
  }

  Status Send(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& wire) override {
    if (write_detached_) return Fail(WrapMsg(ErrTls, "TLS: канал оставлен ради прямого копирования"));
    if (!established_) {
      pending_.insert(pending_.end(), p.begin(), p.end());
      return Ok();
    }
    while (!p.empty()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(p.size(), 16 * 1024));
      const int n = SSL_write(ssl_, p.data(), chunk);
      if (n <= 0) return Fail(tlsError("запись"));
      p = p.subspan(static_cast<std::size_t>(n));
    }
    drain(wire);
    return Ok();
  }

  Status CloseWrite(std::vector<std::uint8_t>& wire) override {
    if (write_detached_) return Ok();
    if (!established_) {
      close_pending_ = true;
      return Ok();
    }
    close_pending_ = false;
    if (SSL_shutdown(ssl_) < 0) return Fail(tlsError("close_notify"));
    drain(wire);
    return Ok();
  }

  bool Established() const override { return established_; }
  bool PeerClosed() const override { return peer_closed_; }
  std::string Alpn() const override {
    const unsigned char* a = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &a, &len);
    return a ? std::string(reinterpret_cast<const char*>(a), len) : std::string();
  }

  bool CanDetach() const override { return true; }
  void PauseAfterData(bool on) override { paused_ = on; }
  std::vector<std::uint8_t> DetachRead() override {
    read_detached_ = true;
    // Records are handed to OpenSSL whole while paused, so the BIO is empty at a record
    // boundary; whatever it still holds comes first all the same.
    std::vector<std::uint8_t> rest;
    char* data = nullptr;
    if (const long n = BIO_get_mem_data(rbio_, &data); n > 0) {
      rest.insert(rest.end(), reinterpret_cast<const std::uint8_t*>(data),
                  reinterpret_cast<const std::uint8_t*>(data) + n);
      (void)BIO_reset(rbio_);
    }
    rest.insert(rest.end(), raw_.begin(), raw_.end());
    raw_.clear();
    raw_.shrink_to_fit();
    return rest;
  }
  void DetachWrite() override { write_detached_ = true; }

 private:
  Status handshake() {
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      established_ = true;
      return Ok();
    }
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Ok();
    return Fail(tlsError("рукопожатие", ssl_));
  }
  // Received bytes into OpenSSL: all of them, or while paused one whole record at a time
  // and only once the one before is read, so that OpenSSL never holds bytes past the
  // record being read. True when something moved.
  Result<bool> moveInput() {
    if (raw_.empty()) return false;
    std::size_t n = raw_.size();
    if (paused_) {
      if (BIO_ctrl_pending(rbio_) > 0 || raw_.size() < 5) return false;
      const std::size_t rec = 5 + ((std::size_t{raw_[3]} << 8) | raw_[4]);
      if (rec <= 5 + (1 << 14) + 256) {  // a longer one goes in as it is, for OpenSSL to refuse
        if (raw_.size() < rec) return false;
        n = rec;
      }
    }
    if (BIO_write(rbio_, raw_.data(), static_cast<int>(n)) <= 0) return Fail(tlsError("приём"));
    raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
  }
  void drain(std::vector<std::uint8_t>& wire) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(wbio_, &data);
    if (n > 0 && write_detached_) {
      (void)BIO_reset(wbio_);  // the connection carries other bytes now
      return;
    }
    if (n > 0) {
      // As bytes, so that the copy is one memmove rather than a converting loop.
      const auto* p = reinterpret_cast<const std::uint8_t*>(data);
      wire.insert(wire.end(), p, p + n);
      (void)BIO_reset(wbio_);
    }
  }

  std::shared_ptr<SSL_CTX> ctx_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  bool established_ = false;
  bool peer_closed_ = false;
  bool close_pending_ = false;
  bool paused_ = false;
  bool read_detached_ = false;
  bool write_detached_ = false;
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> raw_;  // received, not yet given to OpenSSL
};

class SecureStream final : public Stream, public StreamHandler, public DirectSwitch {
 public:
  SecureStream(std::unique_ptr<Stream> lower, std::unique_ptr<SecureEngine> engine)
      : lower_(std::move(lower)), engine_(std::move(engine)) {}

  void Start(StreamHandler* h) override {
    h_ = h;
    lower_->Start(this);
    std::vector<std::uint8_t> wire;
    if (auto st = engine_->Start(wire); !st) {
      err_ = st.error();
      return;  // reported with the first event from below
    }
    lower_->Write(wire);
  }
  void Write(std::span<const std::uint8_t> d) override {
    if (done_) return;
    if (write_detached_) return lower_->Write(d);
    if (!opened_) {  // held (and counted in Buffered) until the handshake is done
      held_.insert(held_.end(), d.begin(), d.end());
      return;
    }
    std::vector<std::uint8_t> wire;
    if (auto st = engine_->Send(d, wire); !st) {
      err_ = st.error();
      return;
    }
    if (!wire.empty()) lower_->Write(wire);
  }
  void ShutdownWrite() override {
    if (done_) return;
    if (write_detached_) return lower_->ShutdownWrite();
    if (!opened_) {
      shut_held_ = true;
      return;
    }
    std::vector<std::uint8_t> wire;
    if (auto st = engine_->CloseWrite(wire); !st) {
      err_ = st.error();
      return;
    }
    if (!wire.empty()) lower_->Write(wire);
  }
  void SetReading(bool on) override { lower_->SetReading(on); }
  std::size_t Buffered() const override { return lower_->Buffered() + held_.size(); }

  void OnStreamData(std::span<const std::uint8_t> d) override {
    if (done_) return;
    if (err_) return end(*err_);
    if (read_detached_) return h_->OnStreamData(d);
    std::vector<std::uint8_t> plain, wire;
    for (;;) {
      plain.clear();
      wire.clear();
      const bool paused = paused_;
      auto st = engine_->Feed(d, plain, wire);
      d = {};
      if (!wire.empty() && !write_detached_) lower_->Write(wire);
      if (!opened_ && engine_->Established()) {
        opened_ = true;
        if (!held_.empty()) {
          auto h = std::move(held_);
          held_.clear();
          Write(h);
        }
        if (shut_held_) ShutdownWrite();
        if (detach_write_held_) DetachWrite();
        h_->OnStreamOpen();
        if (done_) return;
        h_->OnStreamWritable();  // the writer may have stopped at the mark while held
        if (done_) return;
      }
      if (!plain.empty()) h_->OnStreamData(plain);
      if (done_) return;
      if (read_detached_) {
        // The reader left the channel at this record: the rest is the connection's own.
        auto rest = engine_->DetachRead();
        if (!rest.empty()) h_->OnStreamData(rest);
        return;
      }
      if (!st) return end(st.error());
      if (engine_->PeerClosed()) return end(std::nullopt);
      // Paused, the engine opens one record per call: go on while records come out (once
      // more after the pause ends, for the records it still holds).
      if (!paused || plain.empty()) return;
    }
  }
  void OnStreamEnd(const std::optional<Error>& err) override {
    if (done_) return;
    if (auto f = engine_->PendingFailure()) return end(*f);
    if (!err && !engine_->Established())
      return end(WrapMsg(ErrTls, "TLS: сервер закрыл соединение во время рукопожатия"));
    end(err);
  }
  void OnStreamWritable() override {
    if (!done_) h_->OnStreamWritable();
  }

  bool CanDetach() const override { return engine_->CanDetach(); }
  void PauseAfterData(bool on) override {
    paused_ = on && engine_->CanDetach();
    engine_->PauseAfterData(paused_);
  }
  void DetachRead() override {
    if (engine_->CanDetach()) read_detached_ = true;
  }
  void DetachWrite() override {
    if (!engine_->CanDetach() || write_detached_) return;
    if (!opened_) {  // after what is held has gone through the channel
      detach_write_held_ = true;
      return;
    }
    engine_->DetachWrite();
    write_detached_ = true;
  }

 private:
  void end(const std::optional<Error>& e) {
    done_ = true;
    h_->OnStreamEnd(e);
  }
  std::unique_ptr<Stream> lower_;
  std::unique_ptr<SecureEngine> engine_;
  StreamHandler* h_ = nullptr;
  std::optional<Error> err_;
  bool done_ = false;
  bool opened_ = false;
  bool shut_held_ = false;
  bool paused_ = false;
  bool read_detached_ = false;
  bool write_detached_ = false;
  bool detach_write_held_ = false;
  std::vector<std::uint8_t> held_;
};

}  // namespace

std::unique_ptr<Stream> NewSecureStream(std::unique_ptr<Stream> lower, std::unique_ptr<SecureEngine> engine,
                                        DirectSwitch** direct) {
  auto s = std::make_unique<SecureStream>(std::move(lower), std::move(engine));
  if (direct) *direct = s.get();
  return s;
}

Result<std::shared_ptr<SSL_CTX>> NewClientContext(const std::string& caFile) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Fail(tlsError("SSL_CTX_new"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (caFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return Fail(tlsError("системные корни"));
  } else if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
    return Fail(tlsError(fmt::format("корневой сертификат {}", caFile)));
  }
  return ctx;
}

Result<std::unique_ptr<SecureEngine>> NewOpenSslEngine(const std::shared_ptr<SSL_CTX>& ctx,
                                                       const std::string& serverName,
                                                       const std::vector<std::string>& alpn) {
  auto e = std::make_unique<OpenSslEngine>(ctx);
  if (auto st = e->init(serverName, alpn); !st) return Fail(st.error());
  return std::unique_ptr<SecureEngine>(std::move(e));
}

}  // namespace ruvo::proxycore
