#include "svcbackend/backend.h"

#include <cxxabi.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "core/task.h"
#include "engine/choose.h"
#include "engine/errors.h"

namespace ruvo::svcbackend {
namespace {

using servicepipe::ServiceStatus;

// Zeroes a string that carried the device key when the scope ends.
class Cleanse {
 public:
  explicit Cleanse(std::string& s) : s_(s) {}
  ~Cleanse() { OPENSSL_cleanse(s_.data(), s_.size()); }
  Cleanse(const Cleanse&) = delete;
  Cleanse& operator=(const Cleanse&) = delete;

 private:
  std::string& s_;
};

// The dynamic type of a device, for the message that refuses it.
std::string typeName(const tunnel::Device* dev) {
  if (!dev) return "nullptr";
  const char* mangled = typeid(*dev).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && plain) ? plain : mangled;
  std::free(plain);
  return out;
}

// The position of `id` in `ids`, the last one when it occurs more than once; 0 when it
// does not occur.
int indexOf(const std::vector<std::string>& ids, const std::string& id) {
  int found = 0;
  for (int i = 0; i < static_cast<int>(ids.size()); i++) {
    if (ids[i] == id) found = i;
  }
  return found;
}

// States in which the service is still carrying or bringing up the tunnel.
bool running(const engine::State& s) {
  return s == engine::StateFailover || s == engine::StateConnected || s == engine::StatePreparing ||
         s == engine::StateConnecting || s == engine::StateReconnecting;
}

Result<tunnel::Stats> statsOf(Backend& b) {
  auto st = b.status(Background());
  if (!st) return Fail(st.error());
  return tunnel::Stats{.BytesUp = st->snapshot.BytesUp, .BytesDown = st->snapshot.BytesDown};
}

// The window's view of the service's interface. It has no index or name until a connect
// through it succeeds; its addresses are the ones it was opened with, which the service
// puts on its interface, so that the leftover record names the tunnel by them and a later
// run knows the service's interface for ours.
class ServiceDevice final : public tunnel::Device, public tunnel::SystemOwned {
 public:
  ServiceDevice(std::shared_ptr<Backend> b, std::vector<Prefix> addresses) : b_(std::move(b)) {
    id_.Addresses = std::move(addresses);
  }

  // Stops the service's tunnel. After a successful stop a further call does nothing, so
  // that a stale device never stops a tunnel brought up later.
  Status Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return Ok();
    }
    if (auto st = b_->stop(); !st) return st;
    std::lock_guard lk(mu_);
    closed_ = true;
    return Ok();
  }

  tunnel::TunnelIdentity Identity() const override {
    std::lock_guard lk(mu_);
    return id_;
  }

  Result<tunnel::Stats> Stats() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return Fail(tunnel::ErrClosed);
    }
    return statsOf(*b_);
  }

  void setIdentity(int index, std::string name) {
    std::lock_guard lk(mu_);
    id_.InterfaceIndex = index;
    id_.InterfaceName = std::move(name);
  }

 private:
  const std::shared_ptr<Backend> b_;
  mutable std::mutex mu_;
  tunnel::TunnelIdentity id_;  // guarded by mu_
  bool closed_ = false;        // guarded by mu_
};

// A protocol session that runs in the service. Its watch polls the service on a thread
// the session owns: the thread ends when the session finishes and is joined by Close and
// by the destructor.
class ServiceSession final : public engine::Session, public engine::Detacher {
 public:
  ServiceSession(std::shared_ptr<Backend> b, bool killSwitch)
      : ServiceSession(std::move(b), killSwitch, WithCancel(Background())) {}
  ~ServiceSession() override {
    finish(std::nullopt);
    watch_.Join();
  }
  ServiceSession(const ServiceSession&) = delete;
  ServiceSession& operator=(const ServiceSession&) = delete;

  void start() {
    watch_ = Go([this] { watch(); });
  }

  // Ends the session on this side; the service's tunnel stays (closing the device stops
  // it).
  Status Close() override {
    finish(std::nullopt);
    watch_.Join();
    return Ok();
  }
  Signal Done() override { return done_; }
  std::optional<Error> Err() override {
    std::lock_guard lk(mu_);
    return err_;
  }
  Result<tunnel::Stats> Stats() override { return statsOf(*b_); }
  void Detach() override {
    {
      std::lock_guard lk(mu_);
      detached_ = true;
    }
    finish(std::nullopt);
  }

 private:
  ServiceSession(std::shared_ptr<Backend> b, bool killSwitch, std::pair<Context, CancelFunc> watchCtx)
      : b_(std::move(b)),
        killSwitch_(killSwitch),
        watchCtx_(std::move(watchCtx.first)),
        stopWatch_(std::move(watchCtx.second)) {}

  void finish(std::optional<Error> err) {
    std::call_once(once_, [&] {
      {
        std::lock_guard lk(mu_);
        err_ = std::move(err);
      }
      stopWatch_();
      done_.Close();
    });
  }

  void watch() {
    int failures = 0;
    for (;;) {
      if (!b_->clock().Sleep(watchCtx_, kWatchPoll)) return;  // finished by Close or Detach
      // The poll runs under the session's own context rather than a caller's: only the
      // session's end cuts it short, so that Close never waits out a hung exchange. A
      // pipe failure already reads "служба не отвечает: …"; an undecodable reply gets the
      // same prefix.
      std::optional<Error> failed;
      ServiceStatus st;
      if (auto reply = b_->send(watchCtx_, "status"); !reply) {
        failed = reply.error();
      } else if (auto decoded = servicepipe::DecodeServiceStatus(*reply); !decoded) {
        failed = Wrapf(decoded.error(), "служба не отвечает: {}", decoded.error());
      } else {
        st = std::move(*decoded);
      }
      if (failed) {
        if (++failures < kWatchFailures) continue;
        finish(std::move(failed));
        return;
      }
      failures = 0;
      if (running(st.snapshot.State)) continue;
      finish(Failure(killSwitch_, st));
      return;
    }
  }

  const std::shared_ptr<Backend> b_;
  const bool killSwitch_;
  std::once_flag once_;
  Signal done_;
  std::mutex mu_;
  std::optional<Error> err_;  // guarded by mu_
  bool detached_ = false;     // guarded by mu_
  Context watchCtx_;          // ended by finish: wakes the watch's pause and cuts its poll short
  CancelFunc stopWatch_;
  Task watch_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Backend

std::shared_ptr<Backend> Backend::Make(std::shared_ptr<servicepipe::Sender> client, Clock& clock) {
  return std::make_shared<Backend>(Key{}, std::move(client), clock);
}

Backend::Backend(Key, std::shared_ptr<servicepipe::Sender> client, Clock& clock)
    : Client(std::move(client)), clock_(clock) {}

Logger Backend::log() const { return Log ? *Log : DefaultLogger(); }

Result<std::shared_ptr<tunnel::Device>> Backend::Open(const Context&, const tunnel::Config& cfg) {
  return std::make_shared<ServiceDevice>(shared_from_this(), cfg.Addresses);
}

bool Backend::Supports(const std::string& protocol) {
  if (Protocols) return Protocols(protocol);
  return protocol == "amneziawg" || protocol == "vless-reality";
}

Result<engine::SessionPtr> Backend::Dial(const Context& ctx, const manifest::RouteEndpoint& ep,
                                         engine::DevicePtr dev) {
  auto up = DialList(ctx, {ep}, {engine::endpointKey(ep)}, std::move(dev), false);
  if (!up) return Fail(up.error());
  return up->session;
}

Result<Backend::Up> Backend::DialList(const Context& ctx, const std::vector<manifest::RouteEndpoint>&,
                                      const std::vector<std::string>& ids, engine::DevicePtr dev, bool killSwitch) {
  // 1, 2.
  auto* device = dynamic_cast<ServiceDevice*>(dev.get());
  if (!device) return Fail(Errorf("winsvc: устройство создано не этим путём ({})", typeName(dev.get())));
  const engine::EnvelopePtr env = Envelope ? Envelope() : nullptr;
  if (!env) return Fail(Error::New("winsvc: нет маршрута для службы"));

  // 3. The request; the device key is zeroed wherever it went once this returns.
  servicepipe::ConnectRequest req;
  req.envelope = manifest::Marshal(*env);
  req.ids = ids;
  req.killSwitch = killSwitch;
  if (KeysetBlob) req.keyset = KeysetBlob();
  if (PrivateKey) {
    auto key = PrivateKey();
    if (!key) return Fail(Wrapf(key.error(), "winsvc: ключ устройства недоступен: {}", key.error()));
    Cleanse wipeKey(*key);
    req.privateKey = *key;
  }
  if (DeviceID) req.deviceId = DeviceID();
  if (Account) req.account = Account();
  if (AllowLan) req.allowLan = AllowLan();
  if (HoldCap) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(HoldCap()).count();
    req.killSwitchHoldCapSec = static_cast<int>(std::max<std::int64_t>(secs, 0));
  }
  if (Doors) {
    for (const Prefix& p : Doors()) req.doors.push_back(p.String());
  }
  if (DoorPorts) req.doorPorts = DoorPorts();

  // 4, 5.
  auto body = servicepipe::EncodeConnectRequest(req);
  req.Wipe();
  if (!body) return Fail(body.error());
  Cleanse wipeBody(*body);
  std::string command = "connect:" + *body;
  Cleanse wipeCommand(command);
  auto reply = send(ctx, command);
  if (!reply) return Fail(reply.error());
  auto r = servicepipe::DecodeReply(*reply);
  if (!r) return Fail(r.error());
  if (!r->accepted) return Fail(Errorf("служба не приняла маршрут: {}", r->error));

  // 6.
  auto st = wait(ctx, r->seq, killSwitch);
  if (!st) return Fail(st.error());

  // 7, 8.
  const int index = indexOf(ids, st->activeId);
  if (st->snapshot.InterfaceIndex != 0) device->setIdentity(st->snapshot.InterfaceIndex, st->snapshot.InterfaceName);

  // 9.
  auto sess = std::make_shared<ServiceSession>(shared_from_this(), killSwitch);
  sess->start();
  return Up{.session = std::move(sess), .index = index};
}

std::shared_ptr<WindowGuard> Backend::Guard() {
  std::call_once(guardOnce_, [this] { guard_ = std::make_unique<WindowGuard>(*this); });
  // The guard lives inside the backend; whoever holds it holds the backend.
  return std::shared_ptr<WindowGuard>(shared_from_this(), guard_.get());
}

bool Backend::LiveTunnel() {
  auto st = status(Background());
  if (!st || !st->live) return false;
  if (!Account || st->account.empty()) return true;
  return Account() == st->account;
}

bool Backend::AnyLiveTunnel() {
  auto st = status(Background());
  return st && st->live;
}

bool Backend::StopOrphan(const Context& ctx) {
  auto st = status(ctx);
  if (!st || !st->live) return false;
  if (auto s = stop(); !s) {
    log().Warn("туннель службы не снят", {Attr::Err(s.error())});
    return false;
  }
  return true;
}

Result<std::string> Backend::send(const Context& ctx, std::string_view command) {
  auto [sctx, cancel] = WithTimeout(ctx, kSendLimit);
  auto reply = Client->Send(sctx, command);
  cancel();
  if (!reply) return Fail(Wrapf(reply.error(), "служба не отвечает: {}", reply.error()));
  return reply;
}

Result<ServiceStatus> Backend::status(const Context& ctx) {
  auto reply = send(ctx, "status");
  if (!reply) return Fail(reply.error());
  return servicepipe::DecodeServiceStatus(*reply);
}

Status Backend::stop() {
  auto reply = send(Background(), "stop");
  if (!reply) return Fail(reply.error());
  auto r = servicepipe::DecodeReply(*reply);
  if (!r) return Fail(r.error());
  if (!r->accepted) return Fail(Errorf("служба не остановила туннель: {}", r->error));
  return Ok();
}

Result<ServiceStatus> Backend::wait(const Context& ctx, std::uint64_t seq, bool killSwitch) {
  for (;;) {
    // Only the awaited connect counts: a status of an earlier one, or of this one before
    // the service took it up, says nothing about it.
    if (auto st = status(ctx); st && st->seq == seq && st->snapshot.State != engine::StateIdle) {
      const engine::State& s = st->snapshot.State;
      if (s == engine::StateConnected) return st;
      if (s == engine::StateError || s == engine::StateBlocked) return Fail(Failure(killSwitch, *st));
    }
    if (ctx.IsDone() || !clock_.Sleep(ctx, kWaitPoll)) break;
  }
  // Out of time. Under the kill switch a service that holds the internet closed is
  // reported as such, so that the engine shows the blocked network, not a time-out.
  if (killSwitch) {
    if (auto st = status(Background()); st && st->live && st->snapshot.InternetClosed) {
      return Fail(engine::ErrAllSilent);
    }
  }
  return Fail(*ctx.Err());
}

Error Failure(bool killSwitch, const ServiceStatus& st) {
  const engine::Snapshot& s = st.snapshot;
  if (s.Reason == engine::ReasonProtectionLost) return engine::ErrProtectionLost;
  if (killSwitch) {
    if (s.InternetClosed) return engine::ErrAllSilent;
    const bool methodsFailed = s.State == engine::StateError &&
                               (s.Reason == engine::ReasonHandshakeFailed ||
                                s.Reason == engine::ReasonAttemptsExhausted || s.Reason == engine::ReasonProtectionLost);
    if (methodsFailed || (s.Reason == engine::ReasonAPIError && !s.Fail.empty())) return engine::ErrAllSilentRetry;
  }
  return Error::New(s.Message.empty() ? "способы маршрута не отвечают" : s.Message);
}

// ---------------------------------------------------------------------------------------
// WindowGuard

Status WindowGuard::Engage(int, const std::vector<tunnel::Permit>&) {
  std::lock_guard lk(mu_);
  engaged_ = true;
  return Ok();
}

Status WindowGuard::Release() {
  {
    std::lock_guard lk(mu_);
    if (!engaged_) return Ok();
    engaged_ = false;
  }
  return b_.stop();
}

bool WindowGuard::TunnelUp() {
  {
    std::lock_guard lk(mu_);
    if (!engaged_) return false;
  }
  auto st = b_.status(Background());
  return st && st->snapshot.State == engine::StateConnected;
}

}  // namespace ruvo::svcbackend
