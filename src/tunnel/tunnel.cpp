#include "tunnel/tunnel.h"

namespace ruvo::tunnel {

const Error ErrNeedPrivileges = Error::New("tunnel: нужны привилегии для создания туннеля");
const Error ErrHelperUnavailable = Error::New("tunnel: привилегированный helper недоступен");
const Error ErrClosed = Error::New("tunnel: устройство закрыто");
const Error ErrNotOurs = Error::New("tunnel: интерфейс не наш, операция запрещена");

namespace {
constexpr int kMinMTU = 576;
constexpr int kMaxMTU = 9000;
}  // namespace

Status Config::Validate() const {
  if (Addresses.empty()) return Fail(Error::New("tunnel: не задан адрес туннеля"));
  for (const Prefix& a : Addresses)
    if (!a.IsValid()) return Fail(Errorf("tunnel: невалидный адрес {}", a.String()));
  if (MTU != 0 && (MTU < kMinMTU || MTU > kMaxMTU))
    return Fail(Errorf("tunnel: MTU {} вне разумных пределов", MTU));
  for (const Prefix& p : ExcludeRoutes)
    if (!p.IsValid()) return Fail(Errorf("tunnel: невалидный исключаемый маршрут {}", p.String()));
  return Ok();
}

int Config::MTUOrDefault() const { return MTU > 0 ? MTU : DefaultMTU; }

std::vector<Prefix> DefaultSplit() {
  return {Prefix(Addr::V4(0, 0, 0, 0), 1), Prefix(Addr::V4(128, 0, 0, 0), 1)};
}

std::vector<Prefix> Config::EffectiveIncludes() const {
  if (IncludeRoutes.empty()) return DefaultSplit();
  std::vector<Prefix> out;
  out.reserve(IncludeRoutes.size() + 2);
  for (const Prefix& p : IncludeRoutes) {
    if (p.IsValid() && p.Bits() == 0) {
      for (const Prefix& half : DefaultSplit()) out.push_back(half);
    } else {
      out.push_back(p);
    }
  }
  return out;
}

Status GuardForeign(const TunnelIdentity& id, const Baseline& baseline, const std::vector<Iface>& current) {
  if (id.InterfaceIndex <= 0) return Fail(Wrapf(ErrNotOurs, "{}: идентичность без индекса интерфейса", ErrNotOurs));
  for (const Iface& ifc : current) {
    if (!id.Owns(ifc)) continue;
    if (baseline.IsForeign(ifc))
      return Fail(Wrapf(ErrNotOurs, "{}: интерфейс {} существовал до нашего старта", ErrNotOurs, ifc.Name));
    return Ok();
  }
  return Ok();
}

}  // namespace ruvo::tunnel
