#include "proxyengine/engine.h"

#include "proxycore/secure_stream.h"
#include "proxytls/client.h"
#include "proxytls/hello.h"
#include "proxytls/reality.h"

namespace ruvo::proxyengine {

const Error ErrRealityFallback = Error::New("REALITY: ответил настоящий сайт");

namespace {

using proxytls::Bytes;

void append(std::vector<std::uint8_t>& to, Bytes&& from) {
  if (from.empty()) return;
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.insert(to.end(), from.begin(), from.end());
}

// The client's failure as the core's TLS error, both kinds matchable. The client's text
// starts with its kind ("tls: handshake failed: tls: record too long"); the kind is said
// here in the core's words instead.
Error tlsError(const Error& e, bool established) {
  struct Kind {
    const Error* kind;
    const char* says;
  };
  const Kind kinds[] = {{&proxytls::ErrCertificate, "сертификат сервера не принят"},
                        {&proxytls::ErrPeerAlert, "сервер прервал соединение предупреждением"},
                        {&proxytls::ErrDowngrade, "сервер понижает версию TLS"},
                        {&proxytls::ErrHandshake, established ? "запись" : "рукопожатие"}};
  std::string what = established ? "запись" : "рукопожатие";
  std::string detail = e.Message();
  for (const Kind& k : kinds) {
    if (!Is(e, *k.kind)) continue;
    what = k.says;
    const std::string prefix = k.kind->Message() + ": ";
    if (detail.starts_with(prefix)) detail.erase(0, prefix.size());
    break;
  }
  return WrapMsg(WrapAs(proxycore::ErrTls, e), fmt::format("TLS: {}: {}", what, detail));
}

class ClientEngine final : public proxycore::SecureEngine {
 public:
  ClientEngine(std::unique_ptr<proxytls::Client> c, std::string serverName)
      : c_(std::move(c)), serverName_(std::move(serverName)) {}

  Status Start(std::vector<std::uint8_t>& wire) override {
    append(wire, c_->TakeOutput());
    return Ok();
  }

  Status Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& plain,
              std::vector<std::uint8_t>& wire) override {
    auto st = c_->Feed(in);
    append(wire, c_->TakeOutput());  // handshake replies, key updates, or the alert
    if (!st) return Fail(tlsError(st.error(), opened_));
    opened_ = opened_ || c_->Established();
    if (c_->Fallback()) {
      // The real site: let the spider's visit finish like a browser's, then give up on
      // the connection. Nothing it received is proxy data.
      (void)c_->TakeReceived();
      if (!c_->SpiderDone() && !c_->PeerClosed()) return Ok();
      c_->Close();
      append(wire, c_->TakeOutput());
      return Fail(fallbackError());
    }
    append(plain, c_->TakeReceived());
    return Ok();
  }

  Status Send(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& wire) override {
    auto st = c_->Send(data);
    if (!st) return Fail(tlsError(st.error(), true));
    append(wire, c_->TakeOutput());
    return Ok();
  }

  Status CloseWrite(std::vector<std::uint8_t>& wire) override {
    c_->Close();
    append(wire, c_->TakeOutput());
    return Ok();
  }

  std::optional<Error> PendingFailure() const override {
    if (c_->Fallback()) return fallbackError();
    return std::nullopt;
  }

  bool Established() const override { return c_->Established(); }
  bool PeerClosed() const override { return c_->PeerClosed(); }
  std::string Alpn() const override { return c_->Alpn(); }

  // The vision flow's direct copy: the client stops at record boundaries and lets go.
  bool CanDetach() const override { return true; }
  void PauseAfterData(bool on) override { c_->PauseAfterData(on); }
  std::vector<std::uint8_t> DetachRead() override { return c_->DetachRead(); }
  void DetachWrite() override { c_->DetachWrite(); }

 private:
  Error fallbackError() const {
    return WrapMsg(WrapAs(proxycore::ErrTls, WrapAs(ErrRealityFallback, proxytls::ErrFallback)),
                   fmt::format("TLS: {}: сервер предъявил сертификат сайта {}, а не ключ REALITY "
                               "(неверный publicKey или shortId, или это не прокси)",
                               ErrRealityFallback.Message(), serverName_));
  }

  std::unique_ptr<proxytls::Client> c_;
  std::string serverName_;
  bool opened_ = false;  // the handshake completed (a later failure is the session's)
};

Error badSetting(std::string_view member, const Error& cause) {
  return WrapMsg(cause, fmt::format("{}: {}", member, cause.Message()));
}

}  // namespace

Result<std::unique_ptr<proxycore::SecureEngine>> NewEngine(const proxycore::SecureRequest& req) {
  using Security = proxycore::StreamSettings::Security;
  proxytls::ClientOptions o;
  o.serverName = req.serverName;
  o.caFile = req.caFile;
  if (req.security == Security::Reality) {
    if (!req.reality) return Fail(Error::New("нет настроек REALITY"));
    const proxycore::RealitySettings& r = *req.reality;
    auto key = proxytls::ParseRealityPublicKey(r.publicKey);
    if (!key) return Fail(badSetting("publicKey", key.error()));
    auto sid = proxytls::ParseShortId(r.shortId);
    if (!sid) return Fail(badSetting("shortId", sid.error()));
    o.fingerprint = r.fingerprint;
    o.reality = proxytls::RealityOptions{.publicKey = std::move(*key), .shortId = std::move(*sid)};
    o.spiderPath = r.spiderX.empty() ? "/" : r.spiderX;
  } else if (req.security == Security::Tls) {
    if (!req.tls) return Fail(Error::New("нет настроек TLS"));
    o.fingerprint = req.tls->fingerprint;
    o.alpn = req.tls->alpn;
  } else {
    return Fail(Error::New("соединение без защиты не нуждается в клиенте TLS"));
  }
  if (o.fingerprint != "random" && !proxytls::FindProfile(o.fingerprint))
    return Fail(Errorf("fingerprint: неизвестный отпечаток \"{}\"", o.fingerprint));
  auto c = proxytls::Client::Start(std::move(o));
  if (!c) return Fail(c.error());
  return std::unique_ptr<proxycore::SecureEngine>(std::make_unique<ClientEngine>(std::move(*c), req.serverName));
}

proxycore::SecureEngineFactory Factory() { return &NewEngine; }

}  // namespace ruvo::proxyengine
