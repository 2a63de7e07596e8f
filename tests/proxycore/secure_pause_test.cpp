// The OpenSSL engine paused record by record, as the vision flow runs it: many records of
// an OpenSSL server (TLS 1.2 and 1.3, with and without session tickets) on memory BIOs,
// fed in random splits; the record boundaries come from the server's own output, and what
// the engine hands back on detaching must be exactly the bytes after the last record read.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <random>
#include <string>
#include "proxycore/secure_stream.h"
#include "support/tempdir.h"
#include "support/test_ca.h"

namespace ruvo::proxycore {
namespace {
using B = std::vector<std::uint8_t>;
// Copies everything pending in a memory BIO and then empties it, so each call returns only what
// was written since the previous call; a zero or negative length gives an empty vector.
B take(BIO* b) {
  char* d = nullptr;
  const long n = BIO_get_mem_data(b, &d);
  B out(reinterpret_cast<std::uint8_t*>(d), reinterpret_cast<std::uint8_t*>(d) + (n > 0 ? n : 0));
  (void)BIO_reset(b);
  return out;
}
// An OpenSSL server in accept state on two memory BIOs: bytes written into `in` play what the
// client sent, and bytes drained from `out` are its answer. SSL_set_bio hands both BIOs to the
// SSL, so SSL_free releases them too.
struct Server {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL* ssl = nullptr;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  Server(const testing::TestCertificates& c, int version, int tickets) {
    SSL_CTX_use_certificate_chain_file(ctx, c.certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, c.keyFile.c_str(), SSL_FILETYPE_PEM);
    // In TLS 1.3 the server sends this many session tickets after the handshake; zero sends none.
    SSL_CTX_set_num_tickets(ctx, tickets);
    SSL_CTX_set_max_proto_version(ctx, version);
    ssl = SSL_new(ctx);
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
  }
  ~Server() { SSL_free(ssl); SSL_CTX_free(ctx); }
  // Runs one handshake step per client flight and ignores its result; the test judges progress by
  // the engine's Established instead.
  B feed(const B& from) {
    BIO_write(in, from.data(), static_cast<int>(from.size()));
    SSL_do_handshake(ssl);
    return take(out);
  }
};

TEST(SecurePause, DetachedBytesAreExactlyThoseAfterTheLastRecordInRandomSplits) {
  testing::TempDir dir;
  std::string why;
  auto certs = testing::MakeTestCertificates(dir.path(), {"127.0.0.1"}, {"vision.test"}, &why);
  ASSERT_TRUE(certs) << why;
  auto ctx = NewClientContext(certs->caFile);
  ASSERT_TRUE(ctx);
  // A fixed seed replays the same sizes, splits and payloads on every run, so a round number
  // printed on failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    // Every third round is capped at TLS 1.2 and the rest use 1.3; odd rounds ask for two tickets.
    // Round 0 is 1.2 without tickets, round 1 is 1.3 with two.
    const int version = round % 3 == 0 ? TLS1_2_VERSION : TLS1_3_VERSION;
    Server srv(*certs, version, round % 2 ? 2 : 0);
    auto eng = NewOpenSslEngine(*ctx, "vision.test", {});
    ASSERT_TRUE(eng);
    SecureEngine& e = **eng;
    e.PauseAfterData(true);
    B wire, plain;
    ASSERT_TRUE(e.Start(wire));
    B toClient = srv.feed(wire);
    // Up to four round trips: each Feed takes the server's last flight and yields the client's
    // next one.
    for (int i = 0; i < 4 && !e.Established(); ++i) {
      wire.clear();
      ASSERT_TRUE(e.Feed(toClient, plain, wire));
      toClient = srv.feed(wire);
    }
    ASSERT_TRUE(e.Established());
    ASSERT_TRUE(plain.empty());
    // Tickets (if any) come before the records, in the same stream.
    B stream = toClient;
    {
      // drive the server to flush tickets
      char c;
      // The read's result and the byte are unused. Only what the call leaves in the server's
      // output is kept, placed after the last handshake flight.
      SSL_read(srv.ssl, &c, 1);
      B t = take(srv.out);
      stream.insert(stream.end(), t.begin(), t.end());
    }
    const int nrec = 1 + static_cast<int>(rng() % 12);
    std::vector<std::string> sent;
    std::vector<std::size_t> ends;  // stream offset after each app record
    for (int r = 0; r < nrec; ++r) {
      // A third of the records are full 16384-byte plaintexts; the rest are 1 to 16384 bytes.
      std::size_t len = rng() % 3 == 0 ? 16384 : 1 + rng() % 16384;
      std::string s(len, '\0');
      for (auto& ch : s) ch = static_cast<char>(rng());
      SSL_write(srv.ssl, s.data(), static_cast<int>(s.size()));
      B rec = take(srv.out);
      // one record per write: check by header
      ASSERT_EQ(rec.size(), 5u + ((std::size_t{rec[3]} << 8) | rec[4]));
      stream.insert(stream.end(), rec.begin(), rec.end());
      sent.push_back(s);
      ends.push_back(stream.size());
    }
    const int stopAt = static_cast<int>(rng() % static_cast<unsigned>(nrec));  // detach after this record
    // A third of the rounds lift the pause after record stopAt instead of detaching; those rounds
    // get no trailing bytes.
    const bool unpause = rng() % 3 == 0;
    // Up to 39 random bytes that are not TLS follow the last record; a detach must return them
    // unread.
    B raw(unpause ? 0 : rng() % 40);
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
    stream.insert(stream.end(), raw.begin(), raw.end());
    // random chunks
    std::vector<std::string> got;
    std::size_t fed = 0;
    bool stopped = false;
    std::string afterUnpause;
    bool unpaused = false;
    while (fed < stream.size() && !stopped) {
      // Chunks are usually up to 40000 bytes, but a quarter are 1 to 7 bytes so that headers get
      // split. Both sizes are clamped to what is left.
      std::size_t n = std::min<std::size_t>(stream.size() - fed, 1 + rng() % 40000);
      if (rng() % 4 == 0) n = std::min<std::size_t>(stream.size() - fed, 1 + rng() % 7);
      std::span<const std::uint8_t> part(stream.data() + fed, n);
      fed += n;
      // The first call gets the chunk, and later calls get empty input until no plaintext comes.
      // This drains the records that a paused engine held back.
      for (;;) {
        B p, w;
        auto st = e.Feed(part, p, w);
        ASSERT_TRUE(st) << "round " << round << " v" << version << " fed " << fed << "/" << stream.size() << " got " << got.size() << ": " << st.error().Message();
        part = {};
        if (p.empty()) break;
        if (unpaused) {
          afterUnpause.append(p.begin(), p.end());
          continue;
        }
        got.emplace_back(p.begin(), p.end());
        // Plaintext arrives as whole records in order. The third non-empty return must equal
        // sent[2].
        ASSERT_EQ(got.back(), sent[got.size() - 1]) << "round " << round << " record " << got.size() - 1;
        if (static_cast<int>(got.size()) == stopAt + 1) {
          if (unpause) {
            e.PauseAfterData(false);
            unpaused = true;
          } else {
            // Also ends the outer loop, so nothing past this chunk is fed.
            stopped = true;
            break;
          }
        }
      }
    }
    if (stopped) {
      // Expects the fed bytes past record stopAt. If record 0 ends at offset 5000 and the chunks
      // reached 5030, rest must be those 30 bytes.
      B rest = e.DetachRead();
      EXPECT_EQ(rest, B(stream.begin() + static_cast<std::ptrdiff_t>(ends[stopAt]), stream.begin() + static_cast<std::ptrdiff_t>(fed)))
          << "round " << round;
    } else if (unpause) {
      // With no raw tail, the plaintext after unpausing must be records stopAt+1 to nrec-1 joined,
      // whatever grouping it came in.
      std::string want;
      for (int r = stopAt + 1; r < nrec; ++r) want += sent[r];
      EXPECT_EQ(afterUnpause.size(), want.size()) << "round " << round;
      EXPECT_TRUE(afterUnpause == want) << "round " << round;
    }
  }
}

TEST(SecurePause, AnOversizedRecordIsRefusedWhilePaused) {
  testing::TempDir dir;
  auto certs = testing::MakeTestCertificates(dir.path(), {"127.0.0.1"}, {"vision.test"});
  ASSERT_TRUE(certs);
  auto ctx = NewClientContext(certs->caFile);
  Server srv(*certs, TLS1_3_VERSION, 0);
  auto eng = NewOpenSslEngine(*ctx, "vision.test", {});
  SecureEngine& e = **eng;
  e.PauseAfterData(true);
  B wire, plain;
  ASSERT_TRUE(e.Start(wire));
  B toClient = srv.feed(wire);
  for (int i = 0; i < 4 && !e.Established(); ++i) {
    wire.clear();
    ASSERT_TRUE(e.Feed(toClient, plain, wire));
    toClient = srv.feed(wire);
  }
  // 0x17 is the application-data type and 0x03 0x03 the version. The length 0xffff is beyond any
  // TLS record. The 200-byte body is incomplete, so the refusal must come from the header alone.
  B bad = {0x17, 0x03, 0x03, 0xff, 0xff};
  bad.resize(200, 0);
  B p, w;
  EXPECT_FALSE(e.Feed(bad, p, w));
}
}  // namespace
}  // namespace ruvo::proxycore
