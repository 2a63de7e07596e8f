// The one-line summary of a crash trace.
#include "logging/crash.h"

#include <string>

#include <gtest/gtest.h>

namespace ruvo::logging {
namespace {

TEST(Summary, Table) {
  const std::string goTrace =
      "panic: dial tcp 203.0.113.9:443 to edge.example.com for 123e4567-e89b-12d3-a456-426614174000\n"
      "\n"
      "goroutine 1 [running]:\n"
      "main.connect(0xc000012345, 0x2)\n"
      "\t/src/main.go:42 +0x1d\n";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"just some output\nno crash here\n", ""},
      {goTrace, "panic: dial tcp x.x.x.x:443 to ‹host› for ‹uuid› — main.connect"},
      {"  fatal error: peer fe80::1:2:3 key 0123456789abcdef0123 tok QWERTYuiopASDFGHjklZX9  \n",
       "fatal error: peer ‹ipv6› key ‹hex› tok ‹key›"},
      // The first matching line wins; a header without a following line adds nothing.
      {"noise\nfatal error: unexpected signal SIGSEGV (segmentation violation)\npanic: later\n"
       "thread 77 [running]:\n",
       "fatal error: unexpected signal SIGSEGV (segmentation violation)"},
      {"panic: boom\nthread 9 [sleeping]:\nthread 7 [running]:\n/usr/bin/app(_ZN3foo3barEv+0x12) [0x4]\n",
       "panic: boom — /usr/bin/app"},
  };
  for (const auto& c : cases) EXPECT_EQ(Summary(c.in), c.want) << c.in;

  std::string longLine = "panic:";
  for (int i = 0; i < 100; ++i) longLine += " abc";
  std::string s = Summary(longLine);
  EXPECT_TRUE(s.ends_with("…"));
  EXPECT_EQ(s, longLine.substr(0, 300) + "…");
  // Cut by characters, never inside one.
  std::string cyr;
  for (int i = 0; i < 400; ++i) cyr += "ж";
  EXPECT_EQ(Summary("panic: " + cyr), "panic: " + cyr.substr(0, 293 * 2) + "…");
}

}  // namespace
}  // namespace ruvo::logging
