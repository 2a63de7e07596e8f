// libFuzzer target: what the window's page can send. The first byte picks the reader:
//   0: an app address — a path that is served stays under the resource folder, with no
//      ".", ".." or empty segment, no backslash and no NUL;
//   1: a posted call — it never throws; an accepted one names a known method and carries
//      an array of arguments;
//   2: a text the host writes into a script — answers and events are ASCII and read back
//      as the same JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "window_linux/assets.h"
#include "window_linux/page_call.h"

namespace {

void checkPath(std::string_view rest) {
  const std::string root = "/r";
  auto p = ruvo::window::AssetPath("ruvo://app/" + std::string(rest), root);
  if (!p) return;
  if (!p->starts_with("/r/") || p->find('\0') != std::string::npos || p->find('\\') != std::string::npos) std::abort();
  std::string_view tail = std::string_view(*p).substr(3);
  size_t at = 0;
  while (true) {
    size_t next = tail.find('/', at);
    std::string_view seg = tail.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (seg.empty() || seg == "." || seg == "..") std::abort();
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
}

void checkCall(std::string_view text) {
  auto c = ruvo::window::ReadCall(text, [](std::string_view m) { return m == "Connect" || m == "Echo"; });
  if (!c) {
    if (c.error().empty()) std::abort();
    return;
  }
  if ((c->method != "Connect" && c->method != "Echo") || !c->args.is_array()) std::abort();
}

void checkScriptText(std::string_view text) {
  const std::string s(text);
  const std::string answer = ruvo::window::ValueAnswer(ruvo::Json(s));
  const std::string emitted = ruvo::window::EmitScript(s, ruvo::Json::array({s}));
  for (unsigned char ch : answer + emitted)
    if (ch >= 0x80 || ch < 0x20) std::abort();
  auto back = ruvo::ParseJson(answer);
  if (!back || !back->contains("value") || !(*back)["value"].is_string()) std::abort();
  // Valid UTF-8 comes back byte for byte (invalid sequences are replaced).
  if (ruvo::ValidUTF8(s) && (*back)["value"] != s) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: checkPath(in); break;
    case 1: checkCall(in); break;
    default: checkScriptText(in); break;
  }
  return 0;
}
