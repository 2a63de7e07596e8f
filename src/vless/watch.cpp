/*
 * Each Step reads the core's byte counters minus the bytes the watch's own probes moved, so probe
 * traffic never counts as user traffic. A measurement window (start time plus up and down
 * baselines) reopens after incoming data, renewals, idle spells and sleeps, and Step judges growth
 * inside it to decide whether to probe, renew the connections or set a verdict. State carried
 * between steps includes the failed probe count, the stall renewals, an idle mark after a quiet
 * spell and a hold after a detected sleep. check owns failedProbes_ and the silent verdict, while
 * renew resets the window and the idle mark.
 */
#include "vless/watch.h"

#include <algorithm>

namespace ruvo::vless {

namespace {

using std::chrono::seconds;

constexpr auto kSmallProbeLimit = seconds(5);
constexpr auto kLargeProbeLimit = seconds(8);
constexpr auto kRecentSends = seconds(4);
constexpr auto kQuiet = seconds(30);
constexpr auto kHoldAfterSleep = seconds(10);
// At most one stall renewal per 300 s; a stall inside that spacing goes straight to the large
// probe.
constexpr auto kRenewSpacing = seconds(300);
// A passed large probe keeps stall handling off for 60 s.
constexpr auto kLargeProbeValid = seconds(60);

constexpr const char* kRenewAfterIdle = "vless: после простоя нет ответа — новое соединение";
constexpr const char* kRenewStall = "vless: проба отвечает, данные не идут — новое соединение";

}  // namespace

// Probe bytes are taken off both directions, so a probe's answer never counts as incoming data.
Watch::Net Watch::net() {
  const auto s = core_.Stats();
  return {s.up - probeUp_, s.down - probeDown_};
}

void Watch::info(const std::string& msg) {
  if (log_) log_->Info(msg);
}

void Watch::openWindow(Time now, std::optional<std::int64_t> up) {
  const Net n = net();
  windowStart_ = now;
  windowUp_ = up.value_or(n.up);
  windowDown_ = n.down;
  windowChecked_ = false;
}

// The counter deltas around the probe go into the probe totals; for example, if up goes from 1000
// to 1300 during the probe, probeUp_ grows by 300.
bool Watch::smallProbe(Time now) {
  const auto before = core_.Stats();
  auto r = core_.Probe(kSmallProbeLimit);
  const auto after = core_.Stats();
  probeUp_ += after.up - before.up;
  probeDown_ += after.down - before.down;
  lastProbe_ = now;
  return r.has_value();
}

bool Watch::largeProbe(Time now) {
  const auto before = core_.Stats();
  auto r = core_.ProbeLarge(kLargeProbeLimit);
  const auto after = core_.Stats();
  probeUp_ += after.up - before.up;
  probeDown_ += after.down - before.down;
  lastProbe_ = now;
  return r.has_value();
}

// A success clears the failure count; two failures in a row set ErrPathSilent.
bool Watch::check(Time now) {
  if (smallProbe(now)) {
    failedProbes_ = 0;
    // A path that answers is not silent: the verdict the failed probes set goes with them.
    if (verdict_ && Is(*verdict_, ErrPathSilent)) verdict_.reset();
    return true;
  }
  // The first failure only counts, and callers probe again on later steps.
  if (++failedProbes_ >= 2) verdict_ = ErrPathSilent;
  return false;
}

// On failure the window still reopens so the next step measures from now, but lastUp_ and the idle
// mark are kept.
void Watch::renew(Time now, const char* reason) {
  info(reason);
  if (auto st = core_.Renew(); !st) {
    info("vless: новое соединение не вышло: " + st.error().Message());
    openWindow(now);
    return;
  }
  openWindow(now);
  lastUp_ = net().up;
  idleMark_.reset();
}

std::optional<Error> Watch::Step(Time now, Mono mono) {
  const Net n = net();
  if (!started_) {
    started_ = true;
    lastUp_ = n.up;
    lastIncoming_ = lastTick_ = now;
    lastMono_ = mono;
    openWindow(now);
    verdict_.reset();
    return verdict_;
  }

  const Duration wall = now - lastTick_;
  const Duration steady = std::chrono::duration_cast<Duration>(mono - lastMono_);
  // Wall time running more than 5 s ahead of steady time, or any tick gap over 20 s, is taken as
  // sleep or a clock jump; for example, wall 40 s against steady 3 s.
  if (wall - steady > seconds(5) || std::max(wall, steady) > seconds(20)) {
    info("vless: сон или пробуждение — решения отложены");
    holdUntil_ = now + kHoldAfterSleep;
    // Setting lastIncoming_ a full kQuiet back makes the first sends after waking count as sends
    // after idle, which arms the idle check.
    lastIncoming_ = now - kQuiet;
    lastSend_.reset();
    recentSends_.clear();
    failedProbes_ = 0;
    stallRenewals_ = 0;
    verdict_.reset();
    idleMark_.reset();
    lastUp_ = n.up;
    openWindow(now);
  }

  lastTick_ = now;
  lastMono_ = mono;
  const std::int64_t prevUp = lastUp_;
  lastUp_ = n.up;

  // More than 1023 bytes received since the window opened shows the path carries data, so all
  // failure state clears.
  if (n.down - windowDown_ > 1023) {
    lastIncoming_ = now;
    failedProbes_ = 0;
    stallRenewals_ = 0;
    verdict_.reset();
    idleMark_.reset();
    openWindow(now);
    return verdict_;
  }

  // Each entry is (time, up before this step). Entries older than 4 s are dropped, so sending
  // means up grew this step and by more than 999 bytes over those 4 s; for example, front 5000 and
  // now 6200 gives 1200.
  recentSends_.emplace_back(now, prevUp);
  while (!recentSends_.empty() && now - recentSends_.front().first >= kRecentSends) recentSends_.pop_front();
  const bool sending = n.up > prevUp && !recentSends_.empty() && n.up - recentSends_.front().second > 999;

  const Time reference = std::max(lastIncoming_, lastSend_.value_or(Time{}));
  // The first real sending after 30 s without incoming data or sends sets the mark. The window's
  // up baseline is the value before this step, so this step's bytes count.
  if (!idleMark_ && sending && now - reference >= kQuiet) {
    idleMark_ = now;
    idleDown_ = n.down;
    openWindow(now, prevUp);
  }
  if (sending) lastSend_ = now;

  // 4 s after the mark, 512 bytes or fewer back means the connections are renewed; either way the
  // step ends here.
  if (idleMark_ && now - *idleMark_ >= kRecentSends) {
    idleMark_.reset();
    if (n.down - idleDown_ <= 512) {
      lastIncoming_ = now;
      renew(now, kRenewAfterIdle);
    }
    return verdict_;
  }

  if (!(holdUntil_ && now < *holdUntil_)) {
    // Under 1024 bytes sent there is nothing to judge. The window restarts every 10 s, and a small
    // probe runs only when both the last probe and the last incoming data are at least 30 s old.
    if (n.up - windowUp_ < 1024) {
      if (now - windowStart_ >= seconds(10)) {
        stallRenewals_ = 0;
        openWindow(now);
      }
      if ((!lastProbe_ || now - *lastProbe_ >= kQuiet) && now - lastIncoming_ >= kQuiet) check(now);
      return verdict_;
    }
    // After a failed probe, every step with traffic probes again until one passes or the verdict
    // is set.
    if (failedProbes_ > 0) {
      check(now);
      return verdict_;
    }
    const Duration g = now - windowStart_;
    // After 4 s of sending there is one probe per window; a failure ends the step.
    if (g >= seconds(4) && !windowChecked_) {
      windowChecked_ = check(now);
      if (!windowChecked_) return verdict_;
    }
    if (g < seconds(10)) return verdict_;
    // This needs at least 10 s of sending without 1 KiB back, two or more TCP flows stalled for
    // the window's age, and no large probe passed in the last minute. The first time it renews;
    // after that the large probe decides between ErrStallAfterRenew and keeping the transport.
    if (core_.StalledTCP(g) >= 2 && !(largePassed_ && now - *largePassed_ < kLargeProbeValid)) {
      if (!check(now)) return verdict_;
      ++stallRenewals_;
      if (stallRenewals_ == 1 && (!lastRenewal_ || now - *lastRenewal_ >= kRenewSpacing)) {
        lastRenewal_ = now;
        renew(now, kRenewStall);
        return verdict_;
      }
      if (!largeProbe(now)) {
        info("vless: данные не идут и после нового соединения, крупная проба не прошла — другой способ");
        verdict_ = ErrStallAfterRenew;
        return verdict_;
      }
      info("vless: TCP без ответа, но крупная проба прошла — путь везёт, способ не меняем");
      largePassed_ = now;
      stallRenewals_ = 0;
    }
  }
  // Reached while held, or when sending is judged fine: the next step measures from now.
  openWindow(now);
  return verdict_;
}

}  // namespace ruvo::vless
