// The sign-in and session manager: everything that identifies this installation and
// its signed-in user.
//
//   Manager m(store, log);                 // loads the saved session at once
//   apiclient::Client api(base, {apiclient::WithTokens(&m)});
//   m.Attach(&api);
//   m.SetOnLost([] { /* tell the window: sign in again */ });
//   auto ch = m.StartEmail(ctx, "user@example.com");   // a code goes out by e-mail
//   auto s = m.VerifyEmail(ctx, "123456");              // session opened and stored
//   auto tok = m.AccessToken(ctx);                      // refreshed when near expiry
//
// The manager owns the installation id (with an optional machine-wide copy that
// survives a wiped profile), the persisted session (tokens, user, device id,
// installation secret, a pending refresh operation), the device's X25519 key pair, and
// the two sign-in flows (a six-digit e-mail code, approval in a Telegram bot). Every
// secret lives in the secret store and nowhere else; none is ever logged.
//
// It is the API client's token source: it hands out access tokens, refreshes them one
// at a time (a refresh cut off after the server rotated the tokens is repeated with the
// same operation id, so the server can answer it as the same operation), and drops the
// session when the server rejects it, telling the registered callback outside its locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "apiclient/errors.h"
#include "apiclient/records.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "secure/secure.h"

namespace ruvo::auth {

// The shared not-signed-in error ("сессии нет: требуется вход"), matched by identity.
using apiclient::ErrNoSession;

// "auth: клиент API не подключён": an operation needs the API and none is attached.
extern const Error ErrNoClient;

// "обмен токена: сервер не прислал токен доступа": a refresh answered without an access
// token; the stored session stays as it was.
extern const Error ErrNoAccessToken;

// Secret-store keys.
inline constexpr std::string_view kSessionKey = "session_v1";
inline constexpr std::string_view kInstallationIDKey = "installation_id";
inline constexpr std::string_view kDevicePrivateKeyKey = "device_private_key";

// The machine-wide copy of the installation id (a file outside the user's profile).
class MachineCopy {
 public:
  virtual ~MachineCopy() = default;
  // The stored id; secure::ErrSecretNotFound when there is none.
  virtual Result<std::string> Load() = 0;
  virtual Status Save(const std::string& id) = 0;
};

// What StartEmail tells the interface.
struct Challenge {
  std::string EmailMasked;  // "emailMasked"
  int ExpiresIn = 0;        // "expiresIn", seconds
  int ResendAfter = 0;      // "resendAfter", seconds
  bool SameAsBefore = false;  // "sameAsBefore": the server kept the previous challenge
};
Json ToJson(const Challenge& c);

// What StartTelegram tells the interface.
struct TelegramStart {
  std::string URL;          // "url"
  std::string BotUsername;  // "botUsername"
  std::string MatchCode;    // "matchCode"
  int ExpiresInSec = 0;     // "expiresInSec"
  int PollIntervalMs = 0;   // "pollIntervalMs"
};
Json ToJson(const TelegramStart& t);

// The persisted session, stored as JSON under "session_v1".
struct SessionState {
  std::string AccessToken;   // "accessToken"
  std::string RefreshToken;  // "refreshToken"
  Time AccessExpiry{};       // "accessExpiry"; the zero instant when unknown
  std::string UserID;        // "userId"
  std::string Email;         // "email"
  std::string EmailMasked;   // "emailMasked"
  std::string DeviceID;      // "deviceId"
  std::string InstallationSecret;  // "installationSecret", omitted when empty
  std::string RefreshOp;     // "refreshOp", omitted when empty

  bool HasTokens() const { return !AccessToken.empty() || !RefreshToken.empty(); }
};
Json ToJson(const SessionState& s);
Status FromJson(const Json& j, SessionState& out);

class Manager : public apiclient::TokenSource,
                public apiclient::RejectedRefresher,
                public apiclient::SessionRejecter,
                public apiclient::SecretHolder {
 public:
  // Loads the session at once; a store that does not read is retried twice (after
  // 300 ms and 1 s, waited on `clock`).
  Manager(std::shared_ptr<secure::Store> store, Logger log, Clock& clock = SystemClockRef());
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The API client (not owned; must outlive its use here).
  void Attach(apiclient::Client* client);
  // The machine-wide copy of the installation id and the function told of the events
  // "installation_id_restored" and "installation_id_new" (with their reason).
  void SetMachineCopy(std::shared_ptr<MachineCopy> copy,
                      std::function<void(const std::string& event, const std::string& reason)> onEvent);
  // Told (outside every lock of the manager) when the session is lost.
  void SetOnLost(std::function<void()> onLost);

  // ---- Token source ------------------------------------------------------------------
  Result<std::string> AccessToken(const Context& ctx) override;
  Status Refresh(const Context& ctx) override;
  Status RefreshRejected(const Context& ctx, const std::string& rejectedToken) override;
  void RejectSession(const std::string& reason) override;
  // The tokens, the installation secret and a pending Telegram poll secret: what the
  // API client keeps out of error texts.
  std::vector<std::string> HeldSecrets() const override;

  // ---- Sign-in -------------------------------------------------------------------------
  Result<Challenge> StartEmail(const Context& ctx, std::string_view address);
  // The returned record never carries the installation secret.
  Result<apiclient::Session> VerifyEmail(const Context& ctx, std::string_view code);
  Result<TelegramStart> StartTelegram(const Context& ctx);
  // "pending", "approved", "denied" or "expired".
  Result<std::string> PollTelegram(const Context& ctx);
  // Tells the server (2 s at most) and clears the local session; always succeeds.
  Status Logout(const Context& ctx);
  // Drops everything but the device id and persists that.
  Status Clear();

  // ---- Queries -------------------------------------------------------------------------
  bool LoggedIn();
  std::string Email() const;
  std::string EmailMasked() const;
  std::string UserID() const;
  std::string DeviceID() const;
  Status SetDeviceID(const std::string& id);
  Result<std::string> InstallationID();

  // ---- Device key ----------------------------------------------------------------------
  // The raw 32-byte X25519 private key; made and stored on first use.
  Result<std::string> DevicePrivateKey();
  // The matching public key in standard base64 with padding (44 characters).
  Result<std::string> DevicePublicKey();
  // A new pair replaces the old one (the server revoked it).
  Status RotateDeviceKey();

 private:
  struct PendingTelegram {
    std::string id, secret;
    Time expiresAt{};
  };
  struct PendingChallenge {
    std::string id, email;
    Time requestedAt{};
    Duration ttl{};
    Duration resendAfter{};
  };

  void loadSession(bool retry);
  Status persistLocked();
  // A text member of the session, copied under the shared lock.
  std::string sessionText(std::string SessionState::*member) const;
  Status refresh(const Context& ctx, const std::optional<std::string>& rejected);
  void lose(const std::string& reason);
  apiclient::Client* client() const;
  Result<apiclient::Session> openSession(const apiclient::Session& s, const std::string& address,
                                         const std::string& method);
  void forgetTelegram(const std::string& loginID);
  void ensureMachineCopyLocked(const std::string& id);
  Result<std::string> newKeyLocked(std::string_view failText, std::string_view logText);

  std::shared_ptr<secure::Store> store_;
  Logger log_;
  Clock& clock_;

  std::mutex keyMu_;
  std::string privCache_;  // guarded by keyMu_

  std::mutex instMu_;
  std::shared_ptr<MachineCopy> machine_;
  std::function<void(const std::string&, const std::string&)> onInstEvent_;
  bool machineSeen_ = false;
  // The copy's read and write failures are each logged once per process; the attempts
  // go on at every InstallationID.
  bool machineReadWarned_ = false;
  bool machineWriteWarned_ = false;

  mutable std::shared_mutex mu_;
  SessionState st_;
  apiclient::Client* api_ = nullptr;
  bool loadFailed_ = false;
  Time lastReload_{};
  std::uint64_t writeGen_ = 0;
  std::function<void()> onLost_;
  std::optional<PendingTelegram> tg_;
  std::optional<PendingChallenge> challenge_;

  std::mutex refreshMu_;
};

// The address for display: "a**d@example.com"; "[redacted]" without a local part.
std::string MaskEmail(std::string_view address);
// One at sign, neither first nor last; a dotted domain that neither begins nor ends
// with a dot; shorter than 255 bytes.
bool plausibleEmail(std::string_view address);
// A random version-4 UUID in lower case; "op-" and the Unix nanoseconds when the
// random source fails.
std::string newOperationID();
// "inst_" first, 10 to 128 bytes, no blank, tab, carriage return or line feed.
bool ValidInstallationID(std::string_view id);
// Whether `url` is a bot sign-in link: https://t.me/<bot>?start=login_<token>.
bool validTelegramLink(std::string_view url);
// The X25519 public key of a raw 32-byte private key.
Result<std::string> X25519PublicKey(std::string_view privateKey);

}  // namespace ruvo::auth
