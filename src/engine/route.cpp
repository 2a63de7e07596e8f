#include "engine/route.h"

#include <algorithm>

#include "apiclient/errors.h"
#include "apiclient/progress.h"
#include "core/text.h"
#include "engine/choose.h"
#include "engine/errors.h"

namespace ruvo::engine {

RouteRequests::RouteRequests(RouteSource& source, Publisher& pub, Devices& devices, Clock& clock, SleepFn sleep,
                             std::function<Duration(Duration)> jitter, Logger log)
    : source_(source),
      pub_(pub),
      devices_(devices),
      clock_(clock),
      sleep_(std::move(sleep)),
      jitter_(std::move(jitter)),
      log_(std::move(log)) {}

void RouteRequests::publishUserIdle() {
  pub_.set(StateIdle, [](Snapshot& s) {
    s.Reason = ReasonUserRequested;
    s.Message.clear();
  });
}

std::string RouteRequests::Begin(const RoutePreference* pref) {
  const std::string fp = devices_.PhysicalFingerprint();
  pub_.set(StatePreparing, [&](Snapshot& s) {
    s.Reason = Reason();
    s.Message.clear();
    s.Conflicts.clear();
    s.APITry.reset();
    s.Fail.clear();
    s.OfferedCountry.clear();
    for (const Step& st : {StepRoute, StepRouteCached, StepKeys, StepDevice}) s.RemoveStep(st);
    if (!fp.empty()) s.AddStep(StepNetwork);
    s.AddStep(CountryStep(pref ? pref->CountryCode : ""));
    if (pref) {
      s.Country = pref->CountryCode;
      if (pref->CountryCode.empty()) {
        s.City.clear();
        s.NodeID.clear();
      }
    }
  });
  return fp;
}

Result<EnvelopePtr> RouteRequests::Request(const Context& ctx, const RoutePreference* pref) {
  const Time first = clock_.Now();
  std::optional<Error> last;
  for (int n = 1;; n++) {
    if (n > 3) {
      const bool goOn = retryableRoute(last) && !exclusionsLeftNothing(pref, last) && clock_.Now() - first < routeBudget(last);
      if (!goOn) return ruvo::Fail(*last);
    }
    if (ctx.IsDone()) {
      publishUserIdle();
      return ruvo::Fail(*ctx.Err());
    }
    if (n > 1) {
      Duration pause;
      const apiclient::APIError* a = apiclient::AsAPIError(last);
      if (a && a->RetryAfter > Duration::zero()) {
        pub_.set(StatePreparing, [&](Snapshot& s) {
          s.Message = "Сервер готовит подключение";
          s.Attempt = n;
        });
        pause = std::clamp<Duration>(a->RetryAfter, 1s, 10s);
      } else {
        pub_.set(StatePreparing, [&](Snapshot& s) {
          s.Message = "Переподключаемся";
          s.Attempt = n;
        });
        pause = jitter_(Duration(1s) * (1 << std::min(n - 2, 3)));
      }
      if (auto st = sleep_(ctx, pause); !st) {
        publishUserIdle();
        return ruvo::Fail(st.error());
      }
    }

    auto reporter = std::make_shared<apiclient::Reporter>();
    reporter->Account = [this] { pub_.note([](Snapshot& s) { s.AddStep(StepAccount); }); };
    reporter->Answer = [this] {
      pub_.note([](Snapshot& s) {
        s.AddStep(StepServer);
        s.APITry.reset();
      });
    };
    reporter->Door = [this](int k, int m) { pub_.note([k, m](Snapshot& s) { s.APITry = APITry{k, m}; }); };
    auto r = source_.Route(apiclient::WithReporter(ctx, reporter), pref);
    if (r && !*r) r = ruvo::Fail(Error::New("источник маршрутов не вернул маршрута"));
    if (r) {
      if (ctx.IsDone()) return ruvo::Fail(*ctx.Err());
      if (pref && pref->Mode == "country" && !pref->CountryCode.empty()) {
        const std::string issued = (*r)->manifest.primary.countryCode;
        if (!issued.empty() && ToUpperASCII(issued) != ToUpperASCII(pref->CountryCode)) {
          log_.Warn("сервер выдал другую страну — не подключаемся молча",
                    {{"chosen", pref->CountryCode}, {"issued", issued}});
          pub_.set(StateError, [&](Snapshot& s) {
            s.Reason = ReasonCountryMismatch;
            s.Message = "Выбранная страна сейчас недоступна";
            s.OfferedCountry = issued;
            s.ConnectedAt.reset();
            s.APITry.reset();
            s.Fail.clear();
          });
          return ruvo::Fail(ErrCountryMismatch);
        }
      }
      return r;
    }
    const Error err = r.error();
    log_.Warn("маршрут не получен", {{"err", shortError(err)}, {"try", n}});
    if (ctx.IsDone() || Is(err, ErrCanceled)) {
      publishUserIdle();
      return ruvo::Fail(err);
    }
    if (!retryableRoute(err) || exclusionsLeftNothing(pref, err)) return ruvo::Fail(err);
    last = err;
  }
}

Result<EnvelopePtr> RouteRequests::Fetch(const Context& ctx, const RoutePreference* pref) {
  const std::string fp = Begin(pref);
  auto r = Request(ctx, pref);
  if (!r && !ctx.IsDone() && !Is(r.error(), ErrCanceled)) Failed(r.error(), fp);
  return r;
}

void RouteRequests::Failed(const Error& err, const std::string& fingerprintBefore) {
  if (Is(err, ErrCountryMismatch)) return;  // already published
  devices_.LogOSTunnel("route_failed", nullptr);
  const std::string cls = routeFail(err, fingerprintBefore, devices_.PhysicalFingerprint());
  pub_.set(StateError, [&](Snapshot& s) {
    s.Reason = routeReason(err);
    s.Message = routeFailMessage(err);
    s.Fail = cls;
    s.ConnectedAt.reset();
    s.APITry.reset();
  });
}

}  // namespace ruvo::engine
