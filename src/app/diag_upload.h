// Diagnostic uploads: with the user's consent (SendErrorLogs), pieces of the log go to
// the service. An automatic queue of incidents and daily summaries lives on disk in
// "diag-queue" beside the settings and is sent in the background while a signed upload
// permission from the account record is held; a manual send packs the recent log ring.
//
//   DiagUploads diag(deps);
//   diag.NoteIncident("tunnel_lost", "Отказ: …", now);   // queued, or an open item extended
//   diag.Flush(ctx);                                      // sends one due item
//   std::string word = diag.SendLog(ctx, "manual", "");   // "sent", "busy", "off", …
//   diag.Start(watch, maySend);                           // the background loop; Stop joins it
//
// Everything that leaves is scrubbed of secrets, sign-in codes and destinations. Queue
// files are written whole under a temporary name and renamed (0600, directory 0700);
// the queue keeps at most kDiagMaxItems items and kDiagMaxBytes bytes, dropping the
// oldest; a file that does not parse is set aside with a warning.
//
// Threads: the queue mutex serialises every read-modify-write of the directory (a flush
// holds it while it sends one item); the manual send has a mutex and running flag of
// its own. The background loop is one task owned by this object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "config/settings.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/task.h"
#include "engine/publisher.h"
#include "engine/state.h"

namespace ruvo::app {

inline constexpr std::size_t kDiagMaxItems = 64;
inline constexpr std::size_t kDiagMaxBytes = 256 * 1024;
inline constexpr std::size_t kDiagMaxSummary = 2048;

// One queued piece ("item-<id>.json").
struct DiagItem {
  std::string ID;
  std::string Kind;  // "incident" or "daily"
  std::string Fail;  // incident code
  Time From{}, To{}, NotBefore{}, Created{};
  std::string Summary;
  int Split = 0;
  bool Truncate = false;
  bool operator==(const DiagItem&) const = default;
};

// "state.json".
struct DiagState {
  std::optional<Time> LastDaily;
  std::map<std::string, Time> LastByCode;
  std::optional<Time> RetryAt;
};

// The queue directory. Not locked: its owner holds the queue mutex.
class DiagQueueDir {
 public:
  DiagQueueDir(std::string dir, Logger log) : dir_(std::move(dir)), log_(std::move(log)) {}
  DiagState LoadState();
  Status SaveState(const DiagState& s);
  // The items, oldest first. Files that do not parse are renamed to "bad-<name>" with a
  // warning; leftovers of an interrupted write are removed.
  std::vector<DiagItem> LoadItems();
  Status Save(const DiagItem& it);
  void Remove(const std::string& id);
  // Removes the oldest items until at most kDiagMaxItems of at most kDiagMaxBytes in all
  // are left; `items` (oldest first) follows.
  void Bound(std::vector<DiagItem>& items);
  // Bytes of every file in the directory.
  std::size_t Bytes() const;
  const std::string& Dir() const { return dir_; }

 private:
  std::string path(const std::string& id) const;
  std::string dir_;
  Logger log_;
};

Json DiagItemJson(const DiagItem& it);

struct DiagDeps {
  config::Settings* Settings = nullptr;
  apiclient::Client* API = nullptr;
  std::function<std::string()> DeviceID;
  // The account record's kill-switch flag, noted on every fetch of the record.
  std::function<void(std::optional<bool>)> NoteKillSwitch;
  Logger Log;
  ruvo::Clock* Clock = nullptr;
  std::string QueueDir;    // "diag-queue" beside the settings
  std::string JournalDir;  // the log journal
  // The in-memory log ring's lines, oldest first.
  std::function<std::vector<std::string>()> RingLines;
  std::string OSVersion;
};

class DiagUploads {
 public:
  explicit DiagUploads(DiagDeps d);
  ~DiagUploads();
  DiagUploads(const DiagUploads&) = delete;
  DiagUploads& operator=(const DiagUploads&) = delete;

  void NoteIncident(const std::string& code, const std::string& detail, Time t);
  void MaybeDaily(Time t);
  void Flush(const Context& ctx);
  void Clear();
  void Refresh(const Context& ctx);
  // "sent", "busy", "too_soon", "no_device", "off", "expired", "rate_limited", "failed".
  std::string SendLog(const Context& ctx, const std::string& kind, const std::string& summary);

  // The saved permission when it is valid for the API in use.
  std::optional<apiclient::DiagUpload> SavedPermission();
  // Keeps a valid permission of an account record; an absent one forgets the saved one;
  // one that is not valid (another host, malformed members) is refused with a warning
  // and changes nothing. False when refused.
  bool NotePermission(const std::optional<apiclient::DiagUpload>& up);

  // The incident a snapshot change stands for ("" for none) and its detail.
  static std::pair<std::string, std::string> IncidentOf(const engine::Snapshot& prev, const engine::Snapshot& cur);

  // The background loop: a daily item when due, a flush every 60 s while maySend()
  // allows, incidents from the engine's snapshots, a flush after each connect.
  using WatchFn = std::function<std::pair<std::shared_ptr<engine::Publisher::WatchQueue>, std::function<void()>>()>;
  void Start(WatchFn watch, std::function<bool()> maySend);
  void Stop();

  DiagQueueDir& Queue() { return q_; }

 private:
  enum class Sent { Done, Keep, Retry };
  Sent sendItem(const Context& ctx, DiagItem& it, const apiclient::DiagUpload& up, Time& retryAt);
  Result<std::optional<apiclient::DiagUpload>> fetchPermission(const Context& ctx);
  bool split(DiagItem& it);
  void clearLocked();
  void loop(const Context& ctx, WatchFn watch, std::function<bool()> maySend);
  bool consent() const;

  DiagDeps d_;
  ruvo::Clock& clock_;
  Logger log_;
  std::mutex qmu_;
  DiagQueueDir q_;

  std::mutex mmu_;
  bool running_ = false;
  std::optional<Time> lastManual_;

  std::mutex loopMu_;
  Task loop_;
  CancelFunc stop_;
};

}  // namespace ruvo::app
