/*
 * Runs the app's single GTK window, whose WebKit view shows the embedded interface and carries the
 * page's calls to the program. App::Claim settles the single instance first, using the session bus
 * or else a socket in the runtime folder. Run then installs the options, starts the GTK main loop
 * and builds the window on the first activation. Inside the view, serve answers ruvo addresses
 * from GResources, decide refuses navigation outside the app, and call checks each posted message:
 * it handles host methods itself and passes the rest to Options::call, whose answer comes back
 * through the main loop. Window handles share a State with Run; they queue their work onto the
 * loop and read impl there, and Run clears impl and rejects open questions once the loop ends.
 */
#include "window_linux/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>

#include "core/build_info.h"
#include "window_linux/assets.h"
#include "window_linux/instance_socket.h"
#include "window_linux/page_call.h"

namespace ruvo::window {

namespace {

// Runs `fn` on the main loop. Always queued (never run on the calling thread), so a
// caller on another thread never touches GTK, also before the loop runs or after it
// ends (then the function never runs).
void onMain(std::function<void()> fn) {
  // g_idle_add_full owns the heap copy of fn: the destroy notify deletes it after its single run,
  // or when the source is dropped without running.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

bool isWebLink(const std::string& url) {
  // With no flags the text must be an absolute URI; a relative one fails to parse and gives false,
  // as do a missing scheme, a scheme other than http or https in any letter case, or an empty
  // host.
  GUri* u = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return false;
  const char* scheme = g_uri_get_scheme(u);
  const char* host = g_uri_get_host(u);
  bool ok = scheme && (g_ascii_strcasecmp(scheme, "https") == 0 || g_ascii_strcasecmp(scheme, "http") == 0) && host &&
            *host;
  g_uri_unref(u);
  return ok;
}

// Only the host of an address goes to the log: the rest may carry a payment key.
std::string hostOf(const std::string& url) {
  // Unparsable text is logged as ?; otherwise only the scheme and host are joined with ://, each
  // empty when missing, so the path, query and fragment never reach the log.
  GUri* u = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return "?";
  std::string out = std::string(g_uri_get_scheme(u) ? g_uri_get_scheme(u) : "") + "://" +
                    (g_uri_get_host(u) ? g_uri_get_host(u) : "");
  g_uri_unref(u);
  return out;
}

// The window icon: the app's mark on its background colour.
constexpr std::string_view kIconSVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">)"
    R"(<rect width="256" height="256" rx="56" fill="#0f121a"/>)"
    R"(<path d="M128 40 L204 72 V128 C204 172 172 204 128 220 C84 204 52 172 52 128 V72 Z" fill="none" )"
    R"(stroke="#3d7bff" stroke-width="16" stroke-linejoin="round"/>)"
    R"(<path d="M100 168 V92 H134 C152 92 162 102 162 118 C162 132 152 142 136 142 L164 168" fill="none" )"
    R"(stroke="#ffffff" stroke-width="14" stroke-linecap="round" stroke-linejoin="round"/></svg>)";

// Renders kIconSVG through GdkPixbuf's svg loader; returns null when no svg loader exists or the
// data fails to load, otherwise a pixbuf the caller owns and must unref.
GdkPixbuf* iconPixbuf() {
  GdkPixbufLoader* l = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (!l) return nullptr;
  GdkPixbuf* pb = nullptr;
  if (gdk_pixbuf_loader_write(l, reinterpret_cast<const guchar*>(kIconSVG.data()), kIconSVG.size(), nullptr) &&
      gdk_pixbuf_loader_close(l, nullptr)) {
    // The loader owns the pixbuf it hands out, so the extra reference keeps it alive after the
    // loader is unreferenced below.
    pb = gdk_pixbuf_loader_get_pixbuf(l);
    if (pb) g_object_ref(pb);
  }
  g_object_unref(l);
  return pb;
}

}  // namespace

// What the handles share with the main loop. `impl` is read and written on the main
// loop only; `gone` and the open questions are guarded by `mu`.
struct State {
  // Set by Run before the loop starts and cleared after it ends; every handle task checks it on
  // the main loop, so a handle kept beyond Run finds it null.
  App::Impl* impl = nullptr;
  std::mutex mu;
  // Set once the loop has ended; AskYesNo checks it under mu, so no question is registered after
  // Run has rejected the open ones.
  bool gone = false;
  // Promises of unanswered AskYesNo calls. Each leaves the list once, under mu, either when its
  // box is answered or when Run takes the list, so set_value runs once per promise.
  std::vector<std::shared_ptr<std::promise<bool>>> questions;
};

struct App::Impl {
  // Owned reference from gtk_application_new, released in ~Impl.
  GtkApplication* app = nullptr;
  // Filled only on the path without a session bus; ~Impl closes its fd and unlinks its path when
  // the fd is non-negative.
  InstanceSocket sock;
  // GLib source watching sock.fd, added by Run; zero when there is none.
  guint sockSource = 0;
  Options o;
  // Bridge method names copied from o.methods; std::less<> lets call look up a string_view without
  // building a string.
  std::set<std::string, std::less<>> methods;
  // Shared with every Window handle, so it outlives Impl when a handle does.
  std::shared_ptr<State> state = std::make_shared<State>();
  // win and view are set by build and reset to null by the window's destroy signal; view holds no
  // reference of its own and lives inside win.
  GtkWidget* win = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web = nullptr;
  // Guards build: only the first activate builds, and later ones only present.
  bool activated = false;
  // Counts web process terminations over the window's life; it is never reset.
  int crashes = 0;

  // The socket watch is removed before the fd is closed, so its callback cannot run on a closed
  // descriptor; then the web context and application references are dropped.
  ~Impl() {
    if (sockSource) g_source_remove(sockSource);
    if (sock.fd >= 0) {
      ::close(sock.fd);
      ::unlink(sock.path.c_str());
    }
    if (web) g_object_unref(web);
    if (app) g_object_unref(app);
  }

  // Does nothing before build or after destroy. Deiconify comes first so a minimised window is
  // restored, then the window and all its children are shown and raised.
  void present() {
    if (!win) return;
    gtk_window_deiconify(GTK_WINDOW(win));
    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
  }

  // Hides without destroying, so win and view stay valid and the application keeps running.
  void hide() {
    if (win) gtk_widget_hide(win);
  }

  // Shows the question without a loop of its own: `answered` runs on the main loop when
  // the user answers or closes the box (false).
  void ask(const std::string& title, const std::string& text, std::function<void(bool)> answered) {
    // The box is parented to the window only while the window is visible; for a hidden or absent
    // window it stands alone, and keep_above brings it to the front either way.
    GtkWidget* d = gtk_message_dialog_new(win && gtk_widget_get_visible(win) ? GTK_WINDOW(win) : nullptr,
                                          GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, "%s",
                                          text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    // The callback is heap-owned by the signal closure, whose destroy notify deletes it when the
    // handler goes away with the destroyed dialog.
    auto* cb = new std::function<void(bool)>(std::move(answered));
    g_signal_connect_data(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint r, gpointer data) {
                            (*static_cast<std::function<void(bool)>*>(data))(r == GTK_RESPONSE_YES);
                            gtk_widget_destroy(GTK_WIDGET(dlg));
                          }),
                          cb, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
                          GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(d));
  }

  void build();
  void serve(WebKitURISchemeRequest* req);
  bool decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type);
  void call(JSCValue* value, WebKitScriptMessageReply* reply);
  Json hostCall(const PageCall& c, std::string& error);
};

namespace {

// Wraps the answer text as a JS string in the message's own JavaScript context and returns it as
// the reply; the local reference on v is then dropped.
void answer(JSCValue* from, WebKitScriptMessageReply* reply, const std::string& text) {
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(from), text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

}  // namespace

// Answers every ruvo request. A GET, or a request with no method, for an address AssetPath maps
// into resourceRoot is served from the registered GResources with ContentType's type. Everything
// else gets a 404 with the body not found. Every response carries the content security policy,
// nosniff and no-store headers.
void App::Impl::serve(WebKitURISchemeRequest* req) {
  const std::string uri = webkit_uri_scheme_request_get_uri(req);
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  GBytes* bytes = nullptr;
  std::string_view type = "text/plain";
  auto path = AssetPath(uri, o.resourceRoot);
  // A null method counts as GET; any other method, or an address outside the app, goes to the 404
  // path without a lookup.
  if (path && (!method || g_strcmp0(method, "GET") == 0)) {
    bytes = g_resources_lookup_data(path->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    type = ContentType(*path);
  }
  const bool found = bytes != nullptr;
  if (!found) {
    static constexpr char kNotFound[] = "not found";
    // The static bytes need no copy and are unreferenced at the end like looked-up ones.
    bytes = g_bytes_new_static(kNotFound, sizeof(kNotFound) - 1);
    type = "text/plain";
    // The logged address is cut to 200 characters.
    o.log.Warn("окно: адреса нет в приложении", {{"url", uri.substr(0, 200)}});
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, found ? 200 : 404, found ? "OK" : "Not Found");
  const std::string typeText(type);
  webkit_uri_scheme_response_set_content_type(resp, typeText.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  // The type goes into the headers as well: with headers of its own a response is read
  // by them alone.
  soup_message_headers_append(h, "Content-Type", typeText.c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  // The response and stream have been handed to the request, so the local references, and the one
  // on bytes, are dropped.
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Returns true when it has decided, false to leave WebKit's default. Response decisions only
// refuse types the engine cannot show. Every other decision is read as a navigation: a
// NAVIGATION_ACTION to an app address or about:blank is used, and all else is ignored.
bool App::Impl::decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the engine cannot show would become a download: the window saves nothing.
    if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(d))) {
      webkit_policy_decision_ignore(d);
      return true;
    }
    return false;
  }
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  const std::string url = raw ? raw : "";
  // Only the NAVIGATION_ACTION type passes here; a NEW_WINDOW_ACTION, even to an app address, is
  // ignored below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (IsAppURL(url) || url == "about:blank")) {
    webkit_policy_decision_use(d);
    return true;
  }
  webkit_policy_decision_ignore(d);
  // A link click or any user gesture counts as the user's own; a navigation a script starts
  // without one never reaches the browser.
  const bool followed = webkit_navigation_action_get_navigation_type(a) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                        webkit_navigation_action_is_user_gesture(a);
  // openExternal runs only for a followed http or https address and only when it is set; handed
  // records in the log whether a browser took it.
  const bool handed = followed && isWebLink(url) && o.openExternal && o.openExternal(url);
  o.log.Info("окно: переход вне приложения отклонён", {{"url", hostOf(url)}, {"browser", handed}});
  return true;
}

// Both host methods take exactly one string argument; an empty error means the returned Json is
// the answer's value. Any name other than host.openURL reaches the clipboard branch.
Json App::Impl::hostCall(const PageCall& c, std::string& error) {
  // For example, args ["x"] passes, while [], [1] or ["a", "b"] set the error and return null.
  const bool oneText = c.args.size() == 1 && c.args[0].is_string();
  if (!oneText) {
    error = c.method + ": ожидается один текст";
    return nullptr;
  }
  const std::string text = c.args[0].get<std::string>();
  if (c.method == "host.openURL") {
    if (!isWebLink(text)) {
      error = "host.openURL: открываются только адреса http и https";
      return nullptr;
    }
    // Without an openExternal hook the answer is the value false, not an error.
    return o.openExternal ? o.openExternal(text) : false;
  }
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
  return true;
}

// Answers every posted message once, either directly for refusals and host methods or later
// through the bridge's done. The checks run in order: the view must show an app address, the
// message must be a string, then ReadCall checks its size, JSON shape and name.
void App::Impl::call(JSCValue* value, WebKitScriptMessageReply* reply) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri || !IsAppURL(uri)) {
    answer(value, reply, ErrorAnswer("вызов отклонён: страница не приложения"));
    return;
  }
  if (!jsc_value_is_string(value)) {
    answer(value, reply, ErrorAnswer("вызов отклонён: ожидается текст JSON"));
    return;
  }
  GBytes* b = jsc_value_to_string_as_bytes(value);
  gsize n = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(b, &n));
  // The bytes end with the string's NUL, which is not part of the text.
  if (n > 0 && data[n - 1] == '\0') --n;
  // Empty bytes may give null data; it then reads as an empty text.
  auto c = ReadCall(std::string_view(data ? data : "", n), [this](std::string_view m) {
    return m == "host.openURL" || m == "host.clipboard" || methods.contains(m);
  });
  // The bytes are released only after ReadCall, because the view points into them; the PageCall
  // holds its own strings and Json.
  g_bytes_unref(b);
  if (!c) {
    o.log.Warn("окно: вызов страницы отклонён", {{"err", c.error()}});
    answer(value, reply, ErrorAnswer(c.error()));
    return;
  }
  if (c->method.starts_with(kHostPrefix)) {
    std::string error;
    Json v = hostCall(*c, error);
    answer(value, reply, error.empty() ? ValueAnswer(v) : ErrorAnswer(error));
    return;
  }
  if (!o.call) {
    answer(value, reply, ErrorAnswer("вызов отклонён: окно без моста"));
    return;
  }
  // value and reply are referenced because done may run after this handler returns and on another
  // thread; the queued main-loop task drops both references after answering.
  g_object_ref(value);
  webkit_script_message_reply_ref(reply);
  // once drops any second done call, so the reply is answered and the references released a single
  // time.
  auto once = std::make_shared<std::atomic<bool>>(false);
  o.call(c->method, c->args, [value, reply, once](Reply r) {
    if (once->exchange(true)) return;
    std::string text = r.error ? ErrorAnswer(*r.error) : ValueAnswer(r.value);
    // The answer text is built on the thread that called done; only the WebKit calls move to the
    // main loop.
    onMain([value, reply, text = std::move(text)] {
      answer(value, reply, text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(value);
    });
  });
}

// Creates the web context, the content manager with the bridge script, the view and the window in
// that order, wiring each signal to this Impl, then loads the index page. Every handler keeps this
// pointer, so Impl must outlive the window.
void App::Impl::build() {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  // With a data folder, it is created owner-only and the engine keeps its data and cache in data
  // and cache beneath it; without one the data manager is ephemeral.
  if (!o.dataDir.empty()) g_mkdir_with_parents(o.dataDir.c_str(), 0700);
  const std::string data = o.dataDir.empty() ? std::string() : o.dataDir + "/data";
  const std::string cache = o.dataDir.empty() ? std::string() : o.dataDir + "/cache";
  WebKitWebsiteDataManager* dm =
      o.dataDir.empty() ? webkit_website_data_manager_new_ephemeral()
                        : webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                          cache.c_str(), nullptr);
  web = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web);
  // The scheme is registered as secure and CORS-enabled before its handler, so app pages count as
  // a secure context for their own ruvo assets.
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());
  webkit_web_context_register_uri_scheme(
      web, std::string(kScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve(r); }, this, nullptr);
  // Only with automation set does the context accept WebDriver; each session is given this view
  // instead of a new one.
  if (o.automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer self) {
                       static_cast<Impl*>(self)->o.log.Info("окно: сеанс WebDriver начат");
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "ruvo-vpn");
                       webkit_application_info_set_version(info, 2, 0, 11);
                       webkit_automation_session_set_application_info(s, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(s, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                          auto* impl = static_cast<Impl*>(self);
                                          impl->o.log.Debug("окно: WebDriver получил окно");
                                          // The view is shown unless startHidden and is returned
                                          // either way, so a session drives the same page; after
                                          // destroy it is null.
                                          if (impl->view && !impl->o.startHidden) impl->present();
                                          return impl->view;
                                        }),
                                        self);
                     }),
                     this);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The bridge script goes only into the top frame, at document start and on pages matching the
  // app pattern, so window.ruvo exists before the page's own scripts run.
  const char* allow[] = {"ruvo://app/*", nullptr};
  // The names come from the sorted set, so a name repeated in o.methods appears once in the
  // script.
  std::vector<std::string> names(methods.begin(), methods.end());
  WebKitUserScript* script =
      webkit_user_script_new(BridgeScript(names).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // Every ui message goes to call, and returning TRUE tells WebKit the reply is taken care of,
  // answered now or later.
  g_signal_connect(ucm, "script-message-with-reply-received::ui",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r,
                                  gpointer self) -> gboolean {
                     static_cast<Impl*>(self)->call(v, r);
                     return TRUE;
                   }),
                   this);
  // A null world name registers the handler in the page's default script world.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ui", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, o.inspector);
  // Script-opened windows, page clipboard access, swipe navigation and file-URL access are all
  // off; the page reaches the clipboard only through host.clipboard.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // Console messages go to standard output only in automation or inspector mode.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, o.automation || o.inspector);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm,
                                      "settings", settings, "is-controlled-by-automation", o.automation ? TRUE : FALSE,
                                      nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  // The same colour as the window's CSS, so the view and window share one colour before the page
  // paints.
  const GdkRGBA bg{15.0 / 255, 18.0 / 255, 26.0 / 255, 1.0};
  webkit_web_view_set_background_color(view, &bg);

  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                  gpointer self) -> gboolean { return static_cast<Impl*>(self)->decide(d, t); }),
                   this);
  // Returning null refuses every new web view the page asks for.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  // Returning TRUE cancels the menu, so it opens only with inspector set.
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer self) -> gboolean { return !static_cast<Impl*>(self)->o.inspector; }),
                   this);
  // The page or WebDriver closing the view closes the window the way the user does.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     auto* impl = static_cast<Impl*>(self);
                     if (impl->win) gtk_window_close(GTK_WINDOW(impl->win));
                   }),
                   this);
  // The failure is logged with the address cut to 200 characters; FALSE leaves the rest to
  // WebKit's default handling.
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* e, gpointer self) -> gboolean {
                     static_cast<Impl*>(self)->o.log.Warn(
                         "окно: страница не загрузилась",
                         {{"url", std::string(uri ? uri : "").substr(0, 200)}, {"err", e ? e->message : ""}});
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason why, gpointer self) {
                     auto* impl = static_cast<Impl*>(self);
                     // Crashes 1 to 3 reload the index page; from the fourth on only the error is
                     // logged and the view is left as it is.
                     const bool again = ++impl->crashes <= 3;
                     impl->o.log.Error(again ? "окно: процесс WebKitGTK завершился, страница загружается снова"
                                             : "окно: процесс WebKitGTK завершается снова и снова",
                                       {{"reason", static_cast<int>(why)}});
                     if (again) webkit_web_view_load_uri(v, std::string(kIndexURL).c_str());
                   }),
                   this);

  win = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), 480, 720);
  GdkGeometry g{};
  g.min_width = 440;
  g.min_height = 640;
  // The minimum of 440 by 640 sits below the default 480 by 720.
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
  // The icon also becomes the default for later windows such as the question box; the local
  // reference is dropped once both are set.
  if (GdkPixbuf* icon = iconPixbuf()) {
    gtk_window_set_icon(GTK_WINDOW(win), icon);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(15, 18, 26); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // Without a menu the view fills the window; with one, a vertical box puts the bar on top and
  // gives the view all remaining space.
  if (o.menu.empty()) {
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  } else {
    // The menu bar's shortcuts belong to the window, so GTK handles them before the key
    // reaches the page.
    GtkAccelGroup* accels = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(win), accels);
    GtkWidget* bar = BuildMenuBar(o.menu, accels);
    // The window keeps the accel group it was given, so the local reference is dropped.
    g_object_unref(accels);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(win), box);
    // Only the bar and box are shown here; the view is shown at the end of build, and the window
    // itself waits for present.
    gtk_widget_show_all(bar);
    gtk_widget_show(box);
  }
  // TRUE stops the close after the hook asks to keep running, and the window is only hidden;
  // without a hook, or when it returns false, the window is destroyed.
  g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* impl = static_cast<Impl*>(self);
                     if (impl->o.closeRequest && impl->o.closeRequest()) {
                       impl->hide();
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   this);
  // Clears win and view so present, hide, Close, Emit and the WebDriver hook find null instead of
  // freed widgets.
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* impl = static_cast<Impl*>(self);
                     impl->win = nullptr;
                     impl->view = nullptr;
                   }),
                   this);
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, std::string(kIndexURL).c_str());
}

// The script is built on the calling thread. On the main loop it runs only while the view exists
// and shows an app address, otherwise the event is dropped, and its result is not awaited.
void Window::Emit(std::string_view event, const Json& payload) const {
  onMain([s = s_, script = EmitScript(event, payload)] {
    if (!s->impl || !s->impl->view) return;
    const char* uri = webkit_web_view_get_uri(s->impl->view);
    if (!uri || !IsAppURL(uri)) return;
    webkit_web_view_evaluate_javascript(s->impl->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

void Window::Show() const {
  onMain([s = s_] {
    if (s->impl) s->impl->present();
  });
}

void Window::Hide() const {
  onMain([s = s_] {
    if (s->impl) s->impl->hide();
  });
}

// gtk_window_close goes through delete-event, so the close-request hook still decides whether the
// window only hides.
void Window::Close() const {
  onMain([s = s_] {
    if (s->impl && s->impl->win) gtk_window_close(GTK_WINDOW(s->impl->win));
  });
}

// The promise is registered under mu before the task is queued, so either the box or Run answers
// it; after Run has finished, false comes back at once.
bool Window::AskYesNo(const std::string& title, const std::string& text) const {
  auto p = std::make_shared<std::promise<bool>>();
  std::future<bool> f = p->get_future();
  {
    std::lock_guard lock(s_->mu);
    if (s_->gone) return false;
    s_->questions.push_back(p);
  }
  // If impl is already null when the task runs, the question is settled false without a box.
  onMain([s = s_, p, title, text] {
    // settle answers only while p is still listed, so an answer after Run has rejected it is
    // ignored.
    auto settle = [s, p](bool yes) {
      std::lock_guard lock(s->mu);
      auto& q = s->questions;
      for (auto it = q.begin(); it != q.end(); ++it)
        if (*it == p) {
          q.erase(it);
          p->set_value(yes);
          break;
        }
    };
    if (s->impl) s->impl->ask(title, text, settle);
    else settle(false);
  });
  // Blocks the calling thread until the box is answered or Run ends.
  return f.get();
}

// Refuses anything isWebLink rejects, then asks GIO's default handler for the address; GIO's
// message, or ? when there is none, goes into the returned error.
Status OpenInDesktop(const std::string& url) {
  if (!isWebLink(url)) return Fail(Error::New("окно: открываются только адреса http и https"));
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    Error e = Error::New(std::string("окно: браузер не открыл адрес: ") + (err ? err->message : "?"));
    if (err) g_error_free(err);
    return Fail(e);
  }
  return Ok();
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

App::~App() = default;

// Tries the session bus first: a remote registration means another process owns appId, so the
// activation runs there and this call returns null. If the bus is missing or registration fails, a
// non-unique application is used and a socket in XDG_RUNTIME_DIR takes over; when that socket
// cannot be claimed, or the folder is unset, the window opens without either guard.
std::unique_ptr<App> App::Claim(const std::string& appId, bool inspectorServer, bool* failed) {
  if (failed) *failed = false;
  // WebKit serves its remote inspector to whoever reaches the port these name; only a
  // developer (or WebDriver) asks for it.
  if (!inspectorServer) {
    // Removed before gtk_init and before any web process starts, so the engine cannot read them.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  // failed is set only for a missing display; a null return with failed false means another
  // process took over.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("окно Ruvo VPN не открыть: нет дисплея (DISPLAY или WAYLAND_DISPLAY)\n", stderr);
    if (failed) *failed = true;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus) {
    impl->app = gtk_application_new(appId.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* err = nullptr;
    const bool ok = g_application_register(G_APPLICATION(impl->app), nullptr, &err);
    g_object_unref(bus);
    // Running a remote application sends the activation to the primary process and returns.
    if (ok && g_application_get_is_remote(G_APPLICATION(impl->app))) {
      // The first process shows its window; this one ends.
      g_application_run(G_APPLICATION(impl->app), 0, nullptr);
      return nullptr;
    }
    if (ok) return std::unique_ptr<App>(new App(std::move(impl)));
    std::fprintf(stderr, "окно: единственный экземпляр на шине сеанса не зарегистрирован: %s\n",
                 err ? err->message : "");
    if (err) g_error_free(err);
    // The failed application is released before the non-unique one replaces it.
    g_object_unref(impl->app);
    impl->app = nullptr;
  }
  // No session bus: the runtime folder's socket keeps the instance single.
  impl->app = gtk_application_new(appId.c_str(), G_APPLICATION_NON_UNIQUE);
  g_application_register(G_APPLICATION(impl->app), nullptr, nullptr);
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    auto s = ClaimInstanceSocket(std::string(rt) + "/" + appId + ".window");
    // A knocked socket means another process holds it, so null is returned as on the bus path.
    if (s && s->knocked) return nullptr;
    if (s) {
      impl->sock = *s;
    } else {
      std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    }
  }
  return std::unique_ptr<App>(new App(std::move(impl)));
}

// Installs the options and publishes impl in the shared state before the loop, so the handle given
// to started finds it; watches the instance socket, then runs the loop on the calling thread.
int App::Run(Options o) {
  Impl* impl = impl_.get();
  impl->o = std::move(o);
  impl->methods = {impl->o.methods.begin(), impl->o.methods.end()};
  impl->state->impl = impl;
  if (impl->sock.fd >= 0) {
    // Each readable event is handed to TakeKnock, and a knock runs the same activate as a second
    // start on the bus; the watch stays installed.
    impl->sockSource = g_unix_fd_add(impl->sock.fd, G_IO_IN, +[](gint fd, GIOCondition, gpointer self) -> gboolean {
      if (TakeKnock(fd)) g_application_activate(G_APPLICATION(static_cast<Impl*>(self)->app));
      return G_SOURCE_CONTINUE;
    }, impl);
  }
  // The first activation builds the window, shows it unless startHidden and hands a Window to
  // started. Each later one, from a second start or a knock, only presents, which also reveals a
  // window started hidden.
  g_signal_connect(impl->app, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     auto* impl = static_cast<Impl*>(self);
                     if (impl->activated) {
                       impl->present();
                       return;
                     }
                     impl->activated = true;
                     impl->build();
                     if (!impl->o.startHidden) impl->present();
                     if (impl->o.started) impl->o.started(Window(impl->state));
                   }),
                   impl);
  // A hidden window still belongs to the application, so the loop runs until it is
  // destroyed (closed by the user and allowed by the close-request hook).
  const int code = g_application_run(G_APPLICATION(impl->app), 0, nullptr);
  // Setting gone and taking the list in one locked step rejects each open question here once, and
  // any later AskYesNo returns false without queuing.
  impl->state->impl = nullptr;
  std::vector<std::shared_ptr<std::promise<bool>>> open;
  {
    std::lock_guard lock(impl->state->mu);
    impl->state->gone = true;
    open.swap(impl->state->questions);
  }
  // The promises are fulfilled outside the lock, so the waiting threads wake with false.
  for (auto& p : open) p->set_value(false);
  return code;
}

}  // namespace ruvo::window
