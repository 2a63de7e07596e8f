#include "manifest/manifest.h"

#include <map>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "manifest/fixtures.h"

namespace ruvo::manifest {
namespace {

using ruvo::testing::At;
using ruvo::testing::Cases;
using ruvo::testing::ReadFixture;

const std::map<std::string, Error>& Kinds() {
  static const std::map<std::string, Error> kinds = {
      {"signature_invalid", ErrSignatureInvalid}, {"expired", ErrExpired},
      {"not_yet_valid", ErrNotYetValid},          {"device_mismatch", ErrDeviceMismatch},
      {"unknown_key", ErrUnknownKey},             {"unsupported_algorithm", ErrUnsupportedAlgorithm},
      {"malformed_manifest", ErrMalformedManifest},
  };
  return kinds;
}

// The exact texts callers log and match on, for the vectors where the detail matters.
const std::map<std::string, std::string> kMessages = {
    {"signature_not_base64url", "signature_invalid: подпись не base64url"},
    {"signature_wrong_length", "signature_invalid"},
    {"alg_lower_case", "unsupported_algorithm: \"ed25519\""},
    {"no_manifest", "malformed_manifest: нет поля manifest"},
    {"unknown_kid", "unknown_key: keyId \"k20991231\""},
    {"revoked_development_key", "unknown_key: keyId \"k20250610\" отозван"},
    {"builtin_key_refused_by_keyset", "unknown_key: keyId \"k20260115\" не принят keyset (unknown)"},
    {"empty_assignment", "malformed_manifest: пустой assignmentId или primary"},
    {"expired_61s_ago", "expired"},
};

TEST(ManifestVectors, VerifyAsTheIndependentGeneratorExpects) {
  RUVO_REQUIRE_DEVELOPMENT();
  Json cases = Cases();
  ASSERT_GT(cases["manifests"].size(), 0u);
  for (const Json& c : cases["manifests"]) {
    std::string name = c["name"];
    SCOPED_TRACE(name);
    std::string data = ReadFixture(c["file"]);
    Time now = At(c["now"]);

    ManualClock clock(now);
    keyset::Holder ks(keyset::BuiltinRootKeys(), keyset::BuiltinMinVersion(), clock);
    TrustSources trust;
    if (c.contains("keyset")) {
      ASSERT_EQ(ks.Note(ReadFixture(c["keyset"])), "accept");
      trust.keyset = &ks;
    }

    Status st = [&]() -> Status {
      auto env = Parse(data);
      if (!env) return Fail(env.error());
      return VerifyEnvelopeWith(*env, c["deviceId"].get<std::string>(), now, trust);
    }();

    std::string expect = c["expect"];
    if (expect == "ok") {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      Error wrapped = Wrap(st.error(), "маршрут");
      for (const auto& [code, kind] : Kinds()) EXPECT_EQ(Is(wrapped, kind), code == expect) << code;
      EXPECT_EQ(st.error().Message().rfind(expect, 0), 0u) << st.error().Message();
      if (auto m = kMessages.find(name); m != kMessages.end()) {
        EXPECT_EQ(st.error().Message(), m->second);
      }
    }

    if (c.contains("canonical")) {
      auto env = Parse(data);
      ASSERT_TRUE(env.has_value());
      auto canon = Canonicalize(env->raw);
      ASSERT_TRUE(canon.has_value());
      EXPECT_EQ(*canon, ReadFixture(c["canonical"]));
    }
  }
}

TEST(ManifestVectors, ProcessWideVerifyUsesTheBuiltinKeysWithoutAKeyset) {
  RUVO_REQUIRE_DEVELOPMENT();
  // This test binary never notes a keyset into the process-wide holder.
  ASSERT_FALSE(keyset::Current().has_value());
  Time now = At("2026-06-01T12:00:00Z");
  auto env = Verify(ReadFixture("manifests/valid.json"), "dev-1", now);
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  EXPECT_EQ(env->manifest.assignmentId, "asg-7f3a");
  auto revoked = Verify(ReadFixture("manifests/revoked_development_key.json"), "dev-1", now);
  ASSERT_FALSE(revoked.has_value());
  EXPECT_TRUE(Is(revoked.error(), ErrUnknownKey));
}

TEST(Manifest, RawMembersAreKeptByteForByte) {
  std::string data = ReadFixture("manifests/valid.json");
  auto env = Parse(data);
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  // The manifest member stands in the file exactly as kept.
  EXPECT_NE(data.find(env->raw), std::string::npos);
  EXPECT_NE(env->raw.find("\n  \"weight\": 1.0,\n"), std::string::npos);
  EXPECT_NE(env->raw.find(env->manifest.primary.rawCreds), std::string::npos);
  EXPECT_EQ(env->manifest.primary.rawCreds.front(), '{');
  EXPECT_EQ(env->manifest.primary.rawCreds.back(), '}');

  // The cached form keeps the raw bytes too, so it still verifies after a round trip.
  auto again = Parse(Marshal(*env));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->raw, env->raw);
  EXPECT_EQ(again->signature.value, env->signature.value);
}

TEST(Manifest, DecodesRecordsAndCredentials) {
  auto env = Parse(ReadFixture("manifests/valid.json"));
  ASSERT_TRUE(env.has_value());
  const RouteManifest& m = env->manifest;
  EXPECT_EQ(m.deviceId, "dev-1");
  EXPECT_EQ(m.issuedAt, At("2026-06-01T11:30:00Z"));
  EXPECT_EQ(m.expiresAt, At("2026-06-01T12:30:00.250Z"));
  EXPECT_EQ(m.primary.city, "Хельсинки");
  EXPECT_EQ(m.primary.TunnelPrefix().String(), "10.8.0.0/24");

  auto eps = m.EndpointsByPriority();
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].nodeId, "node-fi-1");
  EXPECT_EQ(eps[1].nodeId, "node-nl-2");
  EXPECT_FALSE(eps[1].TunnelPrefix().IsValid());

  auto awg = m.primary.Awg();
  ASSERT_TRUE(awg.has_value()) << awg.error().Message();
  EXPECT_EQ(awg->port, 51820);
  EXPECT_EQ(awg->obfuscation.h4, 4294967295);
  EXPECT_EQ(awg->obfuscation.i1, "<b 0x01>");
  EXPECT_EQ(awg->dns, std::vector<std::string>{"10.8.0.1"});
  EXPECT_EQ(awg->probeUrl, "http://127.0.0.1:8080/probe");

  auto vl = m.alternatives[0].Vless();
  ASSERT_TRUE(vl.has_value()) << vl.error().Message();
  ASSERT_TRUE(vl->flow.has_value());
  EXPECT_EQ(*vl->flow, "");  // present and empty, not absent
  EXPECT_EQ(vl->mux.enabled, std::optional<bool>(false));
  EXPECT_FALSE(vl->mux.concurrency.has_value());
  ASSERT_EQ(vl->transports.size(), 2u);
  EXPECT_EQ(vl->transports[1].serverName, "ws.ruvo.test");

  EXPECT_EQ(m.policy.splitTunnel.version, 7);
  EXPECT_EQ(m.policy.MaxAttempts(), 3);
  EXPECT_FALSE(m.policy.QuicBlocked());
  EXPECT_EQ(m.policy.speedLimitMbps, std::optional<std::int64_t>(0));  // 0, not absent
}

TEST(Manifest, CredentialDecodeErrorsAreReturned) {
  RouteEndpoint ep;
  ep.rawCreds = R"({"port":"51820"})";
  auto awg = ep.Awg();
  ASSERT_FALSE(awg.has_value());
  EXPECT_NE(awg.error().Message().find("port"), std::string::npos);
  ep.rawCreds = R"({"flow":null,"mux":{"concurrency":8}})";
  auto vl = ep.Vless();
  ASSERT_TRUE(vl.has_value());
  EXPECT_FALSE(vl->flow.has_value());
  EXPECT_EQ(vl->mux.concurrency, std::optional<std::int64_t>(8));
  EXPECT_FALSE(vl->mux.enabled.has_value());
  ep.rawCreds = "";
  EXPECT_FALSE(ep.Vless().has_value());
}

TEST(Manifest, ParseErrorsAreMalformed) {
  struct Case {
    const char* input;
    const char* message;  // nullptr: only the kind is checked
  };
  const Case cases[] = {
      {"", nullptr},
      {"{", nullptr},
      {"[]", nullptr},
      {R"({"manifest":{}} trailing)", nullptr},
      {R"({"signature":{"alg":"Ed25519"}})", "malformed_manifest: нет поля manifest"},
      {R"({"manifest":null})", "malformed_manifest: нет поля manifest"},
      {R"({"manifest":[1]})", nullptr},
      {R"({"manifest":{"issuedAt":"yesterday"}})", nullptr},
      {R"({"manifest":{"assignmentId":7}})", nullptr},
      {R"({"manifest":{"alternatives":{}}})", nullptr},
      {R"({"manifest":{},"signature":"x"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto env = Parse(c.input);
    ASSERT_FALSE(env.has_value());
    EXPECT_TRUE(Is(env.error(), ErrMalformedManifest));
    if (c.message) {
      EXPECT_EQ(env.error().Message(), c.message);
    }
  }
}

TEST(Manifest, ClaimsAreCheckedInOrder) {
  RouteManifest m;
  Time now = At("2026-06-01T12:00:00Z");
  m.deviceId = "dev-1";
  m.issuedAt = now + std::chrono::hours(1);  // not yet valid...
  m.expiresAt = now - std::chrono::hours(1);  // ...and expired
  // The device check comes first, then not-yet-valid, then expiry, then required fields.
  EXPECT_TRUE(Is(CheckClaims(m, "dev-2", now).error(), ErrDeviceMismatch));
  EXPECT_TRUE(Is(CheckClaims(m, "dev-1", now).error(), ErrNotYetValid));
  m.issuedAt = now;
  EXPECT_TRUE(Is(CheckClaims(m, "", now).error(), ErrExpired));
  m.expiresAt = now + std::chrono::hours(1);
  EXPECT_TRUE(Is(CheckClaims(m, "", now).error(), ErrMalformedManifest));
  m.assignmentId = "a";
  EXPECT_TRUE(Is(CheckClaims(m, "", now).error(), ErrMalformedManifest));
  m.primary.nodeId = "n";
  EXPECT_TRUE(CheckClaims(m, "", now).has_value());
}

TEST(Manifest, RefreshRuleAndClockShift) {
  Time t0 = At("2026-06-01T12:00:00Z");
  RouteManifest m;
  m.issuedAt = t0;
  m.expiresAt = t0 + std::chrono::minutes(30);
  EXPECT_FALSE(m.NeedsRefresh(t0 + std::chrono::minutes(20)));  // exactly 10 min left
  EXPECT_TRUE(m.NeedsRefresh(t0 + std::chrono::minutes(20) + std::chrono::seconds(1)));
  EXPECT_EQ(m.TimeLeft(t0 + std::chrono::minutes(5)), std::chrono::minutes(25));

  m.ToLocalClock(std::chrono::seconds(90));  // the server runs 90 s ahead
  EXPECT_EQ(m.issuedAt, t0 - std::chrono::seconds(90));
  EXPECT_EQ(m.expiresAt, t0 + std::chrono::minutes(30) - std::chrono::seconds(90));

  m.expiresAt = m.issuedAt;
  EXPECT_TRUE(m.NeedsRefresh(m.issuedAt - std::chrono::hours(1)));
  m.expiresAt = m.issuedAt - std::chrono::seconds(1);
  EXPECT_TRUE(m.NeedsRefresh(m.issuedAt - std::chrono::hours(1)));
}

TEST(Manifest, PolicyDefaultsKeepAbsentApartFromZero) {
  struct Case {
    const char* policy;
    bool quic, lan;
    int attempts;
    int backoffMs;
  };
  const Case cases[] = {
      {R"({})", true, true, 5, 500},
      {R"({"blockQuic":null,"allowLanAccess":null,"reconnect":null})", true, true, 5, 500},
      {R"({"blockQuic":false,"allowLanAccess":false})", false, false, 5, 500},
      {R"({"reconnect":{"maxAttempts":0,"backoffMs":0}})", true, true, 5, 500},
      {R"({"reconnect":{"maxAttempts":-2,"backoffMs":-1}})", true, true, 5, 500},
      {R"({"reconnect":{"maxAttempts":7,"backoffMs":1200}})", true, true, 7, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    std::string doc = std::string(R"({"manifest":{"policy":)") + c.policy + "}}";
    auto env = Parse(doc);
    ASSERT_TRUE(env.has_value()) << env.error().Message();
    const ConnectionPolicy& p = env->manifest.policy;
    EXPECT_EQ(p.QuicBlocked(), c.quic);
    EXPECT_EQ(p.LanAccessAllowed(), c.lan);
    EXPECT_EQ(p.MaxAttempts(), c.attempts);
    EXPECT_EQ(p.Backoff(), std::chrono::milliseconds(c.backoffMs));
  }
  auto env = Parse(R"({"manifest":{"policy":{"reconnect":{"maxAttempts":0}}}})");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->manifest.policy.reconnect.maxAttempts, std::optional<std::int64_t>(0));
  EXPECT_FALSE(env->manifest.policy.reconnect.backoffMs.has_value());
  EXPECT_FALSE(env->manifest.policy.speedLimitMbps.has_value());
}

TEST(Manifest, InstantsBeyondTheClockRangeKeepTheirOrder) {
  auto env = Parse(R"({"manifest":{"assignmentId":"a","primary":{"nodeId":"n"},)"
                   R"("issuedAt":"0001-01-01T00:00:00Z","expiresAt":"9999-12-31T23:59:59Z"}})");
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  RouteManifest m = env->manifest;
  Time now = At("2026-06-01T12:00:00Z");
  EXPECT_TRUE(CheckClaims(m, "", now).has_value());
  EXPECT_GT(m.TimeLeft(now), std::chrono::hours(24 * 365 * 100));
  EXPECT_FALSE(m.NeedsRefresh(now));
  m.ToLocalClock(-std::chrono::hours(1));
  EXPECT_FALSE(m.NeedsRefresh(now));
}

TEST(Manifest, AddressPrefixForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.8.0.7/32", "10.8.0.7/32"}, {"10.8.0.7/24", "10.8.0.7/24"}, {"10.8.0.7", "10.8.0.7/32"},
      {"fd00::7", "fd00::7/128"},     {"", "invalid Prefix"},         {"10.8.0.300", "invalid Prefix"},
  };
  for (const auto& [in, want] : cases) {
    AwgCredentials c;
    c.address = in;
    EXPECT_EQ(c.AddressPrefix().String(), want) << in;
  }
}

TEST(Manifest, VerifyEnvelopeOrderAndKeyRules) {
  Time now = At("2026-06-01T12:00:00Z");
  auto env = Parse(ReadFixture("manifests/valid.json"));
  ASSERT_TRUE(env.has_value());

  // The algorithm is checked before the key: an unknown key with a wrong alg fails on alg.
  Envelope e = *env;
  e.signature.alg = "EdDSA";
  e.signature.keyId = "nobody";
  EXPECT_TRUE(Is(VerifyEnvelopeWith(e, "dev-1", now, {}).error(), ErrUnsupportedAlgorithm));

  // Built-in table rules, in isolation from the deployment's table.
  std::string pub = Base64URLEncode(std::string(32, '\x01'));
  std::vector<BuiltinKey> table = {
      {"k20200101", pub, "development", std::nullopt, now + std::chrono::hours(24 * 365)},  // revoked later still
      {"k20200102", pub, "production", now - std::chrono::seconds(1), std::nullopt},
      {"k20200103", pub.substr(0, 42), "production", std::nullopt, std::nullopt},
      {"k20200104", pub, "production", now, std::nullopt},
  };
  TrustSources trust{nullptr, &table};
  EXPECT_EQ(routeKeyWith("k20200101", now, trust).error().Message(), "unknown_key: keyId \"k20200101\" отозван");
  EXPECT_EQ(routeKeyWith("k20200102", now, trust).error().Message(), "unknown_key: keyId \"k20200102\" истёк");
  EXPECT_EQ(routeKeyWith("k20200103", now, trust).error().Message(),
            "unknown_key: непригодный публичный ключ \"k20200103\"");
  EXPECT_TRUE(routeKeyWith("k20200104", now, trust).has_value());  // expiry not yet passed
  EXPECT_TRUE(Is(routeKeyWith("K20200104", now, trust).error(), ErrUnknownKey));  // exact match only
}

TEST(Deployment, BuiltinRouteKeysHaveTheRequiredForm) {
  const auto& keys = BuiltinRouteKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].label, "development");
  EXPECT_EQ(keys[0].revokedAt, At("2026-12-03T00:00:00Z"));
  EXPECT_FALSE(keys[0].expiresAt.has_value());
  EXPECT_EQ(keys[1].label, "production");
  EXPECT_FALSE(keys[1].revokedAt.has_value());
  EXPECT_FALSE(keys[1].expiresAt.has_value());
  for (const BuiltinKey& k : keys) {
    SCOPED_TRACE(k.keyId);
    ASSERT_EQ(k.keyId.size(), 9u);
    EXPECT_EQ(k.keyId[0], 'k');
    EXPECT_EQ(k.keyId.find_first_not_of("0123456789", 1), std::string::npos);
    EXPECT_EQ(k.publicKey.size(), 43u);
    auto raw = Base64URLDecode(k.publicKey, Padding::None);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), 32u);
  }
}

}  // namespace
}  // namespace ruvo::manifest
