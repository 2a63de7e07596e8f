// The persistent buffer of failed connection attempts ("attempt circles"): what the
// client tried while the API could not be reached, kept in the settings file until the
// API answers again and then sent in one request.
//
//   AttemptBuffer buf({.Settings = &settings, .API = &api, .DeviceID = ..., .Log = log});
//   buf.Buffer("ROUTE_UNREACHABLE", {});        // cheap: memory only, saved by the owner
//   buf.RequestFlush();                         // after a route came from the API
//   buf.Close();                                // saves what is pending, joins the owner
//
// The list is bounded: circles older than 24 h or more than 60 s in the future are
// dropped, and at most 20 are kept (those without tried records go first). A list that
// does not read back is set aside beside the settings file with a warning and the
// buffer starts empty.
//
// Threads: Buffer, NoteNetworkClass, Saved and RequestFlush may be called from any
// thread; they only touch memory under the buffer's mutex. The owner thread (started by
// the constructor, joined by Close) does every save and every flush, so neither the
// engine's telemetry jobs nor a route fetch ever wait for the disk or the network here.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/records.h"
#include "config/settings.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace ruvo::app {

inline constexpr size_t kMaxCircles = 20;
inline constexpr Duration kCircleMaxAge = std::chrono::hours(24);
inline constexpr Duration kCircleMaxAhead = std::chrono::seconds(60);
// A circle without tried records repeats an equal one younger than this.
inline constexpr Duration kCircleDuplicateWindow = std::chrono::seconds(600);
// Flushes start at most this often.
inline constexpr Duration kFlushSpacing = std::chrono::seconds(60);
inline constexpr Duration kFlushLimit = std::chrono::seconds(10);
// Name of the file a list that does not read back is moved to, beside the settings.
inline constexpr std::string_view kCirclesSetAside = "attempt-circles.corrupt.json";

// The circles to keep at `now`, in order (see the header comment for the rules).
std::vector<apiclient::AttemptCircle> FreshCircles(std::vector<apiclient::AttemptCircle> circles, Time now);

// Reads the stored list: "" is no circles; anything but a JSON list of circles is an
// error.
Result<std::vector<apiclient::AttemptCircle>> ParseCircles(std::string_view raw);
std::string SerializeCircles(const std::vector<apiclient::AttemptCircle>& circles);

struct CircleDeps {
  config::Settings* Settings = nullptr;  // null: nothing is buffered or sent
  apiclient::Client* API = nullptr;      // null: nothing is sent
  std::function<std::string()> DeviceID;
  std::function<std::string()> LinkKind;  // the current link kind; empty when unknown
  ruvo::Clock* Clock = nullptr;
  Logger Log;
  std::string DataDir;  // where a list that does not read back is set aside
};

class AttemptBuffer {
 public:
  explicit AttemptBuffer(CircleDeps deps);
  ~AttemptBuffer();
  AttemptBuffer(const AttemptBuffer&) = delete;
  AttemptBuffer& operator=(const AttemptBuffer&) = delete;

  // Adds a circle for a failure with these tried records (a repeat of a recent one
  // without tried records is dropped) and asks the owner to save.
  void Buffer(const std::string& failCode, std::vector<std::string> tried);
  // Remembers the network class of the last network profile with the link kind now.
  void NoteNetworkClass(const std::string& cls);
  // Asks the owner to send the buffer; returns at once.
  void RequestFlush();
  // One flush on the calling thread (what the owner runs); the error of the post, or
  // Ok when nothing was due.
  Status Flush(const Context& ctx);
  // Waits until the owner has no save or flush pending (tests, the benchmark).
  void Settle();

  // The circles in memory (what the settings file holds once saved).
  std::vector<apiclient::AttemptCircle> Circles();
  // Stops the owner after it saved what is pending; a flush in flight is cancelled.
  void Close();

 private:
  void run();
  void saveLocked(std::unique_lock<std::mutex>& lk);

  CircleDeps d_;
  ruvo::Clock& clock_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<apiclient::AttemptCircle> circles_;
  std::string link_, netClass_;
  bool flushing_ = false;
  std::optional<Time> lastFlushStart_;
  bool dirty_ = false, flushWanted_ = false, closing_ = false, busy_ = false, stopped_ = false;
  CancelFunc cancelFlush_;
  std::mutex joinMu_;
  std::thread owner_;
};

}  // namespace ruvo::app
