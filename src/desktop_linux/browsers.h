// The installed web browsers and the default one, read from the desktop's application
// entries (the .desktop files that handle x-scheme-handler/https) and its MIME defaults
// (mimeapps.list, as the freedesktop.org specification orders them), through GIO; and
// pages opened in the chosen browser as the desktop's user.
//
//   Browsers b({});
//   auto list = b.List();                        // sorted by name, each program once
//   auto def = b.Default(list);                  // ID "default"
//   Status st = b.Open(list[0], "https://pay.example/…");
//
// Opening never goes through a shell: the entry's Exec line is split into arguments,
// its field codes are dropped and the address goes in as one argument of its own (where
// the entry's %u/%U/%f/%F stood, else at the end), so an entry or an address with
// spaces, quotes or shell characters starts only the named program with that address.
//
// GIO reads the application folders once per process and follows changes through file
// monitors on the default main context (the window's loop).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/error.h"
#include "core/log.h"

namespace ruvo::desktop {

// A browser: the desktop entry's id ("firefox-esr.desktop", or "default"), its name, and
// the program it starts (kept on this side).
struct Browser {
  std::string ID;
  std::string Name;
  std::string Exe;
  bool operator==(const Browser&) const = default;
};

inline constexpr std::string_view kDefaultBrowserID = "default";

// The cause of every "that browser is not installed" failure.
extern const Error ErrBrowserMissing;

struct BrowserOptions {
  // Who runs the browser; empty: see DesktopUser (spawn_user.h).
  std::optional<uid_t> RunAs;
  // The desktop's URL opener, used for addresses no application entry takes.
  std::string Opener = "xdg-open";
  Logger Log;
};

// The argument list an entry's Exec line gives for `url`; an error when the line does
// not parse or names no program that can be found.
Result<std::vector<std::string>> ExecArgv(const std::string& exec, const std::string& url);

class Browsers {
 public:
  explicit Browsers(BrowserOptions o);

  std::vector<Browser> List() const;
  // The desktop's default for https, named as in `installed` when it is listed there;
  // no name and no program when the desktop has no default.
  Browser Default(const std::vector<Browser>& installed) const;
  // Opens the http(s) address in that browser; the default record (or one without a
  // program) opens it in the desktop's default. A browser that is not installed is an
  // error wrapping ErrBrowserMissing; a browser that fails to start falls back to Open
  // External, and when that fails too the browser's error is returned.
  Status Open(const Browser& browser, const std::string& url) const;
  // Hands the address to the desktop: the default application for its scheme, else the
  // URL opener.
  Status OpenExternal(const std::string& url) const;

 private:
  Status runEntry(const std::string& desktopID, const std::string& url) const;
  BrowserOptions o_;
};

}  // namespace ruvo::desktop
