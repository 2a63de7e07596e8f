#include "engine/errors.h"

namespace ruvo::engine {

const Error ErrNoProbe = Error::New("на узле нет пробы данных");
const Error ErrProbeSilent = Error::New("проба данных: тишина");
const Error ErrProbeCut = Error::New("проба данных: тело оборвано");
const Error ErrAllSilent = Error::New("нет связи с VPN: способы не отвечают, интернет закрыт");
const Error ErrAllSilentRetry = Error::New("Способы маршрута не отвечают — повторяем подключение");
const Error ErrProtectionLost =
    Error::New("Защита прервалась: часть трафика могла пройти без VPN. Переподключитесь");
const Error ErrAdapterSetup = Error::New("настройка адаптера");
const Error ErrCountryMismatch = Error::New("сервер выдал другую страну");
const Error ErrAdapterTimeout = Error::New("адаптер туннеля не создан за отведённое время");
const Error ErrNoServiceMethods = Error::New("нет способов, которые умеет расширение");

const Error ErrNetworkChanged = Error::New("сеть изменилась: пересобираем туннель");
const Error ErrHandshakeStale = Error::New("рукопожатие устарело: переподключение");
const Error ErrSmallProbeOnly = Error::New("маленькая проба отвечает, данные не идут");

Error AdapterSetupError(const Error& cause) { return WrapAs(ErrAdapterSetup, cause); }

}  // namespace ruvo::engine
