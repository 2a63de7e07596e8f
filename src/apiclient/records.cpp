#include "apiclient/records.h"

namespace ruvo::apiclient {

Json ToJson(const RoutePreference& p) {
  Json j = Json::object();
  PutOmitEmpty(j, "mode", p.Mode);
  PutOmitEmpty(j, "countryCode", p.CountryCode);
  PutOmitEmpty(j, "nodeId", p.NodeID);
  PutOmitEmpty(j, "protocol", p.Protocol);
  return j;
}

RoutePreference RoutePreferenceFromJson(const Json& j) {
  RoutePreference p;
  GetString(j, "mode", p.Mode);
  GetString(j, "countryCode", p.CountryCode);
  GetString(j, "nodeId", p.NodeID);
  GetString(j, "protocol", p.Protocol);
  return p;
}

Json ToJson(const TelemetrySample& s) {
  Json j = Json::object();
  j["assignmentId"] = s.AssignmentID;
  PutTime(j, "startedAt", s.StartedAt);
  PutTime(j, "endedAt", s.EndedAt);
  j["bytesUp"] = s.BytesUp;
  j["bytesDown"] = s.BytesDown;
  j["reconnects"] = s.Reconnects;
  PutOmitEmpty(j, "errorClass", s.ErrorClass);
  return j;
}

TelemetrySample TelemetrySampleFromJson(const Json& j) {
  TelemetrySample s;
  GetString(j, "assignmentId", s.AssignmentID);
  GetTime(j, "startedAt", s.StartedAt);
  GetTime(j, "endedAt", s.EndedAt);
  GetInt(j, "bytesUp", s.BytesUp);
  GetInt(j, "bytesDown", s.BytesDown);
  GetInt(j, "reconnects", s.Reconnects);
  GetString(j, "errorClass", s.ErrorClass);
  return s;
}

namespace {
std::string failPart(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (out.size() == 48) break;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    out += ok ? c : '_';
  }
  return out.empty() ? "unknown" : out;
}
}  // namespace

std::string FailHeader(std::string_view reason, std::string_view detail) {
  return failPart(reason) + ";" + failPart(detail.empty() ? std::string_view("none") : detail);
}

}  // namespace ruvo::apiclient
