#include "app/diag_document.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "apiclient/url.h"
#include "core/text.h"
#include "deploy/deploy.h"

namespace ruvo::app {
namespace {

bool allOf(std::string_view s, auto pred) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
}

// Invalid UTF-8 bytes become U+FFFD, so that the document can always be written.
std::string repairUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    std::uint32_t r = 0;
    const size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      AppendRune(out, 0xFFFD);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

Json attrList(const std::vector<std::pair<std::string, std::string>>& kv) {
  Json a = Json::array();
  for (const auto& [k, v] : kv) a.push_back(Json{{"key", k}, {"value", Json{{"stringValue", repairUTF8(v)}}}});
  return a;
}

std::string hostOf(std::string_view url) {
  auto u = apiclient::ParseURL(url);
  return u ? ToLowerASCII(u->host) : std::string();
}

}  // namespace

bool IsLowerUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool ValidDiagUpload(const apiclient::DiagUpload& up, std::string_view baseURL) {
  if (!IsLowerUUID(up.U) || !IsLowerUUID(up.SID)) return false;
  if (up.E.empty() || up.E.size() > 12 || !allOf(up.E, [](unsigned char c) { return std::isdigit(c) != 0; }))
    return false;
  if (up.S.size() < 16 || up.S.size() > 64 ||
      !allOf(up.S, [](unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == '-'; }))
    return false;
  std::string base(baseURL);
  while (base.ends_with('/')) base.pop_back();
  if (up.URL == base + "/diag/log") return true;
  // With the built-in base, any of the control plane's own domains will do.
  const deploy::Definition& d = deploy::Current();
  std::string builtIn(d.apiBase);
  while (builtIn.ends_with('/')) builtIn.pop_back();
  if (base != builtIn || !up.URL.starts_with("https://") || !up.URL.ends_with("/diag/log")) return false;
  const std::string_view hostPart = std::string_view(up.URL).substr(8, up.URL.size() - 8 - 9);
  if (hostPart.empty() || hostPart.find_first_of("/?#@:") != std::string_view::npos) return false;
  const std::string host = ToLowerASCII(hostPart);
  if (host == hostOf(d.apiBase)) return true;
  return std::any_of(d.alternateDomains.begin(), d.alternateDomains.end(),
                     [&](std::string_view dom) { return ToLowerASCII(dom) == host; });
}

Time DiagUploadExpiry(const apiclient::DiagUpload& up) {
  std::int64_t e = 0;
  std::from_chars(up.E.data(), up.E.data() + up.E.size(), e);
  return Time{} + std::chrono::seconds(e);
}

std::vector<std::string> DiagTail(const std::vector<std::string>& lines, std::size_t limit) {
  std::vector<std::string> pieces;
  for (const std::string& line : lines) {
    std::string_view rest = line;
    if (rest.empty()) pieces.emplace_back();
    while (!rest.empty()) {
      std::string p = TruncateUTF8(rest, kDiagPiece);
      // A byte that is no character at all would never fit: take it alone.
      if (p.empty()) p = std::string(rest.substr(0, 1));
      rest.remove_prefix(p.size());
      pieces.push_back(std::move(p));
    }
  }
  std::size_t total = 0, first = pieces.size();
  while (first > 0 && total + pieces[first - 1].size() + 1 <= limit) {
    total += pieces[first - 1].size() + 1;
    --first;
  }
  return {std::make_move_iterator(pieces.begin() + static_cast<std::ptrdiff_t>(first)),
          std::make_move_iterator(pieces.end())};
}

Json BuildDiagDocument(const DiagDocument& d) {
  const std::int64_t base =
      std::chrono::duration_cast<std::chrono::nanoseconds>(d.SentAt.time_since_epoch()).count();
  Json records = Json::array();
  const Json attrs = attrList(d.RecordAttrs);
  for (size_t i = 0; i < d.Lines.size(); ++i)
    records.push_back(Json{{"timeUnixNano", std::to_string(base + static_cast<std::int64_t>(i))},
                           {"body", Json{{"stringValue", repairUTF8(d.Lines[i])}}},
                           {"attributes", attrs}});
  Json doc = Json::object();
  doc["resourceLogs"] = Json::array(
      {Json{{"resource", Json{{"attributes", attrList(d.Resource)}}},
            {"scopeLogs", Json::array({Json{{"scope", Json{{"name", "ruvo-client"}}}, {"logRecords", records}}})}}});
  if (d.SentAtMs) doc["sentAtMs"] = *d.SentAtMs;
  return doc;
}

Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail(Error::New("gzip: не удалось начать сжатие"));
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t n = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail(Error::New("gzip: сжатие не завершилось"));
  out.resize(n);
  return out;
}

Result<std::string> PackDiagDocument(const DiagDocument& d) { return Gzip(DumpJson(BuildDiagDocument(d))); }

}  // namespace ruvo::app
