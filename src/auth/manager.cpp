#include "auth/manager.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <chrono>
#include <utility>

#include "apiclient/idempotency.h"
#include "core/base64.h"
#include "core/build_info.h"
#include "core/json_fields.h"
#include "core/timefmt.h"

namespace ruvo::auth {

const Error ErrNoClient = Error::New("auth: клиент API не подключён");
const Error ErrNoAccessToken = Error::New("обмен токена: сервер не прислал токен доступа");

namespace {

constexpr Duration kRefreshMargin = std::chrono::seconds(90);
constexpr Duration kReloadEvery = std::chrono::seconds(10);
constexpr Duration kLogoutBudget = std::chrono::seconds(2);
constexpr Duration kTelegramDefaultTTL = std::chrono::minutes(5);
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The short code of a store error used in installation-id reasons.
std::string storeErrCode(const Error& err) {
  if (Is(err, secure::ErrSecretNotFound)) return "not_found";
  if (Is(err, secure::ErrKeychainDenied)) return "denied";
  if (Is(err, secure::ErrSecretCorrupt)) return "corrupt";
  return "io";
}

int wholeSeconds(Duration d) {
  if (d <= Duration::zero()) return 0;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

int roundedSeconds(Duration d) {
  if (d <= Duration::zero()) return 0;
  return static_cast<int>((d + std::chrono::milliseconds(500)) / std::chrono::seconds(1));
}

std::string trimLower(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string out(s.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool allOf(std::string_view s, bool allowHyphen) {
  for (char c : s) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (allowHyphen && c == '-');
    if (!ok) return false;
  }
  return true;
}

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// A fresh X25519 private key, raw.
Result<std::string> generateX25519() {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return Fail(Error::New("X25519: контекст не создан"));
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0) return Fail(Error::New("X25519: ключ не создан"));
  std::unique_ptr<EVP_PKEY, PKeyFree> key(raw);
  std::string priv(32, '\0');
  size_t n = priv.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(priv.data()), &n) <= 0 || n != 32) {
    OPENSSL_cleanse(priv.data(), priv.size());
    return Fail(Error::New("X25519: ключ не извлекается"));
  }
  return priv;
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------

namespace {

// The session's expiry in UTC, the zero instant as kZeroTime (and read back as zero).
struct ExpiryTime {
  static void Put(Json& j, const char* key, Time t) {
    j[key] = t == Time{} ? std::string(kZeroTime) : FormatRFC3339UTC(t);
  }
  static bool Get(const Json& j, const char* key, Time& out, Status&) {
    std::string text;
    if (!GetString(j, key, text) || text == kZeroTime) return false;
    auto t = ParseRFC3339(text);
    if (!t) return false;
    out = *t;
    return true;
  }
};

}  // namespace

constexpr auto JsonFields(For<Challenge>) {
  return std::tuple{Key("emailMasked", &Challenge::EmailMasked), Key("expiresIn", &Challenge::ExpiresIn),
                    Key("resendAfter", &Challenge::ResendAfter), Key("sameAsBefore", &Challenge::SameAsBefore)};
}

constexpr auto JsonFields(For<TelegramStart>) {
  return std::tuple{Key("url", &TelegramStart::URL), Key("botUsername", &TelegramStart::BotUsername),
                    Key("matchCode", &TelegramStart::MatchCode), Key("expiresInSec", &TelegramStart::ExpiresInSec),
                    Key("pollIntervalMs", &TelegramStart::PollIntervalMs)};
}

constexpr auto JsonFields(For<SessionState>) {
  return std::tuple{Key("accessToken", &SessionState::AccessToken),
                    Key("refreshToken", &SessionState::RefreshToken),
                    Key<ExpiryTime>("accessExpiry", &SessionState::AccessExpiry),
                    Key("userId", &SessionState::UserID),
                    Key("email", &SessionState::Email),
                    Key("emailMasked", &SessionState::EmailMasked),
                    Key("deviceId", &SessionState::DeviceID),
                    Key("installationSecret", &SessionState::InstallationSecret, kOmitEmpty),
                    Key("refreshOp", &SessionState::RefreshOp, kOmitEmpty)};
}

Json ToJson(const Challenge& c) { return WriteFields(c); }
Json ToJson(const TelegramStart& t) { return WriteFields(t); }
Json ToJson(const SessionState& s) { return WriteFields(s); }

// A stored session is read whole: members it lacks are empty, never left from before.
Status FromJson(const Json& j, SessionState& out) {
  if (!j.is_object()) return Fail(Error::New("сессия: ожидался объект JSON"));
  SessionState s;
  if (auto st = ReadFields(j, s); !st) return st;
  out = std::move(s);
  return Ok();
}

// ---- Helpers ---------------------------------------------------------------------------

std::string MaskEmail(std::string_view address) {
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0) return "[redacted]";
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at);  // with the at sign
  std::string masked;
  if (local.size() == 1) {
    masked = "*";
  } else if (local.size() == 2) {
    masked = std::string(1, local[0]) + "*";
  } else {
    masked = std::string(1, local[0]) + std::string(local.size() - 2, '*') + std::string(1, local.back());
  }
  return masked + std::string(domain);
}

bool plausibleEmail(std::string_view a) {
  if (a.size() >= 255) return false;
  const size_t at = a.find('@');
  if (at == std::string_view::npos || a.find('@', at + 1) != std::string_view::npos) return false;
  if (at == 0 || at + 1 == a.size()) return false;
  const std::string_view domain = a.substr(at + 1);
  return domain.find('.') != std::string_view::npos && domain.front() != '.' && domain.back() != '.';
}

std::string newOperationID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return "op-" + std::to_string(ns);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

bool ValidInstallationID(std::string_view id) {
  if (id.size() < 10 || id.size() > 128 || !id.starts_with("inst_")) return false;
  return id.find_first_of(" \t\r\n") == std::string_view::npos;
}

bool validTelegramLink(std::string_view url) {
  constexpr std::string_view kPrefix = "https://t.me/";
  if (!url.starts_with(kPrefix)) return false;
  url.remove_prefix(kPrefix.size());
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return false;
  const std::string_view bot = url.substr(0, q);
  if (bot.size() < 3 || bot.size() > 64 || !allOf(bot, false)) return false;
  std::string_view query = url.substr(q + 1);
  constexpr std::string_view kStart = "start=login_";
  if (!query.starts_with(kStart)) return false;
  query.remove_prefix(kStart.size());
  return !query.empty() && query.size() <= 64 && allOf(query, true);
}

Result<std::string> X25519PublicKey(std::string_view privateKey) {
  if (privateKey.size() != 32) return Fail(Error::New("X25519: закрытый ключ не 32 байта"));
  std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(privateKey.data()), privateKey.size()));
  if (!key) return Fail(Error::New("X25519: закрытый ключ не принят"));
  std::string pub(32, '\0');
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &n) <= 0 || n != 32) {
    return Fail(Error::New("X25519: открытый ключ не получен"));
  }
  return pub;
}

// ---- Manager ---------------------------------------------------------------------------

Manager::Manager(std::shared_ptr<secure::Store> store, Logger log, Clock& clock)
    : store_(std::move(store)), log_(std::move(log)), clock_(clock) {
  loadSession(true);
}

Manager::~Manager() {
  std::lock_guard lk(keyMu_);
  if (!privCache_.empty()) OPENSSL_cleanse(privCache_.data(), privCache_.size());
}

void Manager::Attach(apiclient::Client* client) {
  std::unique_lock lk(mu_);
  api_ = client;
}

void Manager::SetMachineCopy(std::shared_ptr<MachineCopy> copy,
                             std::function<void(const std::string&, const std::string&)> onEvent) {
  std::lock_guard lk(instMu_);
  machine_ = std::move(copy);
  onInstEvent_ = std::move(onEvent);
  machineSeen_ = false;
}

void Manager::SetOnLost(std::function<void()> onLost) {
  std::unique_lock lk(mu_);
  onLost_ = std::move(onLost);
}

apiclient::Client* Manager::client() const {
  std::shared_lock lk(mu_);
  return api_;
}

void Manager::loadSession(bool retry) {
  std::uint64_t gen;
  {
    std::shared_lock lk(mu_);
    gen = writeGen_;
  }
  auto raw = store_->Get(kSessionKey);
  if (retry) {
    for (Duration pause : {Duration(std::chrono::milliseconds(300)), Duration(std::chrono::seconds(1))}) {
      if (raw || Is(raw.error(), secure::ErrSecretNotFound)) break;
      log_.Warn("хранилище сессии не прочиталось — повтор", {Attr::Err(raw.error())});
      (void)clock_.Sleep(Background(), pause);
      raw = store_->Get(kSessionKey);
    }
  }
  if (!raw) {
    const bool notFound = Is(raw.error(), secure::ErrSecretNotFound);
    {
      std::unique_lock lk(mu_);
      if (gen == writeGen_ && !notFound) loadFailed_ = true;
    }
    if (!notFound) {
      log_.Warn("хранилище сессии недоступно — вход не сбрасываем, прочитаем позже", {Attr::Err(raw.error())});
    }
    return;
  }
  SessionState loaded;
  auto j = ParseJson(*raw);
  if (!j || !FromJson(*j, loaded)) {
    log_.Warn("сессия не читается, требуется повторный вход");
    std::unique_lock lk(mu_);
    if (gen == writeGen_) loadFailed_ = false;
    return;
  }
  bool revived = false;
  {
    std::unique_lock lk(mu_);
    if (gen == writeGen_ && !st_.HasTokens()) {
      st_ = std::move(loaded);
      revived = loadFailed_;
    }
    if (gen == writeGen_) loadFailed_ = false;
  }
  if (revived) log_.Info("хранилище ожило — прежняя сессия возвращена");
}

Status Manager::persistLocked() {
  loadFailed_ = false;
  ++writeGen_;
  return store_->Set(kSessionKey, DumpJson(ToJson(st_)));
}

bool Manager::LoggedIn() {
  {
    std::unique_lock lk(mu_);
    if (st_.HasTokens()) return true;
    const Time now = clock_.Now();
    if (!loadFailed_ || (lastReload_ != Time{} && now - lastReload_ < kReloadEvery)) return false;
    lastReload_ = now;
  }
  loadSession(false);
  std::shared_lock lk(mu_);
  return st_.HasTokens();
}

// ---- Tokens ----------------------------------------------------------------------------

Result<std::string> Manager::AccessToken(const Context& ctx) {
  {
    std::shared_lock lk(mu_);
    if (!st_.AccessToken.empty() &&
        (st_.AccessExpiry == Time{} || st_.AccessExpiry - clock_.Now() > kRefreshMargin)) {
      return st_.AccessToken;
    }
    if (st_.RefreshToken.empty()) {
      if (!st_.AccessToken.empty()) return st_.AccessToken;
      return Fail(ErrNoSession);
    }
  }
  if (auto r = refresh(ctx, std::nullopt); !r) return Fail(r.error());
  std::shared_lock lk(mu_);
  if (st_.AccessToken.empty()) return Fail(ErrNoSession);
  return st_.AccessToken;
}

Status Manager::Refresh(const Context& ctx) { return refresh(ctx, std::nullopt); }

Status Manager::RefreshRejected(const Context& ctx, const std::string& rejectedToken) {
  return refresh(ctx, rejectedToken);
}

void Manager::RejectSession(const std::string& reason) { lose(reason); }

std::vector<std::string> Manager::HeldSecrets() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const std::string* s : {&st_.AccessToken, &st_.RefreshToken, &st_.InstallationSecret})
    if (!s->empty()) out.push_back(*s);
  if (tg_ && !tg_->secret.empty()) out.push_back(tg_->secret);
  return out;
}

Status Manager::refresh(const Context& ctx, const std::optional<std::string>& rejected) {
  apiclient::Client* api = client();
  if (!api) return Fail(ErrNoClient);
  std::unique_lock single(refreshMu_);

  std::string refreshToken;
  apiclient::RefreshProof proof;
  {
    std::unique_lock lk(mu_);
    if (!rejected) {
      if (!st_.AccessToken.empty() && st_.AccessExpiry != Time{} &&
          st_.AccessExpiry - clock_.Now() > kRefreshMargin) {
        return Ok();  // renewed by another caller meanwhile
      }
    } else if (st_.AccessToken != *rejected) {
      return Ok();  // the rejected token has already been replaced
    }
    if (st_.RefreshToken.empty()) return Fail(ErrNoSession);
    refreshToken = st_.RefreshToken;
    if (!st_.InstallationSecret.empty()) {
      proof.InstallationSecret = st_.InstallationSecret;
      if (!st_.RefreshOp.empty()) {
        proof.OperationID = st_.RefreshOp;
        log_.Info("обновление токена: повтор прежней операции");
      } else {
        // Saved before the request goes out, so a refresh cut off after the server
        // rotated the tokens is repeated as the same operation even after a restart.
        proof.OperationID = newOperationID();
        st_.RefreshOp = proof.OperationID;
        if (auto p = persistLocked(); !p) {
          st_.RefreshOp.clear();
          return Fail(Wrap(p.error(), "сохранение операции обмена"));
        }
        log_.Info("обновление токена: новая операция");
      }
    }
  }

  auto pair = api->AuthRefresh(ctx, refreshToken, proof.InstallationSecret.empty() ? nullptr : &proof);
  if (!pair) {
    const Error err = pair.error();
    if (!proof.OperationID.empty() && !apiclient::RefreshOperationMayBePending(err)) {
      std::unique_lock lk(mu_);
      if (st_.RefreshOp == proof.OperationID) {
        st_.RefreshOp.clear();
        (void)persistLocked();
      }
    }
    if (!apiclient::IsAuthFailure(err)) return Fail(err);  // the session is kept
    // The loss callback may call back into the manager: release the refresh slot first.
    single.unlock();
    lose(apiclient::IsAPICode(err, "TOKEN_REUSE_DETECTED") ? "сессия отозвана сервером как скомпрометированная"
                                                            : "обмен токена отвергнут сервером");
    return Fail(ErrNoSession);
  }

  // A success without an access token is no refresh: storing it would leave a session
  // with nothing to send. The stored session, its pending operation included, stays.
  if (pair->AccessToken.empty()) return Fail(ErrNoAccessToken);

  std::unique_lock lk(mu_);
  if (st_.RefreshToken != refreshToken) {
    // Signed out (or signed in anew) while the request was out: the answer belongs to a
    // session that no longer exists here and must not bring it back.
    return st_.AccessToken.empty() ? Status(Fail(ErrNoSession)) : Ok();
  }
  st_.AccessToken = pair->AccessToken;
  if (!pair->RefreshToken.empty()) st_.RefreshToken = pair->RefreshToken;
  st_.AccessExpiry = pair->ExpiresIn > 0 ? clock_.Now() + std::chrono::seconds(pair->ExpiresIn) : Time{};
  st_.RefreshOp.clear();
  if (auto p = persistLocked(); !p) return Fail(Wrap(p.error(), "сохранение сессии"));
  log_.Info("сессия обновлена");
  return Ok();
}

void Manager::lose(const std::string& reason) {
  std::function<void()> onLost;
  {
    std::shared_lock lk(mu_);
    if (!st_.HasTokens()) return;
    onLost = onLost_;
  }
  log_.Warn("сессия потеряна, нужен вход", {Attr("причина", reason)});
  (void)Clear();
  if (onLost) onLost();
}

Status Manager::Clear() {
  Status st;
  {
    std::unique_lock lk(mu_);
    SessionState fresh;
    fresh.DeviceID = st_.DeviceID;
    st_ = std::move(fresh);
    challenge_.reset();
    tg_.reset();
    st = persistLocked();
  }
  log_.Info("локальная сессия очищена");
  return st;
}

Status Manager::Logout(const Context& ctx) {
  if (apiclient::Client* api = client(); api && LoggedIn()) {
    auto left = ctx.Remaining(clock_);
    if (left && *left < kLogoutBudget) {
      (void)api->AuthLogout(ctx);
    } else {
      auto [budget, cancel] = WithTimeout(Background(), kLogoutBudget, clock_);
      (void)api->AuthLogout(budget);
      cancel();
    }
  }
  (void)Clear();
  return Ok();
}

// ---- Queries ---------------------------------------------------------------------------

std::string Manager::sessionText(std::string SessionState::*member) const {
  std::shared_lock lk(mu_);
  return st_.*member;
}
std::string Manager::Email() const { return sessionText(&SessionState::Email); }
std::string Manager::EmailMasked() const { return sessionText(&SessionState::EmailMasked); }
std::string Manager::UserID() const { return sessionText(&SessionState::UserID); }
std::string Manager::DeviceID() const { return sessionText(&SessionState::DeviceID); }
Status Manager::SetDeviceID(const std::string& id) {
  std::unique_lock lk(mu_);
  st_.DeviceID = id;
  return persistLocked();
}

// ---- E-mail sign-in --------------------------------------------------------------------

Result<Challenge> Manager::StartEmail(const Context& ctx, std::string_view address) {
  const std::string email = trimLower(address);
  if (!plausibleEmail(email)) return Fail(Error::New("похоже, в адресе почты опечатка"));
  apiclient::Client* api = client();
  if (!api) return Fail(ErrNoClient);

  std::string previousID;
  {
    std::shared_lock lk(mu_);
    if (challenge_ && challenge_->email == email) {
      const Time now = clock_.Now();
      const Duration sinceAsked = now - challenge_->requestedAt;
      if (sinceAsked < challenge_->resendAfter) {
        Challenge c;
        c.EmailMasked = MaskEmail(email);
        c.ExpiresIn = challenge_->ttl > Duration::zero() ? wholeSeconds(challenge_->ttl - sinceAsked) : 0;
        c.ResendAfter = roundedSeconds(challenge_->resendAfter - sinceAsked);
        c.SameAsBefore = true;
        return c;
      }
    }
    if (challenge_) previousID = challenge_->id;
  }

  auto ec = api->AuthEmailStart(ctx, email);
  if (!ec) return Fail(ec.error());
  {
    std::unique_lock lk(mu_);
    challenge_ = PendingChallenge{ec->ChallengeID, email, clock_.Now(), std::chrono::seconds(ec->ExpiresIn),
                                  std::chrono::seconds(ec->ResendAfter)};
  }
  Challenge c;
  c.EmailMasked = MaskEmail(email);
  c.ExpiresIn = ec->ExpiresIn;
  c.ResendAfter = ec->ResendAfter;
  c.SameAsBefore = !previousID.empty() && previousID == ec->ChallengeID;
  log_.Info("код отправлен", {Attr("emailMasked", c.EmailMasked)});
  return c;
}

Result<apiclient::Session> Manager::VerifyEmail(const Context& ctx, std::string_view code) {
  PendingChallenge ch;
  {
    std::shared_lock lk(mu_);
    if (!challenge_) return Fail(Error::New("сначала запросите код"));
    ch = *challenge_;
  }
  if (ch.ttl > Duration::zero() && clock_.Now() - ch.requestedAt >= ch.ttl) {
    return Fail(Error::New("срок действия кода истёк, запросите новый"));
  }
  std::string digits;
  for (char c : code) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() != 6) return Fail(Error::New("код состоит из шести цифр"));
  apiclient::Client* api = client();
  if (!api) return Fail(ErrNoClient);
  auto inst = InstallationID();
  if (!inst) return Fail(inst.error());
  auto s = api->AuthEmailVerify(ctx, ch.id, ch.email, digits, std::string(build::kPlatform), *inst);
  if (!s) return Fail(s.error());
  // A reply without both tokens is no session, whatever its status said: signing in on it
  // would store an empty session and report a sign-in that did not happen.
  if (s->AccessToken.empty() || s->RefreshToken.empty()) return Fail(Error::New("сервер не прислал сессию"));
  return openSession(*s, ch.email, "почта");
}

Result<apiclient::Session> Manager::openSession(const apiclient::Session& s, const std::string& address,
                                                const std::string& method) {
  {
    std::unique_lock lk(mu_);
    st_.AccessToken = s.AccessToken;
    st_.RefreshToken = s.RefreshToken;
    st_.AccessExpiry = s.ExpiresIn > 0 ? clock_.Now() + std::chrono::seconds(s.ExpiresIn) : Time{};
    st_.UserID = s.User.ID;
    st_.Email = address;
    st_.InstallationSecret = s.InstallationSecret;
    st_.RefreshOp.clear();
    if (!s.User.EmailMasked.empty()) {
      st_.EmailMasked = s.User.EmailMasked;
    } else {
      st_.EmailMasked = address.empty() ? std::string() : MaskEmail(address);
    }
    challenge_.reset();
    tg_.reset();
    if (auto p = persistLocked(); !p) return Fail(Wrap(p.error(), "сохранение сессии"));
  }
  log_.Info("вход выполнен", {Attr("способ", method), Attr("newUser", s.IsNewUser),
                              Attr("секрет установки", !s.InstallationSecret.empty())});
  apiclient::Session out = s;
  out.InstallationSecret.clear();
  return out;
}

// ---- Telegram sign-in ------------------------------------------------------------------

Result<TelegramStart> Manager::StartTelegram(const Context& ctx) {
  apiclient::Client* api = client();
  if (!api) return Fail(ErrNoClient);
  auto inst = InstallationID();
  if (!inst) return Fail(inst.error());
  auto tl = api->AuthTelegramStart(ctx, std::string(build::kPlatform), *inst);
  if (!tl) return Fail(tl.error());
  if (!validTelegramLink(tl->URL) || tl->LoginID.empty() || tl->PollSecret.empty()) {
    return Fail(Error::New("сервер прислал неверную ссылку входа"));
  }
  const Time now = clock_.Now();
  Time expiry = now + kTelegramDefaultTTL;
  if (auto t = ParseRFC3339(tl->ExpiresAt); t && *t > now) expiry = *t;
  {
    std::unique_lock lk(mu_);
    tg_ = PendingTelegram{tl->LoginID, tl->PollSecret, expiry};
  }
  log_.Info("вход через Telegram начат");
  TelegramStart out;
  out.URL = tl->URL;
  out.BotUsername = tl->BotUsername;
  out.MatchCode = tl->MatchCode;
  out.ExpiresInSec = wholeSeconds(expiry - now);
  out.PollIntervalMs = tl->PollIntervalMs;
  return out;
}

void Manager::forgetTelegram(const std::string& loginID) {
  std::unique_lock lk(mu_);
  if (tg_ && tg_->id == loginID) tg_.reset();
}

Result<std::string> Manager::PollTelegram(const Context& ctx) {
  PendingTelegram tg;
  {
    std::shared_lock lk(mu_);
    if (!tg_) return Fail(Error::New("вход через Telegram не начат"));
    tg = *tg_;
  }
  if (clock_.Now() >= tg.expiresAt) {
    forgetTelegram(tg.id);
    return std::string("expired");
  }
  apiclient::Client* api = client();
  if (!api) return Fail(ErrNoClient);
  auto poll = api->AuthTelegramPoll(ctx, tg.id, tg.secret);
  if (!poll) {
    if (const auto* ae = apiclient::AsAPIError(poll.error()); ae && ae->Status == 404) {
      forgetTelegram(tg.id);
      return std::string("expired");
    }
    return Fail(poll.error());
  }
  if (poll->Status == "pending") return std::string("pending");
  if (poll->Status == "denied") {
    forgetTelegram(tg.id);
    return std::string("denied");
  }
  if (poll->Status == "approved") {
    forgetTelegram(tg.id);
    if (poll->AccessToken.empty() || poll->RefreshToken.empty()) {
      return Fail(Error::New("сервер не прислал сессию"));
    }
    auto s = openSession(static_cast<const apiclient::Session&>(*poll), "", "telegram");
    if (!s) return Fail(s.error());
    return std::string("approved");
  }
  forgetTelegram(tg.id);
  return std::string("expired");
}

// ---- Installation id -------------------------------------------------------------------

void Manager::ensureMachineCopyLocked(const std::string& id) {
  if (!machine_ || machineSeen_) return;
  auto got = machine_->Load();
  if (got) {
    if (ValidInstallationID(*got)) {
      machineSeen_ = true;
      return;
    }
  } else if (!Is(got.error(), secure::ErrSecretNotFound)) {
    if (!std::exchange(machineReadWarned_, true))
      log_.Warn("копия installationId на компьютере не читается", {Attr("code", storeErrCode(got.error()))});
    return;
  }
  if (auto s = machine_->Save(id); !s) {
    if (!std::exchange(machineWriteWarned_, true))
      log_.Warn("копия installationId на компьютер не записана", {Attr("code", storeErrCode(s.error()))});
    return;
  }
  machineSeen_ = true;
}

Result<std::string> Manager::InstallationID() {
  std::string event, reason;
  std::function<void(const std::string&, const std::string&)> notify;
  std::string result;
  {
    std::lock_guard lk(instMu_);
    auto got = store_->Get(kInstallationIDKey);
    if (got && ValidInstallationID(*got)) {
      ensureMachineCopyLocked(*got);
      return *got;
    }
    reason = got ? "profile=corrupt" : "profile=" + storeErrCode(got.error());
    bool worth = reason != "profile=not_found";

    if (machine_) {
      auto m = machine_->Load();
      if (m && ValidInstallationID(*m)) {
        if (auto s = store_->Set(kInstallationIDKey, *m); !s) {
          log_.Warn("installationId с компьютера не записан в профиль", {Attr("code", storeErrCode(s.error()))});
        }
        machineSeen_ = true;
        log_.Info("installationId взят с компьютера", {Attr("reason", reason)});
        result = *m;
        event = "installation_id_restored";
        notify = onInstEvent_;
      } else if (!m) {
        if (!Is(m.error(), secure::ErrSecretNotFound)) {
          reason += "; machine=" + storeErrCode(m.error());
          worth = true;
        }
      } else {
        reason += "; machine=corrupt";
        worth = true;
      }
    }

    if (result.empty()) {
      std::string id = apiclient::RandomID("inst_");
      if (auto s = store_->Set(kInstallationIDKey, id); !s) {
        return Fail(Wrap(s.error(), "сохранение installationId"));
      }
      ensureMachineCopyLocked(id);
      result = id;
      if (worth) {
        log_.Warn("installationId создан заново", {Attr("reason", reason)});
        event = "installation_id_new";
        notify = onInstEvent_;
      }
    }
  }
  // The event function belongs to another component: it runs outside instMu.
  if (notify && !event.empty()) notify(event, reason);
  return result;
}

// ---- Device key ------------------------------------------------------------------------

Result<std::string> Manager::newKeyLocked(std::string_view failText, std::string_view logText) {
  auto priv = generateX25519();
  if (!priv) return Fail(priv.error());
  if (auto s = store_->Set(kDevicePrivateKeyKey, *priv); !s) {
    OPENSSL_cleanse(priv->data(), priv->size());
    return Fail(Wrap(s.error(), failText));
  }
  if (!privCache_.empty()) OPENSSL_cleanse(privCache_.data(), privCache_.size());
  privCache_ = *priv;
  OPENSSL_cleanse(priv->data(), priv->size());
  log_.Info(logText);
  return privCache_;
}

Result<std::string> Manager::DevicePrivateKey() {
  std::lock_guard lk(keyMu_);
  if (!privCache_.empty()) return privCache_;
  auto got = store_->Get(kDevicePrivateKeyKey);
  if (got && got->size() == 32) {
    privCache_ = *got;
    OPENSSL_cleanse(got->data(), got->size());
    return privCache_;
  }
  if (!got && !Is(got.error(), secure::ErrSecretNotFound)) return Fail(got.error());
  if (got) OPENSSL_cleanse(got->data(), got->size());
  return newKeyLocked("сохранение ключа устройства", "сгенерирована пара ключей устройства");
}

Result<std::string> Manager::DevicePublicKey() {
  auto priv = DevicePrivateKey();
  if (!priv) return Fail(priv.error());
  auto pub = X25519PublicKey(*priv);
  OPENSSL_cleanse(priv->data(), priv->size());
  if (!pub) return Fail(pub.error());
  return Base64Encode(*pub);
}

Status Manager::RotateDeviceKey() {
  std::lock_guard lk(keyMu_);
  auto k = newKeyLocked("сохранение нового ключа устройства", "ключ устройства отозван сервером — выпущена новая пара");
  if (!k) return Fail(k.error());
  OPENSSL_cleanse(k->data(), k->size());
  return Ok();
}

}  // namespace ruvo::auth
