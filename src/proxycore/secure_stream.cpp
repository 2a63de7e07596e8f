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

// The engine's one BIO: reads come from the bytes the current call was handed, up to
// `limit`, and writes go straight to the current call's output, so no record is copied
// into or out of a memory BIO (and nothing is cleared on a reset). Output made while
// `discard` is set is dropped: the connection carries other bytes by then.
struct CallIo {
  std::span<const std::uint8_t> in;
  std::size_t off = 0;    // taken by OpenSSL
  std::size_t limit = 0;  // offered to OpenSSL
  std::vector<std::uint8_t>* out = nullptr;
  bool discard = false;
};

int ioWrite(BIO* b, const char* data, int len) {
  auto* io = static_cast<CallIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (io->discard) return len;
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
  const std::size_t left = io->limit - io->off;
  if (left == 0 || len <= 0) {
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
      return static_cast<long>(io->limit - io->off);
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

// The largest record header's length OpenSSL could accept (2^14 of plaintext and what
// sealing adds); a longer one is offered as it stands, for OpenSSL to refuse.
constexpr std::size_t kMaxRecord = 5 + (1 << 14) + 256;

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
    Call call(*this, {}, wire);
    return handshake();
  }

  Status Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& plain,
              std::vector<std::uint8_t>& wire) override {
    if (read_detached_) return Ok();
    // Bytes OpenSSL was not offered or did not take (while paused, what follows the record
    // just read; otherwise only what follows a close_notify) wait in `carry_` and go first.
    std::span<const std::uint8_t> src = in;
    const bool carried = carryOff_ < carry_.size();
    if (carried) {
      if (!in.empty()) {
        carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(carryOff_));
        carryOff_ = 0;
        carry_.insert(carry_.end(), in.begin(), in.end());
      }
      src = std::span<const std::uint8_t>(carry_).subspan(carryOff_);
    }
    Call call(*this, src, wire);
    auto st = feed(plain);
    const std::size_t taken = io_.off;
    if (carried) {
      carryOff_ += taken;
    } else if (taken < src.size()) {
      carry_.assign(src.begin() + static_cast<std::ptrdiff_t>(taken), src.end());
      carryOff_ = 0;
    }
    if (carryOff_ == carry_.size()) {
      carry_.clear();
      carryOff_ = 0;
      if (carry_.capacity() > kMaxRecord) carry_.shrink_to_fit();  // idle connections keep no burst
    }
    return st;
  }

  Status Send(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& wire) override {
    if (write_detached_) return Fail(WrapMsg(ErrTls, "TLS: канал оставлен ради прямого копирования"));
    if (!established_) {
      pending_.insert(pending_.end(), p.begin(), p.end());
      return Ok();
    }
    Call call(*this, {}, wire);
    return send(p);
  }

  Status CloseWrite(std::vector<std::uint8_t>& wire) override {
    if (write_detached_) return Ok();
    if (!established_) {
      close_pending_ = true;
      return Ok();
    }
    Call call(*this, {}, wire);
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

  bool CanDetach() const override { return true; }
  void PauseAfterData(bool on) override { paused_ = on; }
  std::vector<std::uint8_t> DetachRead() override {
    read_detached_ = true;
    // While paused OpenSSL is offered one whole record at a time and reads it whole, so
    // it holds nothing past the record read last: every byte after it is in `carry_`.
    std::vector<std::uint8_t> rest(carry_.begin() + static_cast<std::ptrdiff_t>(carryOff_), carry_.end());
    std::vector<std::uint8_t>().swap(carry_);
    carryOff_ = 0;
    return rest;
  }
  void DetachWrite() override { write_detached_ = true; }

 private:
  // Points the BIO at one call's input and output for as long as the call runs; all of
  // the input is offered, unless paused (then `offerRecord` offers it a record at a time).
  struct Call {
    CallIo& io;
    Call(OpenSslEngine& e, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) : io(e.io_) {
      io.in = in;
      io.off = 0;
      io.limit = e.paused_ ? 0 : in.size();
      io.out = &out;
      io.discard = e.write_detached_;
    }
    ~Call() {
      io.in = {};
      io.off = io.limit = 0;
      io.out = nullptr;
    }
  };

  // While paused: the next whole record is offered once OpenSSL has taken everything
  // offered before, so that OpenSSL never holds bytes past the record being read. True
  // when something more was offered.
  bool offerRecord() {
    if (!paused_ || io_.off < io_.limit) return false;
    const std::size_t left = io_.in.size() - io_.limit;
    if (left < 5) return false;
    const std::uint8_t* h = io_.in.data() + io_.limit;
    const std::size_t rec = 5 + ((std::size_t{h[3]} << 8) | h[4]);
    if (rec > kMaxRecord) {
      io_.limit = io_.in.size();
      return true;
    }
    if (left < rec) return false;
    io_.limit += rec;
    return true;
  }

  Status feed(std::vector<std::uint8_t>& plain) {
    for (;;) {
      const bool offered = offerRecord();
      if (!established_) {
        if (auto st = handshake(); !st) return st;  // an alert for the peer is already out
        if (!established_) {
          if (offered) continue;
          return Ok();
        }
        if (!pending_.empty()) {
          auto p = std::move(pending_);
          pending_.clear();
          if (auto st = send(p); !st) return st;
        }
        if (close_pending_) {
          if (auto st = closeWrite(); !st) return st;
        }
      }
      // Records are decrypted straight into `plain`; a record is at most 2^14 bytes of
      // plaintext, so one read takes it whole. Paused, one record with data a call.
      constexpr std::size_t kRecord = 16 * 1024;
      bool record = false;
      for (;;) {
        const std::size_t at = plain.size();
        if (plain.capacity() < at + kRecord) plain.reserve(std::max(2 * plain.capacity(), at + kRecord));
        plain.resize(at + kRecord);
        std::size_t got = 0;
        const int n = SSL_read_ex(ssl_, plain.data() + at, kRecord, &got);
        plain.resize(at + got);
        if (n > 0) {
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
        return Fail(tlsError("чтение записи"));
      }
      if (record || peer_closed_ || !offered) return Ok();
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
  std::vector<std::uint8_t> carry_;  // received, not taken by OpenSSL yet: from carryOff_ on
  std::size_t carryOff_ = 0;
  bool established_ = false;
  bool peer_closed_ = false;
  bool close_pending_ = false;
  bool paused_ = false;
  bool read_detached_ = false;
  bool write_detached_ = false;
  std::vector<std::uint8_t> pending_;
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
    // Plaintext goes up in the thread's scratch buffer; the layers above consume it before
    // they return.
    Scratch scratch;
    std::vector<std::uint8_t>& plain = scratch.get();
    std::vector<std::uint8_t> wire;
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
