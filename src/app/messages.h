// In-app messages: the poller that fetches the device's messages, decides which may be
// shown now, shows at most one per poll as a system notification and hands the rest to
// the window, and tells the server when a message was shown or clicked.
//
//   auto poller = svc->NewMessagePoller(hooks);
//   std::thread loop([&] { poller->Run(ctx); });   // first poll 8 s after start
//   poller->PollNow();                             // "poll now" from the page
//   poller->MarkShown(id);                         // the page showed it
//
// The hooks reach into the shell. The window shell is not part of this build yet:
// until it is, a caller (the tests) passes hooks that record what they were given.
//
// Shown record: "messages-shown.json" beside the settings file, an object from message
// id to the Unix milliseconds of its last showing, written whole through a temporary
// name (0600) and renamed; read once at creation. A file that does not read back is set
// aside (renamed with ".corrupt" appended) with a warning and the record starts empty.
//
// Threads: Run is the only caller of Poll. Message, MarkShown and PollNow may be called
// from any thread. The mutex guards the shown record, the last list and the last poll
// time; hooks are called outside it. Events are sent on the poller's own tasks, which
// its destructor waits for.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/records.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/task.h"

namespace ruvo::app {

inline constexpr std::string_view kShownMessagesFile = "messages-shown.json";
inline constexpr Duration kFirstPollDelay = std::chrono::seconds(8);
inline constexpr Duration kKickSpacing = std::chrono::seconds(20);
inline constexpr Duration kMessagesFetchLimit = std::chrono::seconds(30);
inline constexpr Duration kMessageEventLimit = std::chrono::seconds(30);
inline constexpr Duration kShownForget = std::chrono::hours(24 * 30);
// More messages than this in one answer are refused as a whole.
inline constexpr size_t kMaxMessages = 100;

struct MessageHooks {
  std::function<bool()> Allowed;        // polling allowed (missing: no)
  std::function<bool()> WindowVisible;  // missing: no
  std::function<bool()> NotifyEnabled;  // missing: yes
  std::function<bool(const apiclient::AppMessage&)> Notify;  // true when shown
  std::function<void(std::vector<apiclient::AppMessage>)> InApp;
  bool NoPayButtons = false;
  std::function<bool()> RemotePush;  // missing: no
};

class MessagePoller {
 public:
  using Fetch = std::function<Result<apiclient::AppMessages>(const Context&)>;
  using Event = std::function<Status(const Context&, const std::string& messageID, const apiclient::AppMessageEvent&)>;

  MessagePoller(Fetch fetch, Event event, MessageHooks hooks, std::string shownPath, Logger log,
                Clock& clock = SystemClockRef());
  ~MessagePoller();
  MessagePoller(const MessagePoller&) = delete;
  MessagePoller& operator=(const MessagePoller&) = delete;

  // The poll loop, until the context ends.
  void Run(const Context& ctx);
  // One poll; the delay before the next.
  Duration Poll(const Context& ctx);
  void PollNow();
  std::optional<apiclient::AppMessage> Message(const std::string& id);
  void MarkShown(const std::string& id);
  // The shown record (message id → Unix milliseconds).
  std::map<std::string, std::int64_t> Shown();
  // Waits for the events sent so far (tests).
  void WaitEvents();

 private:
  bool eligible(const apiclient::AppMessage& m, Time now) const;
  void deliver(const std::vector<apiclient::AppMessage>& items);
  void sendEvent(const std::string& id, const std::string& type, const std::string& channel);
  void writeShownLocked();

  Fetch fetch_;
  Event event_;
  MessageHooks hooks_;
  std::string shownPath_;
  Logger log_;
  Clock& clock_;

  std::mutex mu_;
  std::map<std::string, std::int64_t> shown_;
  std::vector<apiclient::AppMessage> last_;
  std::optional<Time> lastPoll_;

  std::mutex kickMu_;
  std::condition_variable kickCv_;
  bool kick_ = false;

  TaskGroup events_;
};

}  // namespace ruvo::app
