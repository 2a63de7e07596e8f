#include "engine/state.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace ruvo::engine {

bool State::Active() const {
  const std::string& s = str();
  return s == "preparing" || s == "connecting" || s == "reconnecting" || s == "failover";
}

bool State::Terminal() const {
  const std::string& s = str();
  return s == "idle" || s == "blocked" || s == "error";
}

Step CountryStep(std::string_view code) { return Step(std::string("country:") + std::string(code)); }

bool TransitionAllowed(const State& from, const State& to) {
  if (from == to) return true;
  static const std::map<std::string, std::vector<std::string>> allowed = {
      {"idle", {"preparing", "error"}},
      {"preparing", {"connecting", "failover", "blocked", "error", "idle", "disconnecting"}},
      {"connecting",
       {"connected", "reconnecting", "failover", "blocked", "error", "disconnecting", "idle", "preparing"}},
      {"connected", {"reconnecting", "failover", "disconnecting", "error", "idle"}},
      {"reconnecting",
       {"connecting", "connected", "failover", "error", "disconnecting", "blocked", "preparing", "idle"}},
      {"failover", {"connecting", "error", "disconnecting", "blocked", "preparing", "idle"}},
      {"disconnecting", {"idle", "preparing"}},
      {"blocked", {"preparing", "idle"}},
      {"error", {"preparing", "idle"}},
  };
  auto it = allowed.find(from.str());
  if (it == allowed.end()) return false;
  return std::find(it->second.begin(), it->second.end(), to.str()) != it->second.end();
}

bool Snapshot::HasStep(const Step& s) const { return std::find(Steps.begin(), Steps.end(), s) != Steps.end(); }

void Snapshot::AddStep(const Step& s) {
  if (!HasStep(s)) Steps.push_back(s);
}

void Snapshot::RemoveStep(const Step& s) { std::erase(Steps, s); }

void Snapshot::ClearSession() {
  NodeID.clear();
  Country.clear();
  City.clear();
  Protocol.clear();
  ConnectedAt.reset();
}

Json SnapshotJson(const Snapshot& s) {
  Json j = Json::object();
  j["state"] = s.State.str();
  PutTime(j, "since", s.Since);
  PutOmitEmpty(j, "reason", s.Reason.str());
  PutOmitEmpty(j, "message", s.Message);
  PutOmitEmpty(j, "nodeId", s.NodeID);
  PutOmitEmpty(j, "country", s.Country);
  PutOmitEmpty(j, "city", s.City);
  PutOmitEmpty(j, "protocol", s.Protocol);
  j["attempt"] = s.Attempt;
  j["maxAttempts"] = s.MaxAttempts;
  j["endpointIndex"] = s.EndpointIndex;
  j["endpointCount"] = s.EndpointCount;
  j["reconnects"] = s.Reconnects;
  PutTimeOmitEmpty(j, "connectedAt", s.ConnectedAt);
  PutTimeOmitEmpty(j, "manifestExpiresAt", s.ManifestExpiresAt);
  PutOmitEmpty(j, "internetClosed", s.InternetClosed);
  PutOmitEmpty(j, "tunnelUp", s.TunnelUp);
  PutOmitEmpty(j, "guardFailed", s.GuardFailed);
  j["bytesUp"] = s.BytesUp;
  j["bytesDown"] = s.BytesDown;
  if (!s.Conflicts.empty()) {
    Json list = Json::array();
    for (const auto& c : s.Conflicts) list.push_back(netguard::ToJson(c));
    j["conflicts"] = std::move(list);
  }
  PutOmitEmpty(j, "interfaceName", s.InterfaceName);
  PutOmitEmpty(j, "interfaceIndex", s.InterfaceIndex);
  if (s.SpeedLimitMbps) j["speedLimitMbps"] = *s.SpeedLimitMbps;
  if (!s.Steps.empty()) {
    Json list = Json::array();
    for (const auto& st : s.Steps) list.push_back(st.str());
    j["steps"] = std::move(list);
  }
  if (s.APITry) j["apiTry"] = Json{{"n", s.APITry->N}, {"of", s.APITry->Of}};
  PutOmitEmpty(j, "fail", s.Fail);
  PutOmitEmpty(j, "apiSilentSinceMs", s.APISilentSinceMs);
  PutOmitEmpty(j, "foreignVpn", s.ForeignVPN);
  PutOmitEmpty(j, "offeredCountry", s.OfferedCountry);
  return j;
}

Snapshot SnapshotFromJson(const Json& j) {
  Snapshot s;
  std::string str;
  if (GetString(j, "state", str)) s.State = State(str);
  GetTime(j, "since", s.Since);
  if (GetString(j, "reason", str)) s.Reason = Reason(str);
  GetString(j, "message", s.Message);
  GetString(j, "nodeId", s.NodeID);
  GetString(j, "country", s.Country);
  GetString(j, "city", s.City);
  GetString(j, "protocol", s.Protocol);
  GetInt(j, "attempt", s.Attempt);
  GetInt(j, "maxAttempts", s.MaxAttempts);
  GetInt(j, "endpointIndex", s.EndpointIndex);
  GetInt(j, "endpointCount", s.EndpointCount);
  GetInt(j, "reconnects", s.Reconnects);
  GetTime(j, "connectedAt", s.ConnectedAt);
  GetTime(j, "manifestExpiresAt", s.ManifestExpiresAt);
  GetBool(j, "internetClosed", s.InternetClosed);
  GetBool(j, "tunnelUp", s.TunnelUp);
  GetBool(j, "guardFailed", s.GuardFailed);
  GetInt(j, "bytesUp", s.BytesUp);
  GetInt(j, "bytesDown", s.BytesDown);
  if (j.is_object()) {
    if (auto it = j.find("conflicts"); it != j.end() && it->is_array())
      for (const auto& c : *it) s.Conflicts.push_back(netguard::ConflictFromJson(c));
  }
  GetString(j, "interfaceName", s.InterfaceName);
  GetInt(j, "interfaceIndex", s.InterfaceIndex);
  int speed = 0;
  if (GetInt(j, "speedLimitMbps", speed)) s.SpeedLimitMbps = speed;
  std::vector<std::string> steps;
  if (GetStrings(j, "steps", steps))
    for (auto& st : steps) s.Steps.emplace_back(std::move(st));
  if (j.is_object()) {
    if (auto it = j.find("apiTry"); it != j.end() && it->is_object()) {
      engine::APITry t;
      GetInt(*it, "n", t.N);
      GetInt(*it, "of", t.Of);
      s.APITry = t;
    }
  }
  GetString(j, "fail", s.Fail);
  GetInt(j, "apiSilentSinceMs", s.APISilentSinceMs);
  GetString(j, "foreignVpn", s.ForeignVPN);
  GetString(j, "offeredCountry", s.OfferedCountry);
  return s;
}

std::string Describe(const Snapshot& s) {
  const std::string& st = s.State.str();
  if (st == "error") return s.Message.empty() ? "Ошибка подключения" : "Ошибка: " + s.Message;
  if (st == "blocked") return s.Message.empty() ? "Подключение невозможно" : s.Message;
  if (st == "failover") return "Переключаемся на запасной узел…";
  if (st == "connected") {
    std::string place = s.City.empty() ? s.Country : s.City + ", " + s.Country;
    return place.empty() ? "Подключено" : "Подключено — " + place;
  }
  if (st == "preparing") return s.Message == "Переподключаемся" ? "Нет связи с сервером" : "Получаем маршрут…";
  if (st == "connecting") return "Подключаемся…";
  if (st == "reconnecting") return fmt::format("Восстанавливаем связь ({} из {})…", s.Attempt, s.MaxAttempts);
  if (st == "disconnecting") return "Отключаемся…";
  return "Отключено";
}

}  // namespace ruvo::engine
