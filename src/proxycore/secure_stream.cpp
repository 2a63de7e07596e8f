#include "proxycore/secure_stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "proxycore/scratch.h"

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

// The engine's one BIO: reads come from the bytes the current call was handed, writes go
// straight to the current call's output, so no record is copied into or out of a memory
// BIO (and nothing is cleared on a reset).
struct CallIo {
  std::span<const std::uint8_t> in;
  std::size_t off = 0;
  std::vector<std::uint8_t>* out = nullptr;
};

int ioWrite(BIO* b, const char* data, int len) {
  auto* io = static_cast<CallIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!io->out) {
    BIO_set_retry_write(b);
    return -1;
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  io->out->insert(io->out->end(), p, p + len);
  return len;
}

int ioRead(BIO* b, char* data, int len) {
  auto* io = static_cast<CallIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const std::size_t left = io->in.size() - io->off;
  if (left == 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  const std::size_t n = std::min(left, static_cast<std::size_t>(len));
  std::memcpy(data, io->in.data() + io->off, n);
  io->off += n;
  return static_cast<int>(n);
}

long ioCtrl(BIO* b, int cmd, long, void*) {
  auto* io = static_cast<CallIo*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(io->in.size() - io->off);
    case BIO_CTRL_WPENDING:
      return 0;
    default:
      return 0;
  }
}

BIO_METHOD* callIoMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "proxycore call io");
    if (!b) return b;
    BIO_meth_set_write(b, ioWrite);
    BIO_meth_set_read(b, ioRead);
    BIO_meth_set_ctrl(b, ioCtrl);
    BIO_meth_set_create(b, [](BIO* x) {
      BIO_set_init(x, 1);
      return 1;
    });
    return b;
  }();
  return m;
}

class OpenSslEngine final : public SecureEngine {
 public:
  explicit OpenSslEngine(std::shared_ptr<SSL_CTX> ctx) : ctx_(std::move(ctx)), ssl_(SSL_new(ctx_.get())) {}
  ~OpenSslEngine() override { SSL_free(ssl_); }

  Status init(const std::string& serverName, const std::vector<std::string>& alpn) {
    if (!ssl_) return Fail(tlsError("SSL_new"));
    BIO_METHOD* method = callIoMethod();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio) return Fail(tlsError("BIO_new"));
    BIO_set_data(bio, &io_);
    SSL_set_bio(ssl_, bio, bio);  // one reference, owned by ssl_
    SSL_set_connect_state(ssl_);
    // Record buffers only while a record is in flight: an idle connection holds none.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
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
    Call call(io_, {}, wire);
    return handshake();
  }

  Status Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& plain,
              std::vector<std::uint8_t>& wire) override {
    // OpenSSL takes every byte it is offered before it asks for more; what it left (none
    // expected) is offered again with the next call.
    std::span<const std::uint8_t> src = in;
    if (!carry_.empty()) {
      carry_.insert(carry_.end(), in.begin(), in.end());
      src = carry_;
    }
    Call call(io_, src, wire);
    auto st = feed(plain, wire);
    if (io_.off < src.size()) {
      std::vector<std::uint8_t> rest(src.begin() + static_cast<std::ptrdiff_t>(io_.off), src.end());
      carry_ = std::move(rest);
    } else {
      carry_.clear();
    }
    return st;
  }

  Status Send(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& wire) override {
    if (!established_) {
      pending_.insert(pending_.end(), p.begin(), p.end());
      return Ok();
    }
    Call call(io_, {}, wire);
    return send(p);
  }

  Status CloseWrite(std::vector<std::uint8_t>& wire) override {
    if (!established_) {
      close_pending_ = true;
      return Ok();
    }
    Call call(io_, {}, wire);
    return closeWrite();
  }

  bool Established() const override { return established_; }
  bool PeerClosed() const override { return peer_closed_; }
  std::string Alpn() const override {
    const unsigned char* a = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &a, &len);
    return a ? std::string(reinterpret_cast<const char*>(a), len) : std::string();
  }

 private:
  // Points the BIO at one call's input and output for as long as the call runs.
  struct Call {
    CallIo& io;
    Call(CallIo& i, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) : io(i) {
      io.in = in;
      io.off = 0;
      io.out = &out;
    }
    ~Call() {
      io.in = {};
      io.out = nullptr;
    }
  };

  Status feed(std::vector<std::uint8_t>& plain, std::vector<std::uint8_t>& wire) {
    (void)wire;  // written through the BIO
    if (!established_) {
      if (auto st = handshake(); !st) return st;  // an alert for the peer is already out
      if (established_ && !pending_.empty()) {
        auto p = std::move(pending_);
        pending_.clear();
        if (auto st = send(p); !st) return st;
      }
      if (established_ && close_pending_) {
        if (auto st = closeWrite(); !st) return st;
      }
    }
    if (!established_) return Ok();
    // Records are decrypted straight into `plain`, one record (at most 16 KiB) a call.
    constexpr std::size_t kRecord = 16 * 1024;
    for (;;) {
      const std::size_t at = plain.size();
      if (plain.capacity() < at + kRecord) plain.reserve(std::max(2 * plain.capacity(), at + kRecord));
      plain.resize(at + kRecord);
      std::size_t got = 0;
      const int n = SSL_read_ex(ssl_, plain.data() + at, kRecord, &got);
      plain.resize(at + got);
      if (n > 0) continue;
      const int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ) return Ok();
      if (e == SSL_ERROR_ZERO_RETURN) {
        peer_closed_ = true;
        return Ok();
      }
      return Fail(tlsError("чтение записи"));
    }
  }

  Status send(std::span<const std::uint8_t> p) {
    while (!p.empty()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(p.size(), 16 * 1024));
      const int n = SSL_write(ssl_, p.data(), chunk);
      if (n <= 0) return Fail(tlsError("запись"));
      p = p.subspan(static_cast<std::size_t>(n));
    }
    return Ok();
  }

  Status closeWrite() {
    close_pending_ = false;
    if (SSL_shutdown(ssl_) < 0) return Fail(tlsError("close_notify"));
    return Ok();
  }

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

  std::shared_ptr<SSL_CTX> ctx_;
  SSL* ssl_;
  CallIo io_;
  std::vector<std::uint8_t> carry_;
  bool established_ = false;
  bool peer_closed_ = false;
  bool close_pending_ = false;
  std::vector<std::uint8_t> pending_;
};

class SecureStream final : public Stream, public StreamHandler {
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
    if (!opened_) {  // held (and counted in Buffered) until the handshake is done
      held_.insert(held_.end(), d.begin(), d.end());
      return;
    }
    Scratch scratch;
    std::vector<std::uint8_t>& wire = scratch.get();
    if (auto st = engine_->Send(d, wire); !st) {
      err_ = st.error();
      return;
    }
    if (!wire.empty()) lower_->Write(wire);
  }
  void ShutdownWrite() override {
    if (done_) return;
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
    // What goes up is consumed before the handler returns.
    Scratch scratch;
    std::vector<std::uint8_t>& plain = scratch.get();
    std::vector<std::uint8_t> wire;
    auto st = engine_->Feed(d, plain, wire);
    if (!wire.empty()) lower_->Write(wire);
    if (!opened_ && engine_->Established()) {
      opened_ = true;
      if (!held_.empty()) {
        auto h = std::move(held_);
        held_.clear();
        Write(h);
      }
      if (shut_held_) ShutdownWrite();
      h_->OnStreamOpen();
      if (done_) return;
      h_->OnStreamWritable();  // the writer may have stopped at the mark while held
      if (done_) return;
    }
    if (!plain.empty()) h_->OnStreamData(plain);
    if (done_) return;
    if (!st) return end(st.error());
    if (engine_->PeerClosed()) return end(std::nullopt);
  }
  void OnStreamEnd(const std::optional<Error>& err) override {
    if (done_) return;
    if (!err && !engine_->Established())
      return end(WrapMsg(ErrTls, "TLS: сервер закрыл соединение во время рукопожатия"));
    end(err);
  }
  void OnStreamWritable() override {
    if (!done_) h_->OnStreamWritable();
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
  std::vector<std::uint8_t> held_;
};

}  // namespace

std::unique_ptr<Stream> NewSecureStream(std::unique_ptr<Stream> lower, std::unique_ptr<SecureEngine> engine) {
  return std::make_unique<SecureStream>(std::move(lower), std::move(engine));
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
