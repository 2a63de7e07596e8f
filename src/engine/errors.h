// The engine's own error values. Callers (and the service backend, which returns the
// same values) match them by identity, never by text; where noted the text is shown to
// the user as the snapshot's Message.
#pragma once

#include "core/error.h"

namespace ruvo::engine {

// "на узле нет пробы данных": the node publishes no data probe; connect as before.
extern const Error ErrNoProbe;
// "проба данных: тишина": the data probe got no answer in time.
extern const Error ErrProbeSilent;
// "проба данных: тело оборвано": the probe body ended early.
extern const Error ErrProbeCut;
// "нет связи с VPN: способы не отвечают, интернет закрыт": every method of the
// service-driven dial is silent while the kill switch holds.
extern const Error ErrAllSilent;
// "Способы маршрута не отвечают — повторяем подключение".
extern const Error ErrAllSilentRetry;
// "Защита прервалась: часть трафика могла пройти без VPN. Переподключитесь".
extern const Error ErrProtectionLost;
// "настройка адаптера": the kind of a failed device opening (AdapterSetupError).
extern const Error ErrAdapterSetup;
// "сервер выдал другую страну".
extern const Error ErrCountryMismatch;
// "адаптер туннеля не создан за отведённое время".
extern const Error ErrAdapterTimeout;
// "нет способов, которые умеет расширение": the service dial found no candidate.
extern const Error ErrNoServiceMethods;

// "сеть изменилась: пересобираем туннель": the physical network changed under a session.
extern const Error ErrNetworkChanged;
// "рукопожатие устарело: переподключение": the session's last handshake is too old.
extern const Error ErrHandshakeStale;
// "маленькая проба отвечает, данные не идут": the node answers its probe but data stalls.
extern const Error ErrSmallProbeOnly;

// A device opening that failed for `cause`: "настройка адаптера: <cause>", matched by
// ErrAdapterSetup and by the cause (and whatever the cause wraps).
Error AdapterSetupError(const Error& cause);

}  // namespace ruvo::engine
