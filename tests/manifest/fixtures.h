// Access to the trust-chain vectors written by tools/trustgen/gen.py.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/timefmt.h"
#include "deploy/deploy.h"
#include "keyset/keyset.h"

namespace ruvo::testing {

inline std::string FixturePath(const std::string& rel) { return std::string(RUVO_TRUST_FIXTURES) + "/" + rel; }

inline std::string ReadFixture(const std::string& rel) {
  std::ifstream in(FixturePath(rel), std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << rel;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline Json Cases() {
  auto j = ParseJson(ReadFixture("cases.json"));
  EXPECT_TRUE(j.has_value());
  return j ? *j : Json::object();
}

inline Time At(const std::string& rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : Time{};
}

// A keyset of the vectors (keysets/<name>.json), read with the keyset's own verifier
// against the development roots, expiry ignored; nullopt for an empty name.
inline std::optional<keyset::Keyset> NamedKeyset(const std::string& name, Time now) {
  if (name.empty()) return std::nullopt;
  auto v = keyset::VerifyBlob(ReadFixture("keysets/" + name + ".json"), std::nullopt, now, true,
                              keyset::BuiltinRootKeys());
  EXPECT_EQ(v.verdict, keyset::kAccept) << name;
  return v.keyset;
}

// The vectors are signed with the development keys; another deployment trusts none.
#define RUVO_REQUIRE_DEVELOPMENT()                                                   \
  do {                                                                               \
    if (::ruvo::deploy::Current().name != "development")                             \
      GTEST_SKIP() << "vectors are signed with the development deployment's keys";   \
  } while (0)

}  // namespace ruvo::testing
