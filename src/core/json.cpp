#include "core/json.h"

#include "core/timefmt.h"

namespace ruvo {

const Error ErrJsonTooDeep = Error::New("JSON: слишком глубокая вложенность");

namespace {

// The deepest nesting of arrays and objects in `text`, counted over the structural
// characters outside strings; stops counting once `limit` is passed. For valid JSON this
// is exactly the document's depth; whatever it says of invalid text does not matter,
// since the parser then refuses the text anyway.
int nestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        if (deepest > limit) return deepest;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  // nlohmann's parser itself keeps its own stack on the heap, but the document it
  // builds would be copied, compared and written recursively: refuse deep nesting first.
  if (nestingDepth(text, kJsonMaxDepth) > kJsonMaxDepth) return Fail(ErrJsonTooDeep);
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
  if (it->is_number_unsigned()) {
    std::uint64_t u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return true;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Only whole values inside the 64-bit range convert (2^63 itself does not fit).
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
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
