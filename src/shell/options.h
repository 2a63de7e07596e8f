// The command line of the program: its options, their help texts and a parser with the
// usual flag conventions of the original tools:
//
//   - an option has one or two leading dashes: -background, --background;
//   - a value follows "=" or comes as the next argument (-selftest GB,AT);
//     a boolean takes a value only with "=" (-background=false), so in
//     "-background false" the word "false" is the first positional argument;
//   - parsing stops at "--" (which is dropped) and at the first argument that is not
//     an option ("-" alone counts as one);
//   - "-h" and "-help" ask for the usage text (ErrHelp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace ruvo::shell {

struct Options {
  bool background = false;
  bool afterUpdate = false;
  bool fakeTunnel = false;
  bool diagnostics = false;
  std::string selftest;
  Duration selftestHold{0};
  bool printPlan = false;
  std::string endurance;
  std::int64_t enduranceN = 100;
  bool neProbe = false;
  // Sign-in from a terminal: the e-mail address (the code is read from standard input),
  // and signing out.
  std::string login;
  bool logout = false;
  // Account functions from a terminal: send the recent log, print the account views,
  // start a top-up with a package code, check the recent top-ups again.
  bool diagnosticsSend = false;
  bool account = false;
  std::string topup;
  bool topupCheck = false;
  // The window accepts a WebDriver session (WebKitWebDriver starts the program with
  // --automation); tests only.
  bool automation = false;
  // Arguments left after the options; the program does not use them.
  std::vector<std::string> positional;
};

// Returned by ParseOptions for -h / -help: print the usage and exit 0.
extern const Error ErrHelp;

// Parses the arguments that follow the program path. On a bad command line the error
// is the one line to print before the usage (then exit 2), for example
// "flag provided but not defined: -nope".
Result<Options> ParseOptions(std::span<const std::string> args);

// The usage text: a heading with the program name, then every option in its fixed
// order with its value type, help text and a non-zero default.
std::string Usage(std::string_view program);

}  // namespace ruvo::shell
