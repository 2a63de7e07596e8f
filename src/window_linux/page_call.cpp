/*
 * ReadCall checks a page's message: size cap, a JSON object, a non-empty string method, optional
 * array args (empty by default) and a method the caller's known predicate accepts. ValueAnswer and
 * ErrorAnswer build the {value} or {error} reply that the bridge script's call resolves or rejects
 * on. EmitScript builds the script that hands an event to listeners. BridgeScript puts the method
 * list into a script that installs a frozen window.ruvo with UI stubs, on and off, host helpers
 * and link handling.
 */
#include "window_linux/page_call.h"

#include <fmt/format.h>

namespace ruvo::window {

namespace {

// The page's JavaScript reads these as JSON: ASCII only, so no byte of a text can end a
// script string early, and invalid UTF-8 in a value is replaced rather than thrown on.
std::string dumpForScript(const Json& j) { return j.dump(-1, ' ', true, Json::error_handler_t::replace); }

}  // namespace

std::expected<PageCall, std::string> ReadCall(std::string_view text,
                                              const std::function<bool(std::string_view)>& known) {
  // The size is checked before parsing, so an oversized text is never parsed.
  if (text.size() > kMaxCallBytes)
    return std::unexpected(fmt::format("вызов отклонён: больше {} байт", kMaxCallBytes));
  auto doc = ParseJson(text);
  if (!doc) return std::unexpected("вызов отклонён: не JSON (" + doc.error().Message() + ")");
  if (!doc->is_object()) return std::unexpected(std::string("вызов отклонён: ожидается объект {method, args}"));
  auto m = doc->find("method");
  // get_ref checks for an empty name without copying it.
  if (m == doc->end() || !m->is_string() || m->get_ref<const std::string&>().empty())
    return std::unexpected(std::string("вызов отклонён: нет имени метода (\"method\")"));
  PageCall call{.method = m->get<std::string>(), .args = Json::array()};
  if (auto a = doc->find("args"); a != doc->end()) {
    if (!a->is_array()) return std::unexpected(std::string("вызов отклонён: аргументы (\"args\") — не список"));
    call.args = std::move(*a);
  }
  if (!known(call.method)) {
    // The name shown is cut to 64 bytes; a cut through a multibyte character is replaced by
    // dumpForScript instead of throwing.
    std::string shown = call.method.size() > 64 ? call.method.substr(0, 64) + "…" : call.method;
    return std::unexpected("вызов отклонён: неизвестный метод " + dumpForScript(Json(shown)));
  }
  return call;
}

// The script's call resolves with m.value, or null when "value" is absent.
std::string ValueAnswer(const Json& value) { return dumpForScript(Json{{"value", value}}); }

// A string "error" makes the script's call reject with that text.
std::string ErrorAnswer(std::string_view text) { return dumpForScript(Json{{"error", std::string(text)}}); }

std::string EmitScript(std::string_view event, const Json& payload) {
  // The window.ruvo guard makes the script a no-op on a page without the bridge.
  return fmt::format("window.ruvo&&window.ruvo.__emit({},{});", dumpForScript(Json(std::string(event))),
                     dumpForScript(payload));
}

namespace {

// Returning early when window.ruvo exists makes a repeated injection harmless, and the
// non-configurable property keeps a page from replacing it. Page methods answer through promises
// that resolve or reject on the host's JSON reply.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  if (window.ruvo) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ui;
  const methods = __METHODS__;
  const text = (e) => (e && typeof e === "object" && "message" in e) ? String(e.message) : String(e);
  const call = (method, args) => new Promise((resolve, reject) => {
    if (!handler) { reject("окно недоступно"); return; }
    let body;
    try { body = JSON.stringify({ method, args }); } catch (e) { reject(text(e)); return; }
    handler.postMessage(body).then((answer) => {
      let m;
      try { m = JSON.parse(answer); } catch (e) { reject("ответ окна не разобран"); return; }
      if (m && typeof m.error === "string") reject(m.error);
      else resolve(m && "value" in m ? m.value : null);
    }, (e) => reject(text(e)));
  });
  const UI = Object.create(null);
  for (const name of methods) UI[name] = (...args) => call(name, args);
  const listeners = new Map();
  const on = (event, fn) => {
    if (typeof fn !== "function") return;
    let set = listeners.get(event);
    if (!set) listeners.set(event, set = new Set());
    set.add(fn);
  };
  const off = (event, fn) => { const set = listeners.get(event); if (set) set.delete(fn); };
  const emit = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const fn of [...set]) {
      try { fn(payload); } catch (e) { console.error("ruvo: обработчик события " + event + ": " + text(e)); }
    }
  };
  const host = Object.freeze({
    os: "linux",
    openURL: (url) => call("host.openURL", [String(url)]),
    clipboard: (value) => call("host.clipboard", [String(value)]),
  });
  // A link out of the app goes to the browser here, before the engine starts a
  // navigation (which it would begin by connecting to the link's host); the host refuses
  // whatever navigation gets past this anyway. Runs last, so a page's own handler that
  // takes the click wins.
  const follow = (e) => {
    if (e.defaultPrevented || (e.type === "click" && e.button !== 0) || (e.type === "auxclick" && e.button !== 1)) return;
    const a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
    if (!a) return;
    let url;
    try { url = new URL(a.getAttribute("href"), document.baseURI); } catch (err) { return; }
    if (url.protocol === "ruvo:" && url.host === "app" && e.type === "click" && a.target !== "_blank") return;
    e.preventDefault();
    if (url.protocol === "https:" || url.protocol === "http:") call("host.openURL", [url.href]).catch(() => {});
  };
  window.addEventListener("click", follow);
  window.addEventListener("auxclick", follow);
  Object.defineProperty(window, "ruvo", {
    value: Object.freeze({ UI: Object.freeze(UI), on, off, host, __emit: emit }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

}  // namespace

// The names become a JSON array, so quotes or non-ASCII in a name cannot break the script.
std::string BridgeScript(const std::vector<std::string>& methods) {
  Json names = Json::array();
  for (const std::string& m : methods) names.push_back(m);
  std::string s(kScript);
  const std::string_view mark = "__METHODS__";
  // Only the first marker is replaced; kScript holds exactly one.
  s.replace(s.find(mark), mark.size(), dumpForScript(names));
  return s;
}

}  // namespace ruvo::window
