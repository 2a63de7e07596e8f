// The update document against the vectors of tools/trustgen (signed by Python's
// cryptography, apart from this code), the version order, and hostile documents.
#include "update/document.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "keyset/keyset.h"
#include "manifest/fixtures.h"

namespace ruvo::update {
namespace {

using ruvo::testing::At;
using ruvo::testing::ReadFixture;

const Time kNow = At("2026-06-01T12:00:00Z");

// The keysets the vectors name, read with the keyset's own verifier (expiry ignored).
Trust trustWith(const std::string& keysetName) {
  std::optional<keyset::Keyset> ks;
  if (!keysetName.empty()) {
    auto v = keyset::VerifyBlob(ReadFixture("keysets/" + keysetName + ".json"), std::nullopt, kNow, true,
                                keyset::BuiltinRootKeys());
    EXPECT_EQ(v.verdict, keyset::kAccept) << keysetName;
    ks = v.keyset;
  }
  return Trust{.resolve = [ks](std::string_view purpose, std::string_view kid,
                               Time now) { return keyset::ResolveIn(ks, purpose, kid, now); },
               .builtin = BuiltinKeys()};
}

TEST(UpdateVectors, VerdictsAndFindings) {
  RUVO_REQUIRE_DEVELOPMENT();
  const Json cases = ruvo::testing::Cases()["updates"];
  ASSERT_GT(cases.size(), 40u);
  for (const Json& c : cases) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    const Json& want = c["expect"];
    const UpdateInfo got = Evaluate(ReadFixture(c["file"]), trustWith(c.value("keyset", "")), At(c["now"]),
                                    "linux-amd64", "2.0.11");
    EXPECT_EQ(got.error, want.value("error", ""));
    EXPECT_EQ(got.available, want.value("available", false));
    EXPECT_EQ(got.version, want.value("version", ""));
    EXPECT_EQ(got.notes, want.value("notes", ""));
    EXPECT_EQ(got.url, want.value("url", ""));
  }
}

TEST(UpdateVectors, TheDownloadIsThisPlatformsOne) {
  RUVO_REQUIRE_DEVELOPMENT();
  EXPECT_EQ(PlatformKey(), "linux-amd64");
  const std::string doc = ReadFixture("updates/available.json");
  EXPECT_EQ(Evaluate(doc, trustWith(""), kNow, "windows-amd64").url, "https://dl.ruvo.test/RuvoVPN-2.1.0.exe");
  EXPECT_EQ(Evaluate(doc, trustWith(""), kNow).url, "https://dl.ruvo.test/ruvo-vpn_2.1.0_amd64.deb");
  // Compared with this build's version.
  EXPECT_FALSE(Evaluate(doc, trustWith(""), kNow, PlatformKey(), "2.1.0").available);
  EXPECT_TRUE(Evaluate(doc, trustWith(""), kNow).available);
}

TEST(UpdateVersion, Order) {
  struct Case {
    std::string_view candidate, current;
    bool newer;
  };
  const Case cases[] = {
      {"v2.1.0-beta", "2.0.11", true},
      {"3", "2.0.11", true},
      {"2.0.11+5", "2.0.11", false},
      {"2.0.9", "2.0.11", false},
      {"2.0.11-rc1", "2.0.11", false},
      {"2.0.11.1", "2.0.11", false},  // the third part keeps "11.1": 11
      {"2.1", "2.0.11", true},
      {"\t2.0.12\n", "2.0.11", true},
      {"V2.0.12", "2.0.11", false},   // only a lower-case "v" is dropped
      {"2.0.012", "2.0.11", true},    // 12
      {"2.a.1", "2.0.11", false},     // 2.0.1
      {"", "0", false},
      {"1.2.3", "1.2.3", false},
      // Parts far beyond 64 bits still compare exactly.
      {"2.0.100000000000000000000000000001", "2.0.100000000000000000000000000000", true},
      {"2.0.99999999999999999999999999999", "2.0.100000000000000000000000000000", false},
      {"18446744073709551617", "1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(UpdateDocument, HostileDocumentsAreRefusedWithTheirTexts) {
  RUVO_REQUIRE_DEVELOPMENT();
  const Trust trust = trustWith("");
  const std::string good = ReadFixture("updates/available.json");
  // Oversized: only the first MiB is read, so a signed document padded beyond it (or a
  // payload that long) does not parse; nothing past the limit is looked at.
  std::string padded = good;
  padded.insert(padded.size() - 2, std::string(kMaxDocument, ' '));
  EXPECT_EQ(Evaluate(padded, trust, kNow).error, kNotParsed);
  std::string justFits = good;
  justFits.append(kMaxDocument - good.size(), ' ');
  EXPECT_EQ(Evaluate(justFits, trust, kNow).error, "") << "exactly the limit";

  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string texts[] = {
      "",
      "null",
      "\"payload\"",
      R"({"payload": 1, "signature": "ed25519"})",
      R"({"payload": 1, "signature": {"alg": ["ed25519"]}})",
      R"({"payload": 1, "signature": {"alg": "ed25519", "keyId": 5}})",
      R"({"payload": 1, "signature": {"alg": "ed25519", "keyId": "upd-dev-0001", "value": {}}})",
      "{\"payload\": " + deep + ", \"signature\": {}}",
      "{\"payload\": \"\xff\xfe\", \"signature\": {",
  };
  for (const std::string& t : texts) EXPECT_EQ(Evaluate(t, trust, kNow).error, kNotParsed) << t.substr(0, 80);

  // Members that are null or absent read as empty: an empty algorithm is refused by name.
  EXPECT_EQ(Evaluate(R"({"payload": {}, "signature": {"alg": null}})", trust, kNow).error,
            std::string(kSignatureFailed) + "алгоритм \"\" не поддерживается");
  // A key id with control characters is quoted, escaped, into the text.
  EXPECT_EQ(Evaluate("{\"payload\": {}, \"signature\": {\"alg\": \"ed25519\", \"keyId\": \"a\\nb\"}}", trust, kNow).error,
            std::string(kSignatureFailed) + "ключ \"a\\nb\" неизвестен");
}

TEST(UpdateDocument, ADamagedBuiltinKeyIsNamed) {
  RUVO_REQUIRE_DEVELOPMENT();
  const std::string doc = ReadFixture("updates/available.json");
  for (std::string pub : {"short", "lTmNSq7TbQybLB4zinne2yu7ygyMGyBNDTPHVWBxD2s=", "lTmNSq7TbQybLB4zinne2yu7ygyMGyBNDTPHVWBxD2sA",
                          "lTmNSq7TbQybLB4zinne2yu7ygyMGyBNDTPHVWBxD+s"}) {
    Trust t{.resolve = nullptr, .builtin = {{"upd-dev-0001", pub}}};
    EXPECT_EQ(Evaluate(doc, t, kNow).error, std::string(kSignatureFailed) + std::string(kKeyDamaged)) << pub;
  }
  Trust ok{.resolve = nullptr, .builtin = BuiltinKeys()};
  EXPECT_EQ(Evaluate(doc, ok, kNow).error, "");
}

TEST(UpdateInfoJson, EmptyTextsAreLeftOut) {
  const Time at = At("2026-06-01T12:00:00Z");
  UpdateInfo i;
  i.checked = at;
  Json j = i.ToJson();
  EXPECT_EQ(At(j["checked"]), at);
  j.erase("checked");
  EXPECT_EQ(DumpJson(j), R"({"available":false})");
  i = UpdateInfo{true, "2.1.0", "n", "https://dl/x", at, "e"};
  j = i.ToJson();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "version", "notes", "url", "checked", "error"}));
}

}  // namespace
}  // namespace ruvo::update
