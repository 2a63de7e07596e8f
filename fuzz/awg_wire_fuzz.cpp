// Fuzzes the parsers of received datagrams: classification with and without the
// obfuscation, the handshake, cookie-reply and transport-header parsers, and the
// responder's processing of an initiation (MAC check, decryption) and the initiator's of
// a response and a cookie reply, with fixed keys.
#include <cstddef>
#include <cstdint>

#include "awg/noise.h"
#include "awg/wire.h"

using namespace ruvo::awg;

namespace {
struct Fixed {
  Identity me = Identity::FromPrivate(Key{1, 2, 3});
  Identity other = Identity::FromPrivate(Key{4, 5, 6});
  PeerKeys peer = PeerKeys::Make(me, other.pub, Key{});
  Obfuscation plain;
  Obfuscation awg;
  Fixed() {
    awg.s1 = 15;
    awg.s2 = 33;
    awg.h = {0x1111, 0x2222, 0x3333, 0x4444};
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static Fixed f;
  std::span<const std::uint8_t> d(data, size);
  for (const Obfuscation* o : {&f.plain, &f.awg}) {
    auto c = Classify(*o, d);
    if (!c) continue;
    switch (c->type) {
      case MsgType::Initiation: {
        auto m = ParseInitiation(c->msg);
        if (!m) __builtin_trap();
        CookieChecker chk;
        chk.Init(f.me);
        (void)chk.CheckMac1(c->msg, kInitiationMac1);
        (void)ConsumeInitiation(f.me, *m, [&](const Key& k) { return k == f.other.pub ? &f.peer : nullptr; });
        break;
      }
      case MsgType::Response: {
        auto m = ParseResponse(c->msg);
        if (!m) __builtin_trap();
        HandshakeState hs;
        Tai64n ts{};
        (void)CreateInitiation(f.me, f.peer, hs, Key{7}, ts, m->receiver);
        (void)ConsumeResponse(f.me, f.peer, hs, *m);
        break;
      }
      case MsgType::CookieReply: {
        auto m = ParseCookieReply(c->msg);
        if (!m) __builtin_trap();
        CookieGenerator g;
        g.Init(f.peer);
        std::uint8_t msg[kInitiationSize] = {};
        g.AddMacs(msg, kInitiationMac1, MonoTime{});
        (void)g.ConsumeReply(*m, MonoTime{});
        break;
      }
      case MsgType::Transport:
        if (!ParseTransportHeader(c->msg)) __builtin_trap();
        break;
    }
  }
  return 0;
}
