#include "proto/awg.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>

#include "awg/crypto.h"
#include "core/base64.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "tunnel/tunnel.h"
#include "tunnel_linux/packet.h"

namespace ruvo::proto {
namespace {

// The IPv4 address an IPv4-mapped IPv6 address carries.
std::optional<Addr> Unmap4(const Addr& a) {
  if (a.Is4()) return a;
  if (!a.Is6()) return std::nullopt;
  const auto& b = a.As16();
  for (int i = 0; i < 10; ++i)
    if (b[i]) return std::nullopt;
  if (b[10] != 0xff || b[11] != 0xff) return std::nullopt;
  return Addr::V4({b[12], b[13], b[14], b[15]});
}

Result<std::array<std::uint8_t, 32>> Key32(const std::string& b64, const Error& bad) {
  auto raw = Base64Decode(TrimSpace(b64), Padding::Optional);
  if (!raw || raw->size() != 32) return Fail(bad);
  std::array<std::uint8_t, 32> k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

constexpr std::string_view kLostPathPhrases[] = {"can't assign requested address", "no route to host",
                                                 "network is unreachable", "network is down"};

}  // namespace

Result<Addr> ResolveHost4(const Context& ctx, const std::string& hostIn, TaskGroup& tasks) {
  const std::string host = TrimSpace(hostIn);
  if (auto a = ParseAddr(host)) {
    if (auto v4 = Unmap4(*a)) return *v4;
    return Fail(ErrIPv6Only);
  }
  struct Lookup {
    std::mutex mu;
    std::optional<Result<Addr>> result;
    Signal done;
  };
  auto l = std::make_shared<Lookup>();
  const bool started = tasks.Go([l, host] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    Result<Addr> out = Fail(Error::New(rc == 0 ? "нет адресов IPv4" : gai_strerror(rc)));
    for (addrinfo* p = res; rc == 0 && p; p = p->ai_next) {
      if (p->ai_family != AF_INET) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out = Addr::V4(b);
      break;
    }
    if (res) ::freeaddrinfo(res);
    {
      std::lock_guard lk(l->mu);
      l->result = std::move(out);
    }
    l->done.Close();
  });
  if (!started) return Fail(Wrapf(ErrCanceled, "узел не разрешается: {}", ErrCanceled));
  auto [lctx, cancel] = WithTimeout(ctx, kResolveLimit);
  WaitAny({l->done, lctx.Done()});
  cancel();
  if (!l->done.IsClosed()) {
    const Error e = lctx.Err().value_or(ErrDeadlineExceeded);
    return Fail(Wrapf(e, "узел не разрешается: {}", e));
  }
  std::lock_guard lk(l->mu);
  if (!*l->result) return Fail(Wrapf(l->result->error(), "узел не разрешается: {}", l->result->error()));
  return **l->result;
}

Result<std::string> BuildIPC(std::span<const std::uint8_t> privateKey, const manifest::AwgCredentials& c,
                             const Addr& host) {
  auto pub = Key32(c.serverPublicKey, ErrBadPublicKey);
  if (!pub) return Fail(pub.error());
  std::optional<std::array<std::uint8_t, 32>> psk;
  if (!c.presharedKey.empty()) {
    auto k = Key32(c.presharedKey, ErrBadPresharedKey);
    if (!k) return Fail(k.error());
    psk = *k;
  }
  if (c.port < 1 || c.port > 65535) return Fail(ErrBadPort);
  const manifest::AwgObfuscation& o = c.obfuscation;
  std::string s;
  auto line = [&](std::string_view k, const auto& v) { fmt::format_to(std::back_inserter(s), "{}={}\n", k, v); };
  line("private_key", awg::HexEncode(privateKey));
  line("replace_peers", "true");
  line("jc", o.jc);
  line("jmin", o.jmin);
  line("jmax", o.jmax);
  line("s1", o.s1);
  line("s2", o.s2);
  line("h1", o.h1);
  line("h2", o.h2);
  line("h3", o.h3);
  line("h4", o.h4);
  const std::pair<const char*, const std::string*> is[] = {{"i1", &o.i1}, {"i2", &o.i2}, {"i3", &o.i3},
                                                           {"i4", &o.i4}, {"i5", &o.i5}};
  for (const auto& [k, v] : is)
    if (!v->empty()) line(k, *v);
  line("public_key", awg::HexEncode(*pub));
  if (psk) line("preshared_key", awg::HexEncode(*psk));
  line("endpoint", fmt::format("{}:{}", host.String(), c.port));
  line("persistent_keepalive_interval", c.persistentKeepalive >= 1 ? c.persistentKeepalive : 25);
  line("replace_allowed_ips", "true");
  line("allowed_ip", "0.0.0.0/0");
  if (psk) awg::Wipe(psk->data(), psk->size());
  return s;
}

bool BrokenPath::Offer(std::string_view line) {
  const std::string lower = ToLowerASCII(line);
  for (std::string_view phrase : kLostPathPhrases) {
    if (lower.find(phrase) == std::string::npos) continue;
    std::lock_guard lk(mu_);
    if (!err_) err_ = Errorf("путь к узлу потерян: {}", phrase);
    return true;
  }
  return false;
}

std::optional<Error> BrokenPath::Get() const {
  std::lock_guard lk(mu_);
  return err_;
}

void BrokenPath::Clear() {
  std::lock_guard lk(mu_);
  err_.reset();
}

// ---------------------------------------------------------------------------------------

AwgSession::AwgSession(std::unique_ptr<awg::linuxdev::LinuxDevice> dev, std::shared_ptr<BrokenPath> broken,
                       Signal handshake, Time since)
    : dev_(std::move(dev)), broken_(std::move(broken)), handshake_(std::move(handshake)), since_(since) {}

AwgSession::~AwgSession() {
  if (watchId_) dev_->Closed().Unsubscribe(watchId_);
  tasks_.Close();
  dev_->Close();
}

void AwgSession::watch() {
  watchId_ = dev_->Closed().Subscribe([this] {
    bool closed;
    {
      std::lock_guard lk(mu_);
      closed = closed_;
    }
    finish(closed ? std::nullopt : std::optional<Error>(ErrSessionStopped));
  });
}

void AwgSession::finish(std::optional<Error> err) {
  {
    std::lock_guard lk(mu_);
    if (err && !err_) err_ = err;
    if (finished_) return;
    finished_ = true;
  }
  done_.Close();
}

std::optional<Error> AwgSession::Err() {
  std::lock_guard lk(mu_);
  return err_;
}

Result<std::string> AwgSession::read(const Context& ctx) {
  struct Read {
    std::mutex mu;
    std::optional<Result<std::string>> text;
    Signal done;
  };
  auto r = std::make_shared<Read>();
  awg::linuxdev::LinuxDevice* dev = dev_.get();
  if (!tasks_.Go([r, dev] {
        auto t = dev->IpcGet();
        {
          std::lock_guard lk(r->mu);
          r->text = std::move(t);
        }
        r->done.Close();
      }))
    return Fail(tunnel::ErrClosed);
  WaitAny({r->done, ctx.Done()});
  if (!r->done.IsClosed()) return Fail(ctx.Err().value_or(ErrCanceled));
  std::lock_guard lk(r->mu);
  return std::move(*r->text);
}

std::optional<Error> AwgSession::awaitHandshake(const Context& ctx, Clock& ticks) {
  bool reported = false;  // the device's report came: from then on only the tick wakes
  for (;;) {
    if (auto text = read(ctx)) {
      constexpr std::string_view kKey = "last_handshake_time_sec=";
      if (const size_t at = text->find(kKey); at != std::string::npos) {
        const size_t v = at + kKey.size();
        if (std::string_view(*text).substr(v, text->find('\n', v) - v) != "0") return std::nullopt;
      }
    }
    Signal tick;
    const Timer timer = ticks.AfterFunc(kHandshakePoll, [tick] { tick.Close(); });
    std::vector<Signal> wake = {ctx.Done(), tick};
    if (!reported) wake.push_back(handshake_);
    const int which = WaitAny(wake);
    timer.Stop();
    if (which == 0) return ctx.Err().value_or(ErrCanceled);
    reported |= which == 2;
  }
}

Result<tunnel::Stats> AwgSession::Stats() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(tunnel::ErrClosed);
  }
  auto text = read(Background());
  if (!text) return Fail(text.error());
  tunnel::Stats st;
  st.Since = since_;
  size_t p = 0;
  while (p < text->size()) {
    size_t e = text->find('\n', p);
    if (e == std::string::npos) e = text->size();
    const std::string_view line(text->data() + p, e - p);
    p = e + 1;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
    std::int64_t n = 0;
    if (std::from_chars(v.data(), v.data() + v.size(), n).ec != std::errc()) continue;
    if (k == "tx_bytes") st.BytesUp += n;
    if (k == "rx_bytes") st.BytesDown += n;
    if (k == "last_handshake_time_sec" && n > 0) st.LastHandshake = Time(std::chrono::seconds(n));
  }
  if (lastDown_.exchange(st.BytesDown) < st.BytesDown) broken_->Clear();
  return st;
}

Status AwgSession::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
  }
  Signal closedDev;
  awg::linuxdev::LinuxDevice* dev = dev_.get();
  if (tasks_.Go([dev, closedDev] {
        dev->Close();
        closedDev.Close();
      }))
    closedDev.WaitFor(kCloseWait);
  finish(std::nullopt);
  return Ok();
}

// ---------------------------------------------------------------------------------------

AwgDialer::AwgDialer() = default;
AwgDialer::~AwgDialer() { tasks_.Close(); }

Result<engine::SessionPtr> AwgDialer::Dial(const Context& ctx, const manifest::RouteEndpoint& ep,
                                           engine::DevicePtr dev) {
  auto s = dial(ctx, ep, dev);
  if (!s) return Fail(s.error());
  return engine::SessionPtr(*s);
}

Result<std::shared_ptr<AwgSession>> AwgDialer::dial(const Context& ctx, const manifest::RouteEndpoint& ep,
                                                    const engine::DevicePtr& dev) {
  auto* wg = dev ? tunnel::Query<tunnel::linuxdev::WireGuardBacked>(*dev) : nullptr;
  if (!wg) return Fail(ErrNoWireGuard);
  auto creds = ep.Awg();
  if (!creds) return Fail(Wrapf(creds.error(), "credentials AmneziaWG: {}", creds.error()));
  if (!PrivateKey) return Fail(ErrBadPrivateKey);
  auto key = PrivateKey();
  if (!key) return Fail(key.error());
  if (key->size() != 32) {
    awg::Wipe(key->data(), key->size());
    return Fail(ErrBadPrivateKey);
  }
  struct WipeKey {
    std::string& k;
    ~WipeKey() { awg::Wipe(k.data(), k.size()); }
  } wipeKey{*key};
  if (auto err = ctx.Err()) return Fail(*err);

  // The cheap checks of the configuration before the lookup.
  const Addr placeholder = Addr::V4(0, 0, 0, 0);
  const std::span<const std::uint8_t> priv(reinterpret_cast<const std::uint8_t*>(key->data()), 32);
  if (auto probe = BuildIPC(priv, *creds, placeholder); !probe) return Fail(probe.error());
  auto host = ResolveHost4(ctx, creds->host, tasks_);
  if (!host) return Fail(host.error());
  auto ipc = BuildIPC(priv, *creds, *host);
  if (!ipc) return Fail(ipc.error());
  struct WipeText {
    std::string& t;
    ~WipeText() { awg::Wipe(t.data(), t.size()); }
  } wipeText{*ipc};

  if (Log) Log->Info("рукопожатие: собираем канал", {{"jc", creds->obfuscation.jc > 0}, {"i1", !creds->obfuscation.i1.empty()}});

  auto broken = std::make_shared<BrokenPath>();
  Signal handshake;
  awg::linuxdev::LinuxDeviceOptions opts = DeviceOptions;
  opts.onHandshake = [handshake] { handshake.Close(); };
  std::optional<Logger> log = Log;
  opts.log = [log, broken](awg::LogLevel l, std::string_view line) {
    if (l == awg::LogLevel::Error) {
      broken->Offer(line);
      if (log) log->Error(TrimSpace(line));
    } else if (log) {
      log->Debug(TrimSpace(line));
    }
  };
  auto device = awg::linuxdev::LinuxDevice::Create(*wg->TunDevice(), std::move(opts));
  if (auto st = device->IpcSet(*ipc); !st) {
    device->Close();
    return Fail(Wrapf(st.error(), "настройка AmneziaWG: {}", st.error()));
  }
  if (auto st = device->Up(); !st) {
    device->Close();
    return Fail(Wrapf(st.error(), "подъём AmneziaWG: {}", st.error()));
  }
  if (auto* up = tunnel::Query<tunnel::linuxdev::UplinkReporter>(*dev)) {
    if (const std::uint32_t idx = up->Uplink4(); idx != 0) {
      if (auto st = device->BindSocketToInterface4(idx); !st) {
        if (Log) Log->Warn(fmt::format("привязка сокета к интерфейсу {}: {}", idx, st.error().Message()));
      } else if (Log) {
        Log->Info(fmt::format("сокет узла привязан к физическому интерфейсу {}", idx));
      }
    }
  }

  auto session =
      std::shared_ptr<AwgSession>(new AwgSession(std::move(device), broken, handshake, SystemClockRef().Now()));
  Duration wait = HandshakeTimeout > Duration::zero() ? HandshakeTimeout : kDefaultHandshakeTimeout;
  if (auto dl = ctx.Deadline()) {
    const auto left = *dl - SystemClockRef().Now();
    if (left > Duration::zero() && left < wait) wait = std::chrono::duration_cast<Duration>(left);
  }
  if (Log) Log->Info("рукопожатие: ждём ответ узла");

  auto [wctx, cancel] = WithTimeout(ctx, wait);
  std::optional<Error> failure = session->awaitHandshake(wctx, TickClock ? *TickClock : SystemClockRef());
  if (failure) failure = ctx.Err() ? *ctx.Err() : Errorf("узел не ответил за {}", FormatDuration(wait));
  cancel();
  if (failure) {
    if (Log) Log->Warn("рукопожатие: узел не ответил, закрываем канал", {Attr::Err(*failure)});
    session->Close();
    return Fail(*failure);
  }
  session->watch();
  return session;
}

}  // namespace ruvo::proto
