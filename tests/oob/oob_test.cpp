/*
 * Checks the out-of-band configuration code against the generator's case vectors and fixtures:
 * verification verdicts and what an accepted configuration holds, then the Holder's saving,
 * restoring and rechecking. It also covers the compact-blob and TXT-chunk parsers, the wire and
 * JSON answer readers, query encoding against c-ares, blob classification, and fetching over DoH
 * and remote config from a local HTTPS test server. A Holder is built from built-in Sources, a
 * KeyResolver and a clock, opened on a state file, then fed blobs through Note. Its Active*
 * methods then put the accepted configuration's sources ahead of the built-in ones.
 */
#include <sys/stat.h>

#include <ares.h>
#include <gtest/gtest.h>

#include "apiclient/test_server.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/json.h"
#include "manifest/fixtures.h"
#include "oob/config.h"
#include "oob/fetch.h"
#include "oob/txt.h"
#include "support/tempdir.h"

namespace ruvo::oob {
namespace {

using apiclient::testing::TestServer;
using ruvo::testing::At;
using ruvo::testing::ReadFixture;
using Strings = std::vector<std::string>;

const Time kNow = At("2026-06-01T12:00:00Z");

// The result stays optional and is handed as is to resolverOver, so a case naming no usable keyset
// still gets a resolver.
std::optional<keyset::Keyset> namedKeyset(const std::string& name) { return ruvo::testing::NamedKeyset(name, kNow); }

// The lambda copies the keyset, so each resolver keeps the keys it was built with; the fixture's
// resolver instead reads ks at every call.
KeyResolver resolverOver(std::optional<keyset::Keyset> ks) {
  return [ks](std::string_view purpose, std::string_view kid, Time now) {
    return keyset::ResolveIn(ks, purpose, kid, now);
  };
}

// A missing key yields an empty list, so a case without "txt" expects a configuration with no TXT
// names.
Strings strings(const Json& j, const char* key) {
  Strings out;
  if (j.contains(key))
    for (const auto& s : j[key]) out.push_back(s.get<std::string>());
  return out;
}

// The generator's vectors: verdicts, and what an accepted configuration holds.
TEST(OOBConfigVectors, VerdictsAndContents) {
  RUVO_REQUIRE_DEVELOPMENT();
  const Json cases = ruvo::testing::Cases()["oob"];
  // Guards against an empty or truncated case file, which would let the loop pass without checking
  // anything.
  ASSERT_GT(cases.size(), 25u);
  // Accepted configurations by case name, so a later case's "ref" verifies against an earlier
  // case's version and payload; refs.at throws if the named case came later or was refused, so
  // case order matters.
  std::map<std::string, Reference> refs;
  for (const Json& c : cases) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    std::optional<Reference> ref;
    if (c.contains("ref")) ref = refs.at(c["ref"].get<std::string>());
    auto v = VerifyOOBConfig(ReadFixture(c["file"]), ref, At(c["now"]), c.value("ignoreExpiry", false),
                             resolverOver(namedKeyset(c["keyset"])));
    EXPECT_EQ(v.verdict, c["expect"].get<std::string>());
    // A configuration is present exactly when the verdict is accept, and only then are its
    // contents compared.
    ASSERT_EQ(v.config.has_value(), v.verdict == keyset::kAccept);
    if (!v.config) continue;
    refs[name] = Reference{v.config->V, v.payloadText};
    EXPECT_EQ(v.config->TXT, strings(c, "txt"));
    if (c.contains("doh")) {
      ASSERT_EQ(v.config->DoH.size(), c["doh"].size());
      for (size_t i = 0; i < v.config->DoH.size(); i++) {
        const Json& want = c["doh"][i];
        const DoHEndpoint& got = v.config->DoH[i];
        EXPECT_EQ(got.Host, want["host"].get<std::string>());
        EXPECT_EQ(got.Path, want["path"].get<std::string>());
        EXPECT_EQ(got.Addrs, strings(want, "addrs"));
        EXPECT_EQ(got.Wire, want["wire"].get<bool>());
        EXPECT_EQ(got.Accept, want["accept"].get<std::string>());
      }
    }
    if (c.contains("rc")) {
      ASSERT_TRUE(v.config->RC.has_value());
      EXPECT_EQ(v.config->RC->ProjectID, c["rc"]["projectId"].get<std::string>());
      EXPECT_EQ(v.config->RC->AppID, c["rc"]["appId"].get<std::string>());
      EXPECT_EQ(v.config->RC->APIKey, c["rc"]["apiKey"].get<std::string>());
      EXPECT_EQ(v.config->RC->Params, strings(c["rc"], "params"));
    } else if (name == "oob_rc_null") {
      EXPECT_FALSE(v.config->RC.has_value());
    }
  }
}

struct HolderFixture : ::testing::Test {
  ruvo::testing::TempDir dir;
  // The state directory does not exist yet; the test later expects it created with mode 0700.
  std::string path = dir.path() + "/state/oob-config.json";
  ManualClock clock{kNow};
  std::optional<keyset::Keyset> ks = namedKeyset("with_config");
  // The keyset the holder resolves with; tests swap it to play a keyset change.
  KeyResolver resolve = [this](std::string_view purpose, std::string_view kid, Time now) {
    return keyset::ResolveIn(ks, purpose, kid, now);
  };
  // The names overlap ("_c.example.net" is both a key and a config record name) so the merged
  // lists can be checked for repeats.
  Sources builtin{.keyRecordNames = {"_k.ruvo.test", "_c.example.net"},
                  .configRecordNames = {"_c.ruvo.test", "_c.example.net"},
                  .resolvers = {DoHEndpoint{.Host = "doh.example.net", .Addrs = {"192.0.2.1"}, .Path = "/dns-query",
                                            .Accept = "application/dns-message", .Wire = true},
                                DoHEndpoint{.Host = "dns.example.com", .Addrs = {"192.0.2.2"}, .Path = "/resolve",
                                            .Accept = "application/json"}},
                  .remoteConfig = RCConfig{.ProjectID = "123456789", .AppID = "1:123456789:android:abc",
                                           .APIKey = "builtin-key", .Params = {"p_keys", "p_dom"}}};
  // Declared last: members initialise in declaration order, so builtin, resolve and clock exist
  // before h is built from them.
  Holder h{builtin, resolve, clock};
};

TEST_F(HolderFixture, NotesPersistsAndRestores) {
  RUVO_REQUIRE_DEVELOPMENT();
  h.Open(path);
  // An empty blob and the JSON literal null are both ignored, with an empty verdict string.
  EXPECT_EQ(h.Note(""), "");
  EXPECT_EQ(h.Note("null"), "");
  const std::string blob = ReadFixture("oob/oob_valid.json");
  ASSERT_EQ(h.Note(blob), keyset::kAccept);
  // The same blob a second time is refused as unchanged; a lower version is refused as older.
  EXPECT_EQ(h.Note(blob), kRejectUnchanged);
  EXPECT_EQ(h.Note(ReadFixture("oob/oob_older_v.json")), keyset::kRejectOlderV);

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.path() + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto saved = ParseJson(*ReadFile(path));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["oob"].get<std::string>(), blob);
  // The highest version seen is saved next to the blob, and it is the floor a later process
  // restores.
  EXPECT_EQ((*saved)["maxV"].get<int>(), 3);

  // A new process restores it, even once expired, and keeps the version floor.
  clock.Advance(std::chrono::hours(24 * 60));
  // Sixty days on, the configuration has expired, yet Open still restores it as active.
  Holder again{builtin, resolve, clock};
  again.Open(path);
  ASSERT_TRUE(again.Active());
  EXPECT_EQ(again.Active()->V, 3);
  EXPECT_EQ(again.MaxV(), 3);

  // The active sources: the configuration's first, then the built-in ones, no repeats.
  EXPECT_EQ(again.ActiveTXTNames(),
            (Strings{"_keys.example.net", "_cfg.alt.example.org", "_k.ruvo.test", "_c.example.net", "_c.ruvo.test"}));
  auto doh = again.ActiveDoHEndpoints();
  // The built-in resolver with the configuration's host and path is left out.
  ASSERT_EQ(doh.size(), 3u);
  EXPECT_EQ(doh[0].Host, "doh.example.net");
  EXPECT_EQ(doh[0].Addrs, (Strings{"203.0.113.53", "2001:db8::53"}));
  EXPECT_EQ(doh[1].Host, "json.example.org");
  EXPECT_EQ(doh[2].Host, "dns.example.com");
  EXPECT_EQ(doh[2].Path, "/resolve");
  // The configuration's project has no key of its own: it gets the built-in key, and the
  // built-in project is then the same entry but for its parameter names.
  auto rc = again.ActiveRemoteConfigs();
  // The configuration's project and the built-in one become one entry, which takes the built-in
  // key and parameter names.
  ASSERT_EQ(rc.size(), 1u);
  EXPECT_EQ(rc[0].APIKey, "builtin-key");
  EXPECT_EQ(rc[0].Params, (Strings{"p_keys", "p_dom"}));
}

TEST_F(HolderFixture, RecheckDropsAConfigurationWhoseKeyIsGone) {
  RUVO_REQUIRE_DEVELOPMENT();
  h.Open(path);
  ASSERT_EQ(h.Note(ReadFixture("oob/oob_valid.json")), keyset::kAccept);
  // Recheck returns true only when it drops the active configuration; with the keyset unchanged
  // there is nothing to drop.
  EXPECT_FALSE(h.Recheck());
  ks = namedKeyset("v1");  // a keyset without the config key
  EXPECT_TRUE(h.Recheck());
  EXPECT_FALSE(h.Active());
  // After the drop there is nothing active, so a second Recheck changes nothing.
  EXPECT_FALSE(h.Recheck());
  auto saved = ParseJson(*ReadFile(path));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->contains("oob"));
  // The version floor outlives the dropped configuration, so an older blob stays refused.
  EXPECT_EQ((*saved)["maxV"].get<int>(), 3);
  EXPECT_EQ(h.ActiveTXTNames(), (Strings{"_k.ruvo.test", "_c.example.net", "_c.ruvo.test"}));
}

TEST_F(HolderFixture, AnUnreadableFileIsNeverWrittenOver) {
  RUVO_REQUIRE_DEVELOPMENT();
  ASSERT_TRUE(MakeDirs(dir.path() + "/state"));
  // A state file that does not parse as JSON is written before Open.
  ASSERT_TRUE(WriteFileAtomic(path, "{not json"));
  h.Open(path);
  // The blob is still accepted in memory, but the file keeps its unreadable contents.
  EXPECT_EQ(h.Note(ReadFixture("oob/oob_valid.json")), keyset::kAccept);
  EXPECT_EQ(*ReadFile(path), "{not json");
}

TEST(CompactBlob, Forms) {
  // Surrounding whitespace is trimmed, and the parts kid.payload.sig become a JSON envelope.
  EXPECT_EQ(ParseCompactBlob("  kid-1.cGF5.c2ln \n"), R"({"payload":"cGF5","sig":"c2ln","kid":"kid-1"})");
  const std::string kid64(64, 'k'), kid65(65, 'k');
  // A kid of 64 characters is the longest accepted. Wrong part counts, empty parts, and '+', '='
  // or spaces in a part are refused.
  EXPECT_TRUE(ParseCompactBlob(kid64 + ".a.b"));
  for (const std::string& bad : Strings{kid65 + ".a.b", "a.b.c.d", "a.b", ".a.b", "a..b", "a.b.", "a.b+.c",
                                        "a b.c.d", "a.b=.c"})
    EXPECT_FALSE(ParseCompactBlob(bad)) << bad;
}

TEST(TXTChunks, AssembleInAnyOrderNewestFirst) {
  RUVO_REQUIRE_DEVELOPMENT();
  const Json txt = ruvo::testing::Cases()["txt"];
  const Strings c7 = strings(txt, "chunks7"), c9 = strings(txt, "chunks9");
  ASSERT_EQ(c7.size(), 3u);
  // Both sides go through ParseJson and dump, so the comparison ignores formatting.
  auto envelope = [&](const char* which) { return txt[which].dump(); };
  auto assembled = [](const Strings& in) {
    Strings out;
    for (const auto& b : AssembleTXTBlobs(in)) out.push_back(ParseJson(b)->dump());
    return out;
  };
  EXPECT_EQ(assembled({c7[0], c7[2], c7[1]}), Strings{envelope("blob7")});
  EXPECT_EQ(assembled({c7[2], c7[1], c7[0]}), Strings{envelope("blob7")});
  // A chunk is missing, so no blob comes out.
  EXPECT_TRUE(assembled({c7[0], c7[2]}).empty());
  // A chunk with index 4 of 3 is ignored and does not spoil the complete set.
  EXPECT_EQ(assembled({c7[0], c7[1], "rd1:7:4:3:AAAA", c7[2]}), Strings{envelope("blob7")});
  // The larger id comes first: blob 9 ahead of blob 7.
  EXPECT_EQ(assembled({c7[0], c7[1], c7[2], c9[0], c9[1]}), (Strings{envelope("blob9"), envelope("blob7")}));
  // A later chunk with the same index replaces the earlier one.
  EXPECT_EQ(assembled({c7[0], "rd1:7:2:3:broken", c7[1], c7[2]}), Strings{envelope("blob7")});
  // All three indexes are present, but their joined text is not a valid blob, so the set gives
  // nothing.
  EXPECT_TRUE(assembled({c7[0], c7[1], "rd1:7:3:3:x.y.z.w"}).empty());

  // A chunk is rd1:id:index:total:data. The index runs from 1 to a nonzero total, the id takes at
  // most 16 digits and the index at most two, and the data is non-empty with no spaces.
  for (const char* bad : {"rd1:7:0:3:AAA", "rd1:7:1:0:AAA", "rd1:7:4:3:AAA", "rd1:x:1:1:A", "rd1:7:1:1:",
                          "rd1:7:1:1:A A", "rd2:7:1:1:AAA", "rd1:12345678901234567:1:1:A", "rd1:7:123:1:A"})
    EXPECT_FALSE(ParseChunk(bad)) << bad;
  // Data of 255 characters is the most one chunk may hold; 256 is refused.
  EXPECT_TRUE(ParseChunk("rd1:1234567890123456:99:99:" + std::string(255, 'a')));
  EXPECT_FALSE(ParseChunk("rd1:1:1:1:" + std::string(256, 'a')));
}

TEST(TXTChunks, Unquote) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("rd1:7:1:2:abc" "def")", "rd1:7:1:2:abcdef"},
      {R"(  "a\"b" x "c\\d" )", R"(a"bc\d)"},
      {"plain text ", "plain text"},
      {R"("")", ""},
  };
  // Quoted strings are joined with escapes undone and bare words between them dropped; text with
  // no quotes is only trimmed.
  for (const auto& [in, out] : cases) EXPECT_EQ(UnquoteTXT(in), out) << in;
}

// Answers built by the generator by hand: the wire one read by c-ares's parser (a
// chunk over 255 bytes comes as two character-strings of one record), the JSON one as
// resolvers print it.
TEST(TXTAnswers, WireAndJSONGiveTheSameBlobs) {
  RUVO_REQUIRE_DEVELOPMENT();
  const Json txt = ruvo::testing::Cases()["txt"];
  const Strings want = {txt["blob9"].dump(), txt["blob7"].dump()};
  auto dumped = [](const Strings& blobs) {
    Strings out;
    for (const auto& b : blobs) out.push_back(ParseJson(b)->dump());
    return out;
  };
  const std::string wire = ReadFixture("oob/answer.dns");
  const Strings wireStrings = WireTXTStrings(wire);
  EXPECT_EQ(wireStrings.size(), 6u);  // five chunks and one other record
  EXPECT_EQ(dumped(AssembleTXTBlobs(wireStrings)), want);
  EXPECT_EQ(dumped(AssembleTXTBlobs(TXTRecords(ReadFixture("oob/answer.json")))), want);

  // Cut anywhere, the message is refused as a whole or read for what it holds; never
  // more than the whole message gives.
  for (size_t n = 0; n < wire.size(); n++) EXPECT_LE(WireTXTStrings(wire.substr(0, n)).size(), wireStrings.size());
  EXPECT_TRUE(WireTXTStrings("").empty());
  // Non-object JSON, an Answer that is not an array, text that is not JSON, and a record whose
  // type is a string all give nothing.
  for (const char* bad : {"", "[]", "{\"Answer\":5}", "not json", "{\"Answer\":[{\"type\":\"16\",\"data\":\"x\"}]}"})
    EXPECT_TRUE(TXTRecords(bad).empty()) << bad;
}

// The query message against c-ares's own encoder.
TEST(TXTAnswers, QueryMatchesCares) {
  for (const char* name : {"_ruvo-keys.ruvo.test", "a.b", "x.example.net."}) {
    auto ours = DNSQuery(name, kTypeTXT);
    ASSERT_TRUE(ours) << name;
    unsigned char* buf = nullptr;
    int len = 0;
    // Arguments: id 0, recursion desired, no EDNS size. DNSQuery must produce exactly those bytes.
    ASSERT_EQ(ares_create_query(name, 1 /* IN */, 16 /* TXT */, 0, 1, &buf, &len, 0), ARES_SUCCESS);
    EXPECT_EQ(*ours, std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(len))) << name;
    ares_free_string(buf);
  }
  // Refused: an empty name, an empty label, a 64-byte label (over the 63-byte DNS limit) and a
  // leading dot. A trailing dot was accepted above.
  for (std::string bad : {std::string(), std::string("a..b"), std::string(64, 'a') + ".net", std::string(".a")})
    EXPECT_FALSE(DNSQuery(bad, kTypeTXT)) << bad;
}

TEST(BlobKinds, FromThePayload) {
  RUVO_REQUIRE_DEVELOPMENT();
  // Wraps a payload in an envelope with a fixed sig and kid, so only the payload decides the kind.
  auto env = [](std::string_view payload) {
    return R"({"payload":")" + Base64URLEncode(payload, false) + R"(","sig":"c2ln","kid":"k"})";
  };
  // A "revoke" key wins even alongside "doors". "doors" as an object, a payload that is not JSON,
  // and a blob that is not an envelope all fall back to domains.
  const std::pair<std::string, const char*> cases[] = {
      {ReadFixture("keysets/v1.json"), "keyset"},
      {ReadFixture("oob/oob_valid.json"), "oob"},
      {ReadFixture("doorlists/revoke_valid.json"), "revoke"},
      {ReadFixture("doorlists/doors_valid.json"), "doors"},
      {ReadFixture("doorlists/domains_valid_online.json"), "domains"},
      {env(R"({"revoke":"x","doors":[]})"), "revoke"},
      {env(R"({"doors":{}})"), "domains"},
      {env("not json"), "domains"},
      {"garbage", "domains"},
  };
  for (const auto& [blob, kind] : cases) EXPECT_EQ(BlobKind(blob), kind) << blob;
}

// DoH and remote config against a local HTTPS server: the pinned address is dialled (the
// first one refuses, the second answers), the request is the one each format asks for,
// and the blobs come back newest first without repeats.
TEST(Fetch, DoHAndRemoteConfigThroughPinnedAddresses) {
  RUVO_REQUIRE_DEVELOPMENT();
  TestServer& s = TestServer::Shared();
  ASSERT_EQ(s.Problem(), "");
  const Json txt = ruvo::testing::Cases()["txt"];
  const std::string wire = ReadFixture("oob/answer.dns");
  const std::string rcBody = Json{{"entries", {{"p_keys", txt["chunks7"][0]}, {"p_dom", "k.cGF5.c2ln"},
                                               {"other", "x.eQ.eQ"}, {"n", 5}}},
                                  {"state", "UPDATE"}}
                                 .dump();
  // The two DoH paths answer any number of times; the remote-config fetch answers once.
  s.Script(Json::array({
                           Json{{"when", {{":path", "/dns-query"}}}, {"times", -1}, {"bodyBase64", Base64Encode(wire)}},
                           Json{{"when", {{":path", "/resolve"}}}, {"times", -1},
                                {"body", ReadFixture("oob/answer.json")}},
                           Json{{"when", {{":path", "/v1/projects/123456789/namespaces/firebase:fetch"}}},
                                {"body", rcBody}},
                       })
               .dump());
  ManualClock clock(kNow);
  // The API key holds '/' and '+' so the query-string escaping can be checked in the server log.
  Sources src{.keyRecordNames = {"_ruvo-keys.ruvo.test"},
              .resolvers = {DoHEndpoint{.Host = "api.ruvo.test", .Addrs = {"127.0.0.2", "127.0.0.1"},
                                        .Path = "/dns-query", .Accept = "application/dns-message", .Wire = true},
                            DoHEndpoint{.Host = "api.ruvo.test", .Addrs = {"127.0.0.1"}, .Path = "/resolve",
                                        .Accept = "application/json"}},
              .remoteConfig = RCConfig{.ProjectID = "123456789", .AppID = "1:123456789:android:abc",
                                       .APIKey = "key/+1", .Params = {"p_dom", "p_keys"}}};
  // No blob is noted, so the holder's sources are src as given.
  Holder h(src, nullptr, clock);
  FetchOptions opts{.caFile = s.CAFile(), .port = s.Port(), .remoteConfigBase = "https://api.ruvo.test:" +
                                                                                std::to_string(s.Port()),
                    .remoteConfigAddr = "127.0.0.1"};
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
  Strings got;
  // Both resolvers give the same two blobs, and each comes back once.
  for (const auto& b : FetchOOBBlobs(ctx, h, opts)) got.push_back(ParseJson(b)->dump());
  EXPECT_EQ(got, (Strings{txt["blob9"].dump(), txt["blob7"].dump()}));

  auto rc = FetchRemoteConfigBlobs(ctx, h, opts);
  // Only the configured parameters are read. p_keys holds a lone chunk, which cannot complete a
  // blob, and p_dom a compact blob that becomes this envelope.
  EXPECT_EQ(rc, (Strings{R"({"payload":"cGF5","sig":"c2ln","kid":"k"})"}));
  cancel();

  bool sawWire = false, sawJSON = false, sawRC = false;
  for (const Json& r : s.Log()) {
    const std::string path = r["path"];
    // The dialled address is pinned, but the Host header still names the endpoint's host,
    // optionally with a port.
    EXPECT_EQ(r["headers"]["host"].get<std::string>().rfind("api.ruvo.test", 0), 0u) << path;
    if (path.rfind("/dns-query?dns=", 0) == 0) {
      sawWire = true;
      EXPECT_EQ(r["headers"]["accept"], "application/dns-message");
      // Skips the 15 characters of "/dns-query?dns=" and decodes the unpadded base64url query.
      EXPECT_EQ(*Base64URLDecode(path.substr(15), Padding::None), *DNSQuery("_ruvo-keys.ruvo.test", kTypeTXT));
    } else if (path.rfind("/resolve?", 0) == 0) {
      sawJSON = true;
      EXPECT_EQ(path, "/resolve?name=_ruvo-keys.ruvo.test&type=TXT");
      EXPECT_EQ(r["headers"]["accept"], "application/json");
    } else {
      sawRC = true;
      EXPECT_EQ(path, "/v1/projects/123456789/namespaces/firebase:fetch?key=key%2F%2B1");
      EXPECT_EQ(r["method"], "POST");
      auto body = ParseJson(r["body"].get<std::string>());
      ASSERT_TRUE(body);
      EXPECT_EQ((*body)["appId"], "1:123456789:android:abc");
      EXPECT_EQ((*body)["appInstanceId"].get<std::string>(), InstanceID());
      // InstanceID is called twice and must give the same 22-character value both times.
      EXPECT_EQ(InstanceID().size(), 22u);
    }
  }
  EXPECT_TRUE(sawWire && sawJSON && sawRC);

  // A resolver that answers with an error status adds nothing and says why.
  s.Script(R"([{"status": 503, "times": -1}])");
  auto [ctx2, cancel2] = WithTimeout(Background(), std::chrono::seconds(20));
  auto r = DoHFetch(ctx2, src.resolvers[1], "127.0.0.1", "x.ruvo.test", opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "DoH api.ruvo.test ответил 503");
  // With both resolvers failing, the DoH fetch gives no blobs.
  EXPECT_TRUE(FetchOOBBlobs(ctx2, h, opts).empty());
  cancel2();
}

}  // namespace
}  // namespace ruvo::oob
