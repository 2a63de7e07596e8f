#include "core/json.h"

#include "core/timefmt.h"

namespace ruvo {

Result<Json> ParseJson(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Error::New("неверный JSON"));
  return j;
}

std::string DumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void PutTime(Json& j, const char* key, Time t) { j[key] = FormatRFC3339(t); }

bool GetString(const Json& j, const char* key, std::string& out) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool GetBool(const Json& j, const char* key, bool& out) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool GetInt(const Json& j, const char* key, std::int64_t& out) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  if (it == j.end()) return false;
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return true;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d != static_cast<double>(static_cast<std::int64_t>(d))) return false;
    out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

bool GetInt(const Json& j, const char* key, int& out) {
  std::int64_t v;
  if (!GetInt(j, key, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool GetTime(const Json& j, const char* key, Time& out) {
  std::string s;
  if (!GetString(j, key, s)) return false;
  auto t = ParseRFC3339(s);
  if (!t) return false;
  out = *t;
  return true;
}

bool GetTime(const Json& j, const char* key, std::optional<Time>& out) {
  Time t;
  if (!GetTime(j, key, t)) return false;
  out = t;
  return true;
}

bool GetStrings(const Json& j, const char* key, std::vector<std::string>& out) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return false;
  std::vector<std::string> v;
  for (const auto& e : *it)
    if (e.is_string()) v.push_back(e.get<std::string>());
  out = std::move(v);
  return true;
}

}  // namespace ruvo
