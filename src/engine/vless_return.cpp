#include "engine/vless_return.h"

#include "core/queue.h"
#include "engine/choose.h"

namespace ruvo::engine {

namespace {
constexpr Duration kLasting = 30min;     // a return that lasts this long resets the pauses
constexpr Duration kConfirmAfter = 60s;  // the confirming test, and a move put off while busy
constexpr Duration kBusyWindow = 20s;
constexpr std::int64_t kBusyBytes = 65535;
constexpr Duration kWakeHold = 10s;

// The return check of one session on a fallback method.
struct ReturnCheck {
  struct DownPoint {
    Time at{};
    std::int64_t bytes = 0;
  };
  std::optional<Time> prevWall;
  Duration prevMono{};
  std::optional<Time> holdUntil;
  std::deque<DownPoint> window;  // bytes down over the last 20 s
  bool inFlight = false;
  std::shared_ptr<BoundedQueue<bool>> result = std::make_shared<BoundedQueue<bool>>(1);
};
}  // namespace

void CycleVless::noteReturned(Time now) {
  plan_.returnedAt = now;
  plan_.nextAt.reset();
  plan_.successes = 0;
}

std::function<bool(Time)> CycleVless::prepare(const Context& ctx, const VlessReturnInput& in) {
  const auto& eps = *in.endpoints;
  const int index = in.index;
  const bool onVless = eps[static_cast<size_t>(index)].protocol == kProtoVLESS;
  std::shared_ptr<Dialer> dialer = host_.dialer();
  int target = -1;
  for (int i = 0; i < index; i++)
    if (eps[static_cast<size_t>(i)].protocol == kProtoVLESS && dialer->Supports(eps[static_cast<size_t>(i)].protocol)) {
      target = i;
      break;
    }

  const Time now = host_.clock().Now();
  if (remembered_ != index || (!onVless && target >= 0 && !plan_.nextAt)) {
    if (onVless || target < 0) {
      plan_.nextAt.reset();
    } else {
      // On a fallback. A return that came back here within 30 minutes did not last.
      if (plan_.returnedAt && now - *plan_.returnedAt < kLasting)
        plan_.step = std::min<int>(plan_.step + 1, static_cast<int>(VlessPlan::kPauses.size()) - 1);
      plan_.returnedAt.reset();
      plan_.nextAt = now + plan_.pause();
    }
    plan_.successes = 0;
    remembered_ = index;
  }

  if (onVless)
    return [this](Time t) {
      if (plan_.returnedAt && t - *plan_.returnedAt >= kLasting) {
        plan_.step = 0;
        plan_.returnedAt.reset();
      }
      return false;
    };

  auto* prober = tunnel::Query<ReturnProber>(dialer);
  if (in.serviceMode || target < 0 || !prober) return {};

  auto check = std::make_shared<ReturnCheck>();
  const manifest::RouteEndpoint targetEp = eps[static_cast<size_t>(target)];
  DevicePtr dev = in.device;
  SessionPtr session = in.session;
  return [this, check, ctx, targetEp, dialer, prober, dev, session](Time t) {
    ReturnCheck& c = *check;
    // 1. A sleep of the machine puts tests off by 10 s.
    const Duration mono = host_.monotonic();
    if (c.prevWall) {
      const Duration monoStep = mono - c.prevMono;
      if (monoStep > 20s || (t - *c.prevWall) - monoStep > 5s) c.holdUntil = t + kWakeHold;
    }
    c.prevWall = t;
    c.prevMono = mono;

    // 2. The user's downloading.
    if (session) {
      if (auto st = session->Stats()) {
        c.window.push_back({t, st->BytesDown});
        while (!c.window.empty() && t - c.window.front().at > kBusyWindow) c.window.pop_front();
      }
    }

    // 3. A test result.
    if (auto ok = c.result->TryPop()) {
      c.inFlight = false;
      const bool busy = c.window.size() > 1 && c.window.back().bytes - c.window.front().bytes > kBusyBytes;
      if (*ok && busy && plan_.successes + 1 >= 2) {
        plan_.successes = 1;  // the move waits until the user is not downloading
        plan_.nextAt = t + kConfirmAfter;
      } else if (*ok) {
        plan_.successes++;
        if (plan_.successes >= 2) {
          plan_.successes = 0;
          plan_.nextAt.reset();
          return true;
        }
        plan_.nextAt = t + kConfirmAfter;
      } else {
        plan_.successes = 0;
        plan_.nextAt = t + plan_.pause();
      }
    }

    // 4.
    if (c.inFlight || (c.holdUntil && t < *c.holdUntil) || !plan_.nextAt || t < *plan_.nextAt) return false;

    // 5.
    c.inFlight = true;
    auto result = c.result;
    host_.background([dialer, prober, ctx, targetEp, dev, result] {
      result->TryPush(static_cast<bool>(prober->ProbeReturn(ctx, targetEp, dev)));
    });
    return false;
  };
}

}  // namespace ruvo::engine
