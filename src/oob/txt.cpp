/*
 * Turns DNS TXT data into signed blobs. JSON answers are read by TXTRecords, which unquotes each
 * data string. Wire-format answers go through c-ares in WireTXTStrings, which rejoins the
 * character-strings of each record; DNSQuery builds the wire query those answers respond to. Each
 * TXT string is meant to be a chunk "rd1:v:i:n:data". AssembleTXTBlobs groups chunks by version
 * and count, joins complete groups in index order and hands the result to ParseCompactBlob.
 * ParseCompactBlob turns "kid.payload.sig" into a JSON object with payload, sig and kid members.
 */
#include "oob/txt.h"

#include <algorithm>
#include <map>

#include <ares.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/text.h"

namespace ruvo::oob {
namespace {

// Only ASCII space, tab, CR and LF are trimmed.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

void appendJSONString(std::string& out, std::string_view s) {
  // Every part was checked against a base64url or id alphabet: nothing to escape.
  out += '"';
  out += s;
  out += '"';
}

}  // namespace

// Surrounding whitespace is dropped, then exactly two dots are required. "k1.AAA.BBB" gives
// {"payload":"AAA","sig":"BBB","kid":"k1"}, while "a.b" and "a.b.c.d" give nullopt. The kid is 1
// to 64 characters; payload and sig must not be empty.
std::optional<std::string> ParseCompactBlob(std::string_view text) {
  static const RE2 kid("[A-Za-z0-9_-]{1,64}");
  static const RE2 part("[A-Za-z0-9_-]+");
  text = trim(text);
  const size_t a = text.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = text.find('.', a + 1);
  if (b == std::string_view::npos || text.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view k = text.substr(0, a), payload = text.substr(a + 1, b - a - 1), sig = text.substr(b + 1);
  if (!RE2::FullMatch(k, kid) || !RE2::FullMatch(payload, part) || !RE2::FullMatch(sig, part)) return std::nullopt;
  std::string out = "{\"payload\":";
  appendJSONString(out, payload);
  out += ",\"sig\":";
  appendJSONString(out, sig);
  out += ",\"kid\":";
  appendJSONString(out, k);
  out += '}';
  return out;
}

std::optional<Chunk> ParseChunk(std::string_view text) {
  // The digit bounds keep stoull and stoi within range, so they cannot throw. Data may contain
  // dots, so a compact blob can be split anywhere.
  static const RE2 re(R"(rd1:([0-9]{1,16}):([0-9]{1,2}):([0-9]{1,2}):([A-Za-z0-9._-]{1,255}))");
  std::string v, i, n, data;
  if (!RE2::FullMatch(text, re, &v, &i, &n, &data)) return std::nullopt;
  Chunk c{.v = std::stoull(v), .index = std::stoi(i), .count = std::stoi(n), .data = std::move(data)};
  // Indexes are 1-based. "rd1:7:2:3:xyz" is part 2 of 3 of version 7; index 0, count 0 and an
  // index above the count are rejected.
  if (c.index == 0 || c.count == 0 || c.index > c.count) return std::nullopt;
  return c;
}

// Chunks of the same version that claim different counts form separate groups, and a repeated
// index keeps its last data. Since every index lies in 1..count, a map as large as the count holds
// every part. The std::map joins parts in ascending index. With v3 parts 1/2 and 2/2 and only v5
// part 1/2, only the v3 blob comes out.
std::vector<std::string> AssembleTXTBlobs(const std::vector<std::string>& strings) {
  // (v, count) → index → data; groups kept in first-seen order for a stable sort.
  std::vector<std::pair<std::pair<std::uint64_t, int>, std::map<int, std::string>>> groups;
  for (const std::string& s : strings) {
    auto c = ParseChunk(s);
    if (!c) continue;
    const auto key = std::make_pair(c->v, c->count);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) {
      groups.push_back({key, {}});
      it = groups.end() - 1;
    }
    it->second[c->index] = std::move(c->data);
  }
  std::vector<std::pair<std::uint64_t, std::string>> blobs;
  for (const auto& [key, parts] : groups) {
    if (static_cast<int>(parts.size()) != key.second) continue;
    std::string joined;
    for (const auto& [index, data] : parts) joined += data;
    if (auto blob = ParseCompactBlob(joined)) blobs.emplace_back(key.first, std::move(*blob));
  }
  // Newest version first; the stable sort keeps first-seen order among equal versions.
  std::stable_sort(blobs.begin(), blobs.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<std::string> out;
  out.reserve(blobs.size());
  for (auto& [v, b] : blobs) out.push_back(std::move(b));
  return out;
}

// Unquoted text comes back trimmed and unchanged. Quoted text keeps only what lies inside the
// quotes, joining the segments, and a backslash takes the next character literally: "ab" "c\"d"
// gives abc"d.
std::string UnquoteTXT(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.front() != '"') return std::string(text);
  std::string out;
  bool inside = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '"') {
      inside = !inside;
    } else if (inside && c == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (inside) {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> TXTRecords(std::string_view json) {
  std::vector<std::string> out;
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return out;
  auto answer = doc.find("Answer");
  if (answer == doc.end() || !answer->is_array()) return out;
  for (const auto& rr : *answer) {
    if (!rr.is_object()) continue;
    auto type = rr.find("type");
    auto data = rr.find("data");
    // Only entries of type TXT with string data count; other types, such as CNAME 5, are skipped.
    if (type == rr.end() || !type->is_number_integer() || type->get<std::int64_t>() != kTypeTXT) continue;
    if (data == rr.end() || !data->is_string()) continue;
    out.push_back(UnquoteTXT(data->get<std::string>()));
  }
  return out;
}

// One trailing dot is dropped. Labels must be 1 to 63 bytes and the name at most 253, so "a..b" or
// a leading dot rejects the name. The header carries id 0, the RD flag and one question; "a.bc" is
// encoded as 1 'a' 2 'b' 'c' 0, then the type and class.
std::optional<std::string> DNSQuery(std::string_view name, std::uint16_t type) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return std::nullopt;
  std::string q = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};  // id 0, RD, one question
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const size_t len = dot - start;
    if (len == 0 || len > 63) return std::nullopt;
    q += static_cast<char>(len);
    q.append(name.substr(start, len));
    start = dot + 1;
  }
  q += '\0';
  q += static_cast<char>(type >> 8);
  q += static_cast<char>(type & 0xff);
  q += '\0';
  q += '\1';  // class IN
  return q;
}

// A DNS message is at most 65535 bytes, which also keeps the int length given to c-ares in range.
// record_start marks the first character-string of each record, so the strings of one record are
// joined into a single entry; ares_free_data frees the whole list.
std::vector<std::string> WireTXTStrings(std::string_view message) {
  std::vector<std::string> out;
  if (message.size() > 65535) return out;
  ares_txt_ext* txt = nullptr;
  if (ares_parse_txt_reply_ext(reinterpret_cast<const unsigned char*>(message.data()),
                               static_cast<int>(message.size()), &txt) != ARES_SUCCESS)
    return out;
  for (ares_txt_ext* t = txt; t; t = t->next) {
    const std::string_view s(reinterpret_cast<const char*>(t->txt), t->length);
    if (t->record_start || out.empty())
      out.emplace_back(s);
    else
      out.back().append(s);
  }
  ares_free_data(txt);
  return out;
}

}  // namespace ruvo::oob
