#include "servicepipe/records.h"

#include <openssl/crypto.h>

#include "core/base64.h"

namespace ruvo::servicepipe {
namespace {

Result<Json> parseObject(std::string_view text, std::string_view what) {
  auto j = ParseJson(text);
  if (!j) return Fail(Wrap(j.error(), fmt::format("winsvc: {}", what)));
  if (!j->is_object()) return Fail(Errorf("winsvc: {}: ожидался объект JSON", what));
  return j;
}

// Checks that a raw member is one JSON value and returns its compact text.
Result<std::string> compactRaw(std::string_view raw, std::string_view key) {
  auto j = ParseJson(raw);
  if (!j) return Fail(Wrap(j.error(), fmt::format("winsvc: поле {}", key)));
  return DumpJson(*j);
}

Json statusJson(const ServiceStatus& s) {
  Json j = Json::object();
  j["seq"] = s.seq;
  j["snapshot"] = engine::SnapshotJson(s.snapshot);
  j["live"] = s.live;
  j["killSwitch"] = s.killSwitch;
  PutOmitEmpty(j, "account", s.account);
  PutOmitEmpty(j, "activeId", s.activeId);
  return j;
}

ServiceStatus statusFromJson(const Json& j) {
  ServiceStatus s;
  if (auto it = j.find("seq"); it != j.end() && it->is_number_unsigned()) s.seq = it->get<std::uint64_t>();
  if (auto it = j.find("snapshot"); it != j.end() && it->is_object()) s.snapshot = engine::SnapshotFromJson(*it);
  GetBool(j, "live", s.live);
  GetBool(j, "killSwitch", s.killSwitch);
  GetString(j, "account", s.account);
  GetString(j, "activeId", s.activeId);
  return s;
}

}  // namespace

void ConnectRequest::Wipe() {
  OPENSSL_cleanse(privateKey.data(), privateKey.size());
  privateKey.clear();
}

Result<std::string> EncodeConnectRequest(const ConnectRequest& r) {
  // The raw members go in as text so that the envelope keeps its own members and
  // numbers as the window holds them; the other members come from the JSON writer.
  std::string envelope = "null";
  if (!r.envelope.empty()) {
    auto e = compactRaw(r.envelope, "envelope");
    if (!e) return Fail(e.error());
    envelope = std::move(*e);
  }
  std::string keyset;
  if (!r.keyset.empty()) {
    auto k = compactRaw(r.keyset, "keyset");
    if (!k) return Fail(k.error());
    keyset = std::move(*k);
  }
  Json j = Json::object();
  j["deviceId"] = r.deviceId;
  if (!r.ids.empty()) j["ids"] = r.ids;
  j["killSwitch"] = r.killSwitch;
  PutOmitEmpty(j, "killSwitchHoldCapSec", r.killSwitchHoldCapSec);
  j["allowLan"] = r.allowLan;
  j["countryPinned"] = r.countryPinned;
  if (!r.doors.empty()) j["doors"] = r.doors;
  if (!r.doorPorts.empty()) j["doorPorts"] = r.doorPorts;
  j["account"] = r.account;
  if (!r.privateKey.empty()) j["privateKey"] = Base64Encode(r.privateKey);
  std::string body = DumpJson(j);  // {"deviceId":...}
  if (auto it = j.find("privateKey"); it != j.end()) {
    auto& s = it->get_ref<std::string&>();
    OPENSSL_cleanse(s.data(), s.size());
  }
  std::string out;
  out.reserve(body.size() + envelope.size() + keyset.size() + 32);
  out += "{\"envelope\":";
  out += envelope;
  out += ',';
  out.append(body, 1, body.size() - 2);
  if (!keyset.empty()) {
    out += ",\"keyset\":";
    out += keyset;
  }
  out += '}';
  OPENSSL_cleanse(body.data(), body.size());
  return out;
}

Result<ConnectRequest> DecodeConnectRequest(std::string_view text) {
  auto j = parseObject(text, "запрос подключения");
  if (!j) return Fail(j.error());
  ConnectRequest r;
  if (auto it = j->find("envelope"); it != j->end() && !it->is_null()) r.envelope = DumpJson(*it);
  GetString(*j, "deviceId", r.deviceId);
  GetStrings(*j, "ids", r.ids);
  GetBool(*j, "killSwitch", r.killSwitch);
  GetInt(*j, "killSwitchHoldCapSec", r.killSwitchHoldCapSec);
  GetBool(*j, "allowLan", r.allowLan);
  GetBool(*j, "countryPinned", r.countryPinned);
  GetStrings(*j, "doors", r.doors);
  if (auto it = j->find("doorPorts"); it != j->end() && it->is_array())
    for (const Json& p : *it)
      if (p.is_number_integer() && p.get<std::int64_t>() >= 1 && p.get<std::int64_t>() <= 65535)
        r.doorPorts.push_back(static_cast<int>(p.get<std::int64_t>()));
  GetString(*j, "account", r.account);
  std::string key64;
  if (GetString(*j, "privateKey", key64) && !key64.empty()) {
    auto key = Base64Decode(key64);
    OPENSSL_cleanse(key64.data(), key64.size());
    if (auto it = j->find("privateKey"); it != j->end()) {
      auto& s = it->get_ref<std::string&>();
      OPENSSL_cleanse(s.data(), s.size());
    }
    if (!key) return Fail(Wrap(key.error(), "winsvc: поле privateKey"));
    r.privateKey = std::move(*key);
  }
  if (auto it = j->find("keyset"); it != j->end() && !it->is_null()) r.keyset = DumpJson(*it);
  return r;
}

std::string EncodeReply(const Reply& r) {
  Json j = Json::object();
  j["accepted"] = r.accepted;
  PutOmitEmpty(j, "seq", r.seq);
  PutOmitEmpty(j, "error", r.error);
  return DumpJson(j);
}

Result<Reply> DecodeReply(std::string_view text) {
  auto j = parseObject(text, "ответ службы");
  if (!j) return Fail(j.error());
  Reply r;
  GetBool(*j, "accepted", r.accepted);
  if (auto it = j->find("seq"); it != j->end() && it->is_number_unsigned()) r.seq = it->get<std::uint64_t>();
  GetString(*j, "error", r.error);
  return r;
}

std::string EncodeServiceStatus(const ServiceStatus& s) { return DumpJson(statusJson(s)); }

Result<ServiceStatus> DecodeServiceStatus(std::string_view text) {
  auto j = parseObject(text, "состояние службы");
  if (!j) return Fail(j.error());
  return statusFromJson(*j);
}

std::string EncodeDiagnose(const Diagnose& d) {
  Json j = statusJson(d.status);
  if (!d.notes.empty()) j["notes"] = d.notes;
  return DumpJson(j);
}

Result<Diagnose> DecodeDiagnose(std::string_view text) {
  auto j = parseObject(text, "диагностика службы");
  if (!j) return Fail(j.error());
  Diagnose d;
  d.status = statusFromJson(*j);
  GetStrings(*j, "notes", d.notes);
  return d;
}

}  // namespace ruvo::servicepipe
