// Leaving OpenSSL's engine mid-stream: while paused it opens one record per Feed, and
// DetachRead hands back exactly the bytes after the record read last, however the bytes
// arrived. The peer is an OpenSSL server on memory BIOs.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <string>

#include "proxycore/secure_stream.h"
#include "support/tempdir.h"
#include "support/test_ca.h"

namespace ruvo::proxycore {
namespace {

using B = std::vector<std::uint8_t>;

B take(BIO* b) {
  char* d = nullptr;
  const long n = BIO_get_mem_data(b, &d);
  B out(reinterpret_cast<std::uint8_t*>(d), reinterpret_cast<std::uint8_t*>(d) + (n > 0 ? n : 0));
  (void)BIO_reset(b);
  return out;
}

struct Server {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL* ssl = nullptr;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  Server(const testing::TestCertificates& c) {
    SSL_CTX_use_certificate_chain_file(ctx, c.certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, c.keyFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_num_tickets(ctx, 0);
    ssl = SSL_new(ctx);
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
  }
  ~Server() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  B feed(const B& from) {
    BIO_write(in, from.data(), static_cast<int>(from.size()));
    SSL_do_handshake(ssl);
    return take(out);
  }
  B record(std::string_view s) {
    SSL_write(ssl, s.data(), static_cast<int>(s.size()));
    return take(out);
  }
};

TEST(VisionDetach, OpenSslEngineStopsAtEachRecordAndHandsBackTheRest) {
  testing::TempDir dir;
  std::string why;
  auto certs = testing::MakeTestCertificates(dir.path(), {"127.0.0.1"}, {"vision.test"}, &why);
  ASSERT_TRUE(certs) << why;
  auto ctx = NewClientContext(certs->caFile);
  ASSERT_TRUE(ctx);

  // Keys differ per handshake, so every split gets a handshake of its own. After two
  // records come bytes that only look like a record.
  const B raw = {0x17, 0x03, 0x03, 0x00, 0x04, 'R', 'A', 'W', '!'};
  for (std::size_t cut = 0; cut < 120; cut += 3) {
    Server srv(*certs);
    auto eng = NewOpenSslEngine(*ctx, "vision.test", {});
    ASSERT_TRUE(eng);
    SecureEngine& e = **eng;
    ASSERT_TRUE(e.CanDetach());
    e.PauseAfterData(true);
    B wire, plain;
    ASSERT_TRUE(e.Start(wire));
    B toClient = srv.feed(wire);
    for (int i = 0; i < 4 && !e.Established(); ++i) {
      wire.clear();
      ASSERT_TRUE(e.Feed(toClient, plain, wire));
      toClient = srv.feed(wire);
    }
    ASSERT_TRUE(e.Established());
    ASSERT_TRUE(plain.empty());

    const B one = srv.record("one"), two = srv.record("second record");
    B stream = one;
    stream.insert(stream.end(), two.begin(), two.end());
    stream.insert(stream.end(), raw.begin(), raw.end());
    const std::size_t at = std::min(cut, stream.size());

    // Feed in two parts; collect what comes out one record at a time.
    std::vector<std::string> records;
    auto drain = [&](std::span<const std::uint8_t> part) {
      B p, w;
      ASSERT_TRUE(e.Feed(part, p, w));
      while (!p.empty()) {
        records.emplace_back(p.begin(), p.end());
        if (records.size() == 2) return;  // stop at the record the switch follows
        p.clear();
        ASSERT_TRUE(e.Feed({}, p, w));
      }
    };
    drain(std::span(stream).first(at));
    if (records.size() < 2) drain(std::span(stream).subspan(at));
    ASSERT_EQ(records, (std::vector<std::string>{"one", "second record"})) << "cut " << cut;
    B rest = e.DetachRead();
    // Whatever had not been given to the engine yet is the caller's own.
    if (at >= one.size() + two.size()) {
      EXPECT_EQ(rest, B(stream.begin() + static_cast<std::ptrdiff_t>(one.size() + two.size()),
                        stream.begin() + static_cast<std::ptrdiff_t>(at)))
          << "cut " << cut;
    } else {
      // The second part went in whole; the raw bytes follow the second record.
      EXPECT_EQ(rest, raw) << "cut " << cut;
    }
    B p, w;
    ASSERT_TRUE(e.Feed(raw, p, w));
    EXPECT_TRUE(p.empty()) << "after DetachRead the engine reads nothing";

    e.DetachWrite();
    EXPECT_FALSE(e.Send(raw, w)) << "after DetachWrite the engine seals nothing";
  }
}

}  // namespace
}  // namespace ruvo::proxycore
