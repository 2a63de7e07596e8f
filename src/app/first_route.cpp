#include "app/first_route.h"

#include <fmt/format.h>

#include <mutex>

#include "core/timefmt.h"

namespace ruvo::app {

// Shared with the stall timer, which may fire after the watch went away.
struct FirstRouteWatch::Impl : std::enable_shared_from_this<FirstRouteWatch::Impl> {
  FirstRouteDeps d;
  ruvo::Clock& clock;
  std::mutex mu;
  bool loaded = false, started = false;
  std::string state;
  Time startedAt{};
  Timer timer;

  explicit Impl(FirstRouteDeps deps) : d(std::move(deps)), clock(d.Clock ? *d.Clock : SystemClockRef()) {}

  void loadLocked() {
    if (loaded) return;
    loaded = true;
    if (!d.Store) {
      state = "done";
      return;
    }
    auto v = d.Store->Get(kFirstRouteKey);
    state = v && (*v == "done" || *v == "reported") ? *v : "pending";
  }

  void storeLocked(const std::string& v) {
    state = v;
    if (!d.Store) return;
    if (Status st = d.Store->Set(kFirstRouteKey, v); !st)
      d.Log.Warn("состояние первого маршрута не сохранено", {Attr::Err(st.error())});
  }

  void stall(const std::string& why) {
    {
      std::lock_guard lk(mu);
      loadLocked();
      if (state != "pending") return;
      timer.Stop();
      storeLocked("reported");
    }
    d.Log.Info("firstrun: маршрута нет — " + why);
    d.Log.Warn("первый запуск без маршрута", {{"why", why}});
    if (d.FileIncident) d.FileIncident("first_route_stall", "Первый запуск без маршрута: " + why);
  }
};

FirstRouteWatch::FirstRouteWatch(FirstRouteDeps deps) : impl_(std::make_shared<Impl>(std::move(deps))) {}

FirstRouteWatch::~FirstRouteWatch() {
  std::lock_guard lk(impl_->mu);
  impl_->timer.Stop();
}

void FirstRouteWatch::Start() {
  std::lock_guard lk(impl_->mu);
  if (impl_->started) return;
  impl_->started = true;
  impl_->loadLocked();
  if (impl_->state != "pending") return;
  impl_->startedAt = impl_->clock.Now();
  impl_->d.Log.Info("firstrun: запуск: маршрута на этой установке ещё не было");
  const int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kFirstRouteStall).count());
  impl_->timer = impl_->clock.AfterFunc(kFirstRouteStall, [w = std::weak_ptr<Impl>(impl_), secs] {
    if (auto self = w.lock()) self->stall(fmt::format("{} с после запуска", secs));
  });
}

void FirstRouteWatch::NoteRouteRequested() {
  std::lock_guard lk(impl_->mu);
  impl_->loadLocked();
  if (impl_->state == "done") return;
  impl_->d.Log.Info("firstrun: первый запрос маршрута");
  impl_->timer.Stop();
  impl_->storeLocked("done");
}

void FirstRouteWatch::NoteStep(const std::string& text) {
  std::lock_guard lk(impl_->mu);
  impl_->loadLocked();
  if (impl_->state == "pending" || impl_->state == "reported") impl_->d.Log.Info("firstrun: " + text);
}

void FirstRouteWatch::OnExit() {
  Time started;
  {
    std::lock_guard lk(impl_->mu);
    impl_->loadLocked();
    if (impl_->state != "pending" || !impl_->started) return;
    started = impl_->startedAt;
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(impl_->clock.Now() - started +
                                                                      std::chrono::milliseconds(500));
  impl_->stall("выход из приложения через " + FormatDuration(secs));
}

std::string FirstRouteWatch::State() {
  std::lock_guard lk(impl_->mu);
  impl_->loadLocked();
  return impl_->state;
}

}  // namespace ruvo::app
