// The application's upkeep of the API doors: the signed door list, door-key
// revocations, signed domain lists, the signing keyset and the out-of-band configuration
// restored at start, fed from every place they arrive (the app configuration, the network
// profile, DNS and remote configuration), stored in the settings when accepted and dropped
// when they expire or lose their key; a 10-second timer that refreshes the doors every
// 12–18 minutes and on a network change; the kill-switch values of the app configuration.
//
//   app::DoorUpkeep up(deps);
//   up.Restore();                       // at start
//   up.StartTimer(signedIn);            // from the window's start-up
//   up.NoteAppConfig(raw);              // whenever an app configuration arrives
//
// Threads: the timer loop is one task owned by this object; refreshes, the out-of-band
// fetch and the remote-config refresh run in its task group. Shutdown stops the timer
// and waits for them all; the destructor does the same.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/records.h"
#include "config/settings.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/task.h"
#include "doorlists/doorlists.h"
#include "doors/doors.h"
#include "keyset/keyset.h"
#include "oob/config.h"

namespace ruvo::app {

// The verdict of a signed door list whose doors the door state took none of.
inline constexpr std::string_view kRejectEmpty = "reject_empty";

inline constexpr Duration kUpkeepStep = std::chrono::seconds(10);
inline constexpr Duration kRefreshEvery = std::chrono::seconds(900);  // × 0.8 … 1.2
inline constexpr Duration kRefreshSpacing = std::chrono::seconds(60);
inline constexpr Duration kOOBSpacing = std::chrono::seconds(120);
inline constexpr Duration kOOBLimit = std::chrono::seconds(15);
inline constexpr int kDefaultHoldCapSec = 60;

struct DoorUpkeepDeps {
  config::Settings* settings = nullptr;
  std::shared_ptr<doors::DoorState> doors;
  doorlists::Lists* lists = nullptr;
  oob::Holder* oob = nullptr;
  keyset::Holder* keyset = nullptr;
  // The API: the raw app configuration and the network profile; empty when there is no
  // API client.
  std::function<Result<std::string>(const Context&)> fetchAppConfig;
  std::function<Result<apiclient::NetworkProfile>(const Context&)> fetchProfile;
  std::function<bool()> signedIn;
  // The API base is the deployment's own (door probes, name lookups and remote config
  // only then).
  bool defaultBase = true;
  // A fingerprint of the physical interfaces ("" when unknown).
  std::function<std::string()> fingerprint;
  // The network class of the profile, for the connection telemetry.
  std::function<void(const std::string&)> noteNetworkClass;
  // Out-of-band channels; empty: none.
  std::function<std::vector<std::string>(const Context&)> fetchDNSBlobs;
  std::function<std::vector<std::string>(const Context&)> fetchRemoteConfigBlobs;
  Logger log;
  Clock* clock = nullptr;               // the system clock when unset
  std::function<double()> random;       // [0, 1); a seeded generator when unset
};

class DoorUpkeep {
 public:
  explicit DoorUpkeep(DoorUpkeepDeps deps);
  ~DoorUpkeep();
  DoorUpkeep(const DoorUpkeep&) = delete;
  DoorUpkeep& operator=(const DoorUpkeep&) = delete;

  // The saved lists, the keyset and the out-of-band configuration back in force.
  void Restore();
  // The door verdict of the app configuration's "apiDoors" (nullopt when it had none or
  // did not parse).
  std::optional<std::string> NoteAppConfig(std::string_view raw);
  // Runs the door fetch now, single-flight with at most one follow-up run.
  void RefreshAPIDoors(const Context& ctx);
  // A refresh in the background unless one ran less than a minute ago.
  void RefreshSoon(std::function<bool()> allowed = nullptr);
  void StartTimer(std::function<bool()> allowed);
  // The no-door hook: the out-of-band channels, at most one fetch per two minutes.
  std::optional<std::string> FetchOOBDomains();
  bool ExpireSignedDoors(Time now);
  void OnKeysetChange(const keyset::Keyset& ks);
  // The network profile's alternate API hosts.
  void ApplyAPIAlternates(const std::vector<std::string>& hosts);

  int HoldCapSec() const { return holdCapSec_.load(); }
  std::optional<std::vector<std::string>> EntryHosts() const;
  std::optional<doorlists::DoorList> SignedDoors() const;
  std::map<std::string, doorlists::DomainList> DomainLists() const;

  // Waits for the background refreshes and fetches started so far.
  void WaitIdle() { bg_.Wait(); }
  void Shutdown();

 private:
  std::string noteSignedDoorsLocked(std::string_view raw);
  void noteDoorsRevokeLocked(std::string_view raw);
  std::string noteAPIDomainsLocked(std::string_view raw, std::string_view source);
  std::string noteKeyset(std::string_view raw, std::string_view source);
  std::string noteOOBConfig(std::string_view raw, std::string_view source);
  std::optional<std::string> noteOOBBlobs(const std::vector<std::string>& blobs, std::string_view source);
  void resetAlternatesLocked(std::string_view reason);
  void resetToBuiltin();
  void applyFreshAlternates();
  void handDomainListsLocked();
  void persistDomainsLocked();
  void logOOB(std::string_view message);
  void refreshBody(const Context& ctx);
  void timerStep(const std::function<bool()>& allowed);
  void remoteConfigRefresh();
  Time now() const { return clock_->Now(); }
  Duration nextInterval();

  DoorUpkeepDeps d_;
  Clock* clock_;
  Logger log_;

  mutable std::mutex listsMu_;  // the lists lock: every change of the lists below
  std::optional<doorlists::DoorList> signedDoors_;
  std::map<std::string, doorlists::DomainList> domainLists_;
  std::map<std::string, std::string> domainBlobs_;

  mutable std::mutex entryMu_;
  std::optional<std::vector<std::string>> entryHosts_;

  std::atomic<int> holdCapSec_{kDefaultHoldCapSec};
  std::atomic<bool> refreshing_{false}, again_{false};
  std::atomic<std::int64_t> refreshedAtNs_{0};

  std::mutex oobMu_;
  bool oobRunning_ = false;
  Time oobStartedAt_{};
  std::mutex rcMu_;
  bool rcRunning_ = false;
  Time rcDueAt_{};

  std::mutex randMu_;
  std::mt19937_64 rng_{std::random_device{}()};

  std::mutex timerMu_;
  std::function<bool()> timerAllowed_;  // guarded by timerMu_
  CancelFunc stopTimer_;
  Task timer_;
  TaskGroup bg_;
  std::atomic<bool> shutDown_{false};

  // The keyset holder keeps its change callback for the life of the process: the
  // callback reaches this object only while `alive_` lives (reset under `aliveMu_`).
  std::mutex aliveMu_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ruvo::app
