// The vision flow's wire pieces: frames byte for byte, the streaming reader in every
// fragmentation and against hostile frames, the sender's choice of commands, and the
// inner-TLS sniffing on real handshakes made by OpenSSL.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstring>
#include <deque>
#include <string>

#include "proxycore/vision.h"

namespace ruvo::proxycore::vision {
namespace {

using B = std::vector<std::uint8_t>;

// The user id that the readers and senders here are built with. A framed stream carries these 16
// bytes once, in front of its first frame only.
const std::uint8_t kId[16] = {0x6f, 0x3c, 0x1e, 0x2a, 0x9b, 0x7d, 0x4c, 0x1e,
                              0x8a, 0x2f, 0x0d, 0x9e, 0x8b, 0x7c, 0x6a, 0x51};

// Narrows each int to a byte, so test data can be written as plain literals. Values above 255
// wrap.
B bytes(std::initializer_list<int> v) {
  B out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
// Joins the byte vectors in the order given.
B cat(std::initializer_list<B> parts) {
  B out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
B id() { return B(kId, kId + 16); }
B text(std::string_view s) { return B(s.begin(), s.end()); }

// PaddingLength takes the content size, whether long padding is still on, and a random number. The
// last two cases show the cap: padding of 255 and of 9 would overrun, so the result is what is
// left of 8192 after 21 bytes of id and header and the content. For example, 8192 - 21 - 8171 = 0.
TEST(VisionFrames, PaddingLengthRule) {
  struct Case {
    std::size_t content;
    bool longPadding;
    std::uint32_t random;
    std::uint16_t want;
  } cases[] = {
      {100, true, 7, 807},      // 900 - 100 + 7 % 500
      {0, true, 1234, 1134},    // 900 + 234
      {899, true, 499, 500},    // still long below 900
      {900, true, 300, 44},     // 900 and more: short, 300 % 256
      {100, false, 511, 255},   // short: random % 256
      {8000, false, 255, 171},  // never past the buffer: 8192 - 21 - 8000
      {8171, false, 9, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PaddingLength(c.content, c.longPadding, c.random), c.want) << c.content << " " << c.random;
}

TEST(VisionFrames, FrameLayout) {
  B out;
  // The first frame carries the id; the second, with a null id, starts straight at its command
  // byte. Each header is a command byte, then the content and padding lengths as two big-endian
  // bytes each, then the content, then the padding. Here Continue is 0x00 and Direct 0x02, with 3
  // bytes of content and 2 of padding, and the padding is expected as zeros.
  AppendFrame(out, text("abc"), Command::Continue, kId, 2);
  AppendFrame(out, {}, Command::Direct, nullptr, 0);
  EXPECT_EQ(out, cat({id(), bytes({0x00, 0x00, 0x03, 0x00, 0x02}), text("abc"), bytes({0, 0}),
                      bytes({0x02, 0x00, 0x00, 0x00, 0x00})}));
}

// Two frames and plain bytes after the final one.
B sampleStream() {
  B s;
  // The first frame is 16 + 5 + 6 + 7 = 34 bytes. The second has no content, only 300 bytes of
  // padding. The third, Direct, ends the framing, so the " raw" after it must come through
  // untouched.
  AppendFrame(s, text("hello "), Command::Continue, kId, 7);
  AppendFrame(s, {}, Command::Continue, nullptr, 300);
  AppendFrame(s, text("vision"), Command::Direct, nullptr, 3);
  const B after = text(" raw");
  s.insert(s.end(), after.begin(), after.end());
  return s;
}

TEST(VisionUnpadder, ReadsTheSameInEveryTwoAndThreeWaySplit) {
  const B s = sampleStream();
  // a takes every first cut and b every seventh second cut after it, so some of the three feeds
  // are empty spans. However the stream is split, the reader must give the same bytes, end on
  // Direct, and not be left mid-frame.
  for (std::size_t a = 0; a <= s.size(); ++a) {
    for (std::size_t b = a; b <= s.size(); b += 7) {
      Unpadder u(kId);
      B out;
      ASSERT_TRUE(u.Feed(std::span(s).first(a), out));
      ASSERT_TRUE(u.Feed(std::span(s).subspan(a, b - a), out));
      ASSERT_TRUE(u.Feed(std::span(s).subspan(b), out));
      ASSERT_EQ(out, text("hello vision raw")) << a << " " << b;
      EXPECT_TRUE(u.Ended());
      EXPECT_EQ(u.Final(), Command::Direct);
      EXPECT_FALSE(u.MidFrame());
    }
  }
}

TEST(VisionUnpadder, TakesFramesLongerThanXraysBuffer) {
  // Other senders use larger buffers: a frame of 40000 bytes with 25535 of padding.
  B s;
  const B big(40000, 0x5a);
  // 40000 + 25535 = 65535, the largest sum of content and padding the reader takes.
  // RefusesHostileFrames shows that 65536 is refused.
  AppendFrame(s, big, Command::End, kId, 25535);
  Unpadder u(kId);
  B out;
  ASSERT_TRUE(u.Feed(s, out));
  EXPECT_EQ(out, big);
  EXPECT_TRUE(u.Ended());
}

TEST(VisionUnpadder, MidFrameUntilTheFrameIsWhole) {
  const B s = sampleStream();
  Unpadder u(kId);
  B out;
  EXPECT_FALSE(u.MidFrame());  // nothing yet: a stream may end here
  ASSERT_TRUE(u.Feed(std::span(s).first(3), out));
  EXPECT_TRUE(u.MidFrame());
  // 34 bytes make the first frame whole: 16 of id, 5 of header, 6 of content and 7 of padding,
  // less the 3 already fed.
  ASSERT_TRUE(u.Feed(std::span(s).subspan(3, 16 + 5 + 6 + 7 - 3), out));  // the first frame whole
  EXPECT_TRUE(u.MidFrame());  // between frames while padding: the final one is still owed
  EXPECT_FALSE(u.Ended());
}

TEST(VisionUnpadder, RefusesHostileFrames) {
  B otherId = id();
  // Flipping the lowest bit of the last byte gives an id that differs from kId in one bit only.
  otherId[15] ^= 1;
  struct Case {
    const char* name;
    B stream;
    const char* says;
  } cases[] = {
      {"another user id", cat({otherId, bytes({0, 0, 1, 0, 0, 'x'})}), "идентификатор"},
      {"unknown command", cat({id(), bytes({3, 0, 1, 0, 0, 'x'})}), "неизвестная команда"},
      {"content and padding over 64 KiB", cat({id(), bytes({0, 0x80, 0x00, 0x80, 0x00})}), "слишком длинный"},
      {"just over", cat({id(), bytes({0, 0xff, 0xff, 0, 1})}), "слишком длинный"},
      {"a bad second frame", cat({id(), bytes({0, 0, 1, 0, 0, 'x', 9, 0, 0, 0, 0})}), "неизвестная команда"},
  };
  // Both over-length cases add up to one past 65535: 0x8000 + 0x8000 and 0xffff + 1. The last case
  // is a valid first frame, then a header with no id whose command byte is 9, so the command check
  // applies to every frame, not only the first. Each failure must be ErrBadPadding and carry the
  // expected substring. After a failure, Feed keeps failing even on fresh input.
  for (const auto& c : cases) {
    Unpadder u(kId);
    B out;
    auto st = u.Feed(c.stream, out);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(Is(st.error(), ErrBadPadding)) << c.name;
    EXPECT_NE(st.error().Message().find(c.says), std::string::npos) << c.name << ": " << st.error().Message();
    EXPECT_FALSE(u.Feed(bytes({0}), out)) << c.name << ": a failure is final";
  }
}

TEST(VisionRecords, CompleteApplicationDataRuns) {
  const B rec = bytes({0x17, 3, 3, 0, 2, 0xaa, 0xbb});
  struct Case {
    B b;
    bool want;
  } cases[] = {
      {rec, true},
      {cat({rec, rec}), true},
      {B(rec.begin(), rec.end() - 1), false},
      {cat({rec, bytes({0x17, 3, 3})}), false},
      {bytes({0x16, 3, 3, 0, 2, 1, 2}), false},
      {cat({bytes({0x14, 3, 3, 0, 1, 1}), rec}), false},  // change_cipher_spec first
      {bytes({0x17, 3, 3, 0, 0}), false},
      {{}, false},
  };
  // IsCompleteRecord is true only for one or more whole application data records (type 0x17,
  // version 3.3, two-byte length). A cut body, a trailing partial header, a handshake record, a
  // change_cipher_spec record in front, an empty body and empty input all give false.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(IsCompleteRecord(cases[i].b), cases[i].want) << i;
}

TEST(VisionRecords, ReshapeCutsAtARecordHeaderOrInTheMiddle) {
  // Two records of 5000 bytes: cut where the second starts.
  B two;
  for (int r = 0; r < 2; ++r) {
    B h = bytes({0x17, 3, 3, 0x13, 0x83});  // 4995 bytes of body
    two.insert(two.end(), h.begin(), h.end());
    two.resize(two.size() + 4995, 0x41);
  }
  // 0x1383 = 4995, so each record is 5000 bytes with its header. Reshape splits the 10000 bytes
  // where the second header starts.
  auto parts = Reshape(two);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].size(), 5000u);
  EXPECT_EQ(parts[1][0], 0x17);
  // No record header: halves, cut again while a piece is still too long.
  B flat(40000, 0x41);
  // With no record header to cut at, the 40000 bytes are halved until every piece is under
  // kReshapeAt, and no byte is lost. 100 bytes are left as one piece.
  parts = Reshape(flat);
  std::size_t total = 0;
  for (auto p : parts) {
    EXPECT_LT(p.size(), kReshapeAt);
    total += p.size();
  }
  EXPECT_EQ(total, flat.size());
  EXPECT_EQ(Reshape(B(100, 1)).size(), 1u);
}

// The first flights of a real handshake between two OpenSSL ends on memory BIOs.
struct Handshake {
  // The client's first flight, and the bytes the server writes in answer before it needs the
  // client again.
  B clientHello, serverFlight;
};
Handshake realHandshake(int maxVersion, const char* suites) {
  Handshake h;
  SSL_CTX* cc = SSL_CTX_new(TLS_client_method());
  SSL_CTX* sc = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_max_proto_version(cc, maxVersion);
  if (suites) {
    SSL_CTX_set_ciphersuites(cc, suites);
    SSL_CTX_set_ciphersuites(sc, suites);
  }
  // A throwaway key and self-signed certificate for the server.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  // Version 2 means an X.509 v3 certificate, because versions count from zero. It is valid for an
  // hour from now, and its issuer is its own subject, signed with its own key. The client context
  // keeps OpenSSL's default of not verifying, so the certificate need not chain to anything.
  X509_set_version(cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("t"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(sc, cert);
  SSL_CTX_use_PrivateKey(sc, key);
  SSL* c = SSL_new(cc);
  SSL* s = SSL_new(sc);
  BIO *c2s = BIO_new(BIO_s_mem()), *s2c = BIO_new(BIO_s_mem());
  // Each BIO is read by one end and written by the other, and each SSL_set_bio takes one reference
  // per BIO. The extra reference lets both SSL_free calls release it.
  BIO_up_ref(c2s);
  BIO_up_ref(s2c);
  SSL_set_bio(c, s2c, c2s);
  SSL_set_bio(s, c2s, s2c);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  // Copies everything buffered in a memory BIO, then empties it.
  auto take = [](BIO* b) {
    char* d = nullptr;
    const long n = BIO_get_mem_data(b, &d);
    B out(reinterpret_cast<std::uint8_t*>(d), reinterpret_cast<std::uint8_t*>(d) + n);
    (void)BIO_reset(b);
    return out;
  };
  // The client writes its ClientHello into c2s and stops, waiting to read.
  SSL_do_handshake(c);
  h.clientHello = take(c2s);
  // take emptied c2s, so the hello is written back for the server to read.
  BIO_write(c2s, h.clientHello.data(), static_cast<int>(h.clientHello.size()));
  // The server writes its whole first flight and stops, waiting for the client. For TLS 1.3 that
  // includes the encrypted records after the ServerHello.
  SSL_do_handshake(s);
  h.serverFlight = take(s2c);
  SSL_free(c);
  SSL_free(s);
  SSL_CTX_free(cc);
  SSL_CTX_free(sc);
  X509_free(cert);
  EVP_PKEY_free(key);
  return h;
}

TEST(VisionFilter, SeesTheInnerHandshakeOfRealTlsPeers) {
  struct Case {
    const char* name;
    int maxVersion;
    const char* suites;
    bool tls12OrAbove, direct;
    std::uint16_t cipher;
  } cases[] = {
      {"TLS 1.3 AES-128-GCM", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true, true, 0x1301},
      {"TLS 1.3 ChaCha20", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", true, true, 0x1303},
      {"TLS 1.3 CCM_8", TLS1_3_VERSION, "TLS_AES_128_CCM_8_SHA256", true, false, 0x1305},
      {"TLS 1.2", TLS1_2_VERSION, nullptr, true, false, 0},
  };
  for (const auto& c : cases) {
    // The ClientHello marks the flow as TLS but cannot settle the version; only the ServerHello
    // does. Direct copy is expected for TLS 1.3 with AES-128-GCM and ChaCha20, but not with CCM_8
    // or under TLS 1.2. The cipher field holds the suite the server chose.
    const Handshake h = realHandshake(c.maxVersion, c.suites);
    ASSERT_GT(h.serverFlight.size(), 100u) << c.name;
    // Whole, and with the ServerHello split over two chunks.
    for (std::size_t cut : {h.serverFlight.size(), std::size_t{50}}) {
      TlsFilter f;
      f.Look(h.clientHello);
      EXPECT_TRUE(f.isTls) << c.name;
      EXPECT_FALSE(f.isTls12OrAbove) << c.name;
      f.Look(std::span(h.serverFlight).first(cut));
      if (cut < h.serverFlight.size()) {
        EXPECT_TRUE(f.Active()) << c.name << ": the ServerHello is not whole yet";
        f.Look(std::span(h.serverFlight).subspan(cut));
      }
      EXPECT_EQ(f.isTls12OrAbove, c.tls12OrAbove) << c.name;
      EXPECT_EQ(f.enableDirect, c.direct) << c.name << " cut " << cut;
      if (c.cipher) {
        EXPECT_EQ(f.cipher, c.cipher) << c.name;
      }
      EXPECT_FALSE(f.Active()) << c.name;
    }
  }
}

TEST(VisionFilter, StopsAfterEightChunksOfOtherData) {
  TlsFilter f;
  // Each Look at non-TLS data counts toward kPacketsToFilter. Once that many chunks have been
  // seen, the filter goes inactive with isTls still false.
  for (int i = 0; i < kPacketsToFilter; ++i) {
    EXPECT_TRUE(f.Active());
    f.Look(text("GET / HTTP/1.1\r\n"));
  }
  EXPECT_FALSE(f.Active());
  EXPECT_FALSE(f.isTls);
}

// The commands of the frames in one sender output, read back by the reader.
struct Read {
  std::vector<Command> commands;
  B content;
};
// A command is kept only when the reader moves from not ended to ended, so the Continue frames
// before the one that closes the framing leave no trace. A failing Feed stops the walk and keeps
// what was read so far.
Read readFrames(Unpadder& u, const B& out, std::size_t& frameCount) {
  Read r;
  B content;
  // Feed byte by byte and watch the command as each frame ends.
  for (std::uint8_t b : out) {
    const bool before = u.Ended();
    if (!u.Feed(std::span(&b, 1), content)) break;
    if (!before && u.Ended()) r.commands.push_back(u.Final());
  }
  r.content = content;
  frameCount = r.commands.size();
  return r;
}

TEST(VisionSender, PadsATls13FlowUntilItsFirstApplicationRecordAndThenSwitches) {
  const Handshake h = realHandshake(TLS1_3_VERSION, nullptr);
  // The random source cycles through 1 to 8, so the first padding is computed from 1, which the
  // size check below assumes.
  std::deque<std::uint32_t> rnd = {1, 2, 3, 4, 5, 6, 7, 8};
  Sender s(kId, true, [&] {
    auto v = rnd.front();
    rnd.push_back(v);
    rnd.pop_front();
    return v;
  });
  TlsFilter f;
  Unpadder u(kId);
  B sent, content;

  f.Look(h.clientHello);
  B out;
  s.Write(h.clientHello, f, out);
  // The user id, a Continue frame with the hello and a long padding (900 - content + 1).
  ASSERT_GE(out.size(), 16u + 5);
  EXPECT_EQ(B(out.begin(), out.begin() + 16), id());
  EXPECT_EQ(out[16], 0);
  EXPECT_EQ(out.size(), 16 + 5 + h.clientHello.size() + PaddingLength(h.clientHello.size(), true, 1));
  EXPECT_TRUE(s.Padding());
  sent.insert(sent.end(), out.begin(), out.end());

  f.Look(h.serverFlight);  // the reply shows TLS 1.3
  ASSERT_TRUE(f.enableDirect);

  // A change_cipher_spec record in front of the application data makes IsCompleteRecord false. The
  // sender therefore keeps padding and writes a Continue frame, command byte 0, with no id.
  const B finished = cat({bytes({0x14, 3, 3, 0, 1, 1}), bytes({0x17, 3, 3, 0, 3, 9, 9, 9})});
  out.clear();
  s.Write(finished, f, out);
  EXPECT_TRUE(s.Padding()) << "change_cipher_spec first: not yet";
  EXPECT_EQ(out[0], 0);
  sent.insert(sent.end(), out.begin(), out.end());

  // A lone whole application data record, after the reply has set enableDirect, makes the sender
  // close the padding with a Direct frame.
  const B data = bytes({0x17, 3, 3, 0, 4, 1, 2, 3, 4});
  out.clear();
  s.Write(data, f, out);
  EXPECT_FALSE(s.Padding());
  EXPECT_TRUE(s.DirectNow());
  EXPECT_EQ(out[0], static_cast<std::uint8_t>(Command::Direct));
  sent.insert(sent.end(), out.begin(), out.end());

  std::size_t frames = 0;
  // The three outputs together read as one framed stream whose only closing command is Direct. It
  // carries all three inputs in order.
  Read r = readFrames(u, sent, frames);
  EXPECT_EQ(r.commands, std::vector<Command>{Command::Direct});
  EXPECT_EQ(r.content, cat({h.clientHello, finished, data}));

  out.clear();
  s.Write(text("after"), f, out);
  EXPECT_EQ(out, text("after")) << "after the switch: as it is";
}

TEST(VisionSender, EndsInsteadOfSwitchingWhereDirectCopyIsNotPossible) {
  struct Case {
    const char* name;
    int maxVersion;
    const char* suites;
    bool canDirect;
  } cases[] = {
      {"TLS 1.2", TLS1_2_VERSION, nullptr, true},
      {"TLS 1.3 CCM_8", TLS1_3_VERSION, "TLS_AES_128_CCM_8_SHA256", true},
      {"a channel that cannot be left", TLS1_3_VERSION, nullptr, false},
  };
  for (const auto& c : cases) {
    const Handshake h = realHandshake(c.maxVersion, c.suites);
    // TLS 1.2 and CCM_8 leave enableDirect off. The third case has it on, but its sender is built
    // unable to leave the channel. In every case the first whole application record closes the
    // padding with End instead of Direct.
    Sender s(kId, c.canDirect, [] { return 5u; });
    TlsFilter f;
    B out;
    f.Look(h.clientHello);
    s.Write(h.clientHello, f, out);
    f.Look(h.serverFlight);
    const B data = bytes({0x17, 3, 3, 0, 2, 7, 7});
    f.Look(data);
    s.Write(data, f, out);
    EXPECT_FALSE(s.Padding()) << c.name;
    EXPECT_FALSE(s.DirectNow()) << c.name;
    Unpadder u(kId);
    std::size_t frames = 0;
    Read r = readFrames(u, out, frames);
    EXPECT_EQ(r.commands, std::vector<Command>{Command::End}) << c.name;
    EXPECT_EQ(r.content, cat({h.clientHello, data})) << c.name;
  }
}

TEST(VisionSender, EndsPaddingOfOtherTrafficAfterTheFilteredChunks) {
  Sender s(kId, true, [] { return 0u; });
  TlsFilter f;
  B out, want;
  int chunks = 0;
  // The loop stops once the sender stops padding. The assertion keeps a sender that never stops
  // from running past the filter's budget.
  while (s.Padding()) {
    ASSERT_LT(chunks, kPacketsToFilter);
    const B c = text(fmt::format("line {}\n", chunks++));
    want.insert(want.end(), c.begin(), c.end());
    f.Look(c);
    s.Write(c, f, out);
  }
  EXPECT_EQ(chunks, kPacketsToFilter - 1);  // the chunk that leaves one to filter ends it
  Unpadder u(kId);
  std::size_t frames = 0;
  Read r = readFrames(u, out, frames);
  EXPECT_EQ(r.commands, std::vector<Command>{Command::End});
  EXPECT_EQ(r.content, want);
}

TEST(VisionSender, LargeChunksBecomeFramesThatFitABuffer) {
  // Three 12000-byte application records after a TLS 1.3 reply: reshaped, all in frames
  // of at most one buffer, the last one switching.
  const Handshake h = realHandshake(TLS1_3_VERSION, nullptr);
  Sender s(kId, true, [] { return 255u; });
  TlsFilter f;
  f.Look(h.clientHello);
  f.Look(h.serverFlight);
  B big;
  for (int r = 0; r < 3; ++r) {
    // 0x2ee0 = 12000, so each record is 12005 bytes and the chunk 36015 bytes, far more than one
    // buffer.
    B hdr = bytes({0x17, 3, 3, 0x2e, 0xe0});  // 12000
    big.insert(big.end(), hdr.begin(), hdr.end());
    big.resize(big.size() + 12000, static_cast<std::uint8_t>(r));
  }
  B out;
  s.Write(big, f, out);
  EXPECT_TRUE(s.DirectNow());
  // Walk the frames: each at most a buffer, the user id only on the first.
  std::size_t i = 16, n = 0;
  Command last = Command::Continue;
  while (i < out.size()) {
    const std::size_t len = 5 + (std::size_t{out[i + 1]} << 8 | out[i + 2]) + (std::size_t{out[i + 3]} << 8 | out[i + 4]);
    EXPECT_LE(len + (n == 0 ? 16 : 0), kBufferSize);
    last = static_cast<Command>(out[i]);
    i += len;
    ++n;
  }
  // Landing exactly on the end shows the frames cover the output with nothing left over.
  EXPECT_EQ(i, out.size());
  EXPECT_GE(n, 5u);
  EXPECT_EQ(last, Command::Direct);
  Unpadder u(kId);
  B content;
  ASSERT_TRUE(u.Feed(out, content));
  EXPECT_EQ(content, big);
}

}  // namespace
}  // namespace ruvo::proxycore::vision
