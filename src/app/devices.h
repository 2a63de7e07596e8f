// This computer as a device of the signed-in account: registration on first need,
// reconciliation of the saved device id with the account's device list, re-registration
// when the server no longer knows the device or has revoked it, a new device key when
// the server revoked the key, and the device list view with its revoke and rename
// actions.
//
//   DeviceRegistry devices({.Auth = &manager, .API = &api, .Settings = &settings,
//                           .Log = log, .Clock = &SystemClockRef(),
//                           .DeleteCachedRoute = [&] { routes.Forget(); },
//                           .PlanPriceLabel = plan::FromAPI(std::nullopt).priceLabel});
//   auto id = devices.EnsureDevice(ctx);          // the id a route request names
//   std::uint64_t gen = devices.Generation();     // before the route request
//   ... the server answers DEVICE_REVOKED ...
//   id = devices.ReregisterStale(ctx, gen);       // one re-registration, however many ask
//   auto view = devices.Devices(ctx);             // ToJson(*view) for the interface
//
// The device id, the installation id, the device key and the user live in the sign-in
// manager; this object only reads and sets them. Registrations are serialised: two
// route requests that both find the device unknown cause one re-registration, because
// the second sees the generation moved on and takes the id the first registered.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "auth/manager.h"
#include "config/settings.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"

namespace ruvo::app {

// "не указано устройство": RevokeDevice was given no device id.
extern const Error ErrNoDeviceID;
// "имя не может быть пустым": RenameDevice was given an empty name.
extern const Error ErrEmptyDeviceName;

// One device of the account as the devices page shows it.
struct DeviceView {
  std::string ID;                 // "id"
  std::string Name;               // "name"
  std::string Platform;           // "platform"
  std::string Status;             // "status", as the server gives it
  bool IsCurrent = false;         // "isCurrent": marked by the server, or this computer's id
  std::string LastSeen;           // "lastSeen": HumanTime of the last-seen instant
  std::string PaidUntil;          // "paidUntil": HumanDate of the entitlement's expiry; "" without one
  std::string EntitlementStatus;  // "entitlementStatus"; "" without entitlement
  bool NeedsPayment = true;       // "needsPayment": unless the entitlement is "active" or "grace"
  bool operator==(const DeviceView&) const = default;
};
Json ToJson(const DeviceView& v);

// The devices page: the account's devices in the server's order, the slots and the note.
struct DevicesView {
  std::vector<DeviceView> Devices;  // "devices"
  int SlotsUsed = 0;                // "slotsUsed"
  int SlotsLimit = 0;               // "slotsLimit"
  std::string Note;                 // "note"
};
Json ToJson(const DevicesView& v);

// What the registry is handed. The pointers are not owned and must outlive it. The
// three callbacks may be empty; DeleteCachedRoute and NoteFirstRun run while
// registrations are serialised, so they must not call back into the registry.
struct DeviceDeps {
  auth::Manager* Auth = nullptr;
  apiclient::Client* API = nullptr;
  config::Settings* Settings = nullptr;  // the device name; RenameDevice saves the file
  Logger Log;
  ruvo::Clock* Clock = &SystemClockRef();  // "now" of the display forms
  std::function<void()> DeleteCachedRoute;                // the route issued to the old device or key
  std::function<void(const std::string&)> NoteFirstRun;  // first-run step notes
  std::function<void()> DisconnectEngine;                 // before this computer's device is revoked
  std::string PlanPriceLabel;  // the default plan's price label, for the note
};

class DeviceRegistry {
 public:
  explicit DeviceRegistry(DeviceDeps deps);
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // The device id, registering this computer first when none is held. Not signed in:
  // apiclient::ErrNoSession, and nothing is sent.
  Result<std::string> EnsureDevice(const Context& ctx);

  // Checks the saved id against the account's device list: when the list does not hold
  // it as a device that is not revoked, registers anew. Without an id, signed out, or
  // when the list cannot be fetched, it is EnsureDevice.
  Result<std::string> ReconcileDevice(const Context& ctx);

  // Registers anew (with an "rereg_" nonce) unless a registration happened since
  // generation `gen` was read; then the id registered meanwhile is returned.
  Result<std::string> ReregisterStale(const Context& ctx, std::uint64_t gen);

  // Moves on with every successful registration.
  std::uint64_t Generation() const { return deviceGen_.load(); }

  // The device list view; the list request's error as it is.
  Result<DevicesView> Devices(const Context& ctx);

  // Revokes a device of the account; the engine is disconnected first when it is this
  // computer's. The local id stays: the next route request finds the device revoked
  // and registers anew.
  Status RevokeDevice(const Context& ctx, const std::string& id);

  // Keeps the first 64 bytes of the name (never splitting a character) as the device
  // name and saves the settings. The server learns it at the next registration.
  Status RenameDevice(std::string_view name);

  // After a successful sign-in: reconciles the device. Needing payment is success; a
  // failure the first route request can make good (a retryable API error, the network)
  // is logged and is success too.
  Status AfterLogin(const Context& ctx);

  // At start-up when signed in: reconciles the device; a failure is only logged.
  void ReconcileOnStart(const Context& ctx);

 private:
  // Requires deviceMu_.
  Result<std::string> ensureLocked(const Context& ctx, const std::string& nonce);
  Result<apiclient::Device> registerDevice(const Context& ctx, const std::string& installationID,
                                           const std::string& publicKey, const std::string& nonce);
  void note(const std::string& step) const;

  DeviceDeps d_;
  std::mutex deviceMu_;  // serialises registrations
  std::atomic<std::uint64_t> deviceGen_{0};
};

// Whether a failed registration after sign-in may wait for the first route request: an
// API error the client classes as retryable, or no API error at all but the transport
// (no connection, a time-out, a reset, an end of stream), a foreign reply, or an
// expired deadline.
bool RegistrationDeferrable(const Error& err);

// The class of a failed registration in first-run notes: the API error's code, else
// "network" for a time-out, else "other".
std::string RegistrationErrorClass(const Error& err);

// "—" without an instant (or at the zero instant); else by the time since it: "только
// что" under a minute, "%d мин назад" under an hour, "%d ч назад" under a day, and the
// local date as dd.mm.yyyy from 24 hours on.
std::string HumanTime(const std::optional<Time>& t, Time now);
// "—" without an instant (or at the zero instant); else the local date as dd.mm.yyyy.
std::string HumanDate(const std::optional<Time>& t);

// The system version sent at registration: the distribution's name and the kernel
// version, "Debian GNU/Linux 12 (bookworm); Linux 6.1.0"; "Linux" when nothing is known.
std::string OSProductVersion();
// The same from the text of os-release and the kernel release (as uname gives it).
std::string OSProductVersionFrom(std::string_view osRelease, std::string_view kernelRelease);

}  // namespace ruvo::app
