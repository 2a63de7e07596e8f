/*
 * Provides two stateless PacketMask masks for UDP datagrams, plus the salamander key derivation.
 * Salamander puts a fresh random salt in front and XORs the payload with a key derived from
 * password and salt. LegacyKcpMask prepends a checksum and a length, then XORs the datagram with
 * itself. Neither keeps anything from one datagram to the next, and the factories hand them out
 * behind the PacketMask interface.
 */
#include "proxycore/salamander.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>

namespace ruvo::proxycore {

void SalamanderKey(const std::string& password, std::span<const std::uint8_t, kSalamanderSaltLen> salt,
                   std::uint8_t key[32]) {
  crypto_generichash_state st;
  // Unkeyed libsodium generic hash with a 32-byte output, fed the password and then the salt.
  crypto_generichash_init(&st, nullptr, 0, 32);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  crypto_generichash_update(&st, salt.data(), salt.size());
  crypto_generichash_final(&st, key, 32);
}

namespace {

class Salamander final : public PacketMask {
 public:
  explicit Salamander(std::string pw) : pw_(std::move(pw)) {}

  void Wrap(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) const override {
    out.resize(kSalamanderSaltLen + in.size());
    // The salt is written straight into the output's first bytes, where Unwrap reads it back.
    RAND_bytes(out.data(), static_cast<int>(kSalamanderSaltLen));
    std::uint8_t key[32];
    SalamanderKey(pw_, std::span<const std::uint8_t, kSalamanderSaltLen>(out.data(), kSalamanderSaltLen), key);
    std::uint8_t* p = out.data() + kSalamanderSaltLen;
    // The key repeats every 32 bytes: payload byte 33 uses key[1].
    for (std::size_t i = 0; i < in.size(); ++i) p[i] = in[i] ^ key[i & 31];
  }

  bool Unwrap(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) const override {
    // A datagram of exactly salt length, which is what an empty payload wraps to, is refused.
    if (in.size() <= kSalamanderSaltLen) return false;
    std::uint8_t key[32];
    SalamanderKey(pw_, in.first<kSalamanderSaltLen>(), key);
    const std::size_t n = in.size() - kSalamanderSaltLen;
    out.resize(n);
    const std::uint8_t* p = in.data() + kSalamanderSaltLen;
    for (std::size_t i = 0; i < n; ++i) out[i] = p[i] ^ key[i & 31];
    return true;
  }

  std::size_t Overhead() const override { return kSalamanderSaltLen; }

 private:
  std::string pw_;
};

std::uint32_t fnv1a(const std::uint8_t* p, std::size_t n) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

// Checksum (4, big-endian FNV-1a over what follows), length (2, big-endian), payload; then
// x[i] ^= x[i-4] from the front. Unwrapping undoes the XOR from the back.
class LegacyKcpMask final : public PacketMask {
 public:
  void Wrap(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) const override {
    // Bytes 4 and 5 hold the payload length, big-endian.
    out.resize(6 + in.size());
    out[4] = static_cast<std::uint8_t>(in.size() >> 8);
    out[5] = static_cast<std::uint8_t>(in.size());
    if (!in.empty()) std::memcpy(out.data() + 6, in.data(), in.size());
    // The checksum covers the length bytes and the payload, not itself.
    const std::uint32_t h = fnv1a(out.data() + 4, out.size() - 4);
    out[0] = static_cast<std::uint8_t>(h >> 24);
    out[1] = static_cast<std::uint8_t>(h >> 16);
    out[2] = static_cast<std::uint8_t>(h >> 8);
    out[3] = static_cast<std::uint8_t>(h);
    // The XOR runs front to back, so each byte is mixed with the already-masked byte four before
    // it. The first four bytes stay as they are.
    for (std::size_t i = 4; i < out.size(); ++i) out[i] ^= out[i - 4];
  }

  bool Unwrap(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) const override {
    // The 2-byte length field cannot describe a longer payload.
    if (in.size() < 6 || in.size() - 6 > 0xffff) return false;
    // Undone from the back, each byte needs only the received byte four before it.
    const std::size_t n = in.size() - 6;
    // Since masked[i] = plain[i] ^ masked[i-4], every plain byte is the received byte XOR the
    // received byte four before it. Bytes 0 to 3 are the plain checksum.
    std::uint8_t head[2] = {static_cast<std::uint8_t>(in[4] ^ in[0]), static_cast<std::uint8_t>(in[5] ^ in[1])};
    out.resize(n);
    // This is the same inversion for the payload.
    for (std::size_t i = 0; i < n; ++i) out[i] = in[6 + i] ^ in[2 + i];
    std::uint32_t h = 2166136261u;
    // The same FNV-1a as fnv1a, run over the recovered length bytes and then the payload.
    for (std::uint8_t c : head) h = (h ^ c) * 16777619u;
    for (std::uint8_t c : out) h = (h ^ c) * 16777619u;
    const std::uint32_t want = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
                               (std::uint32_t{in[2]} << 8) | in[3];
    if (h != want) return false;
    // After the checksum passes, the stated length must match the bytes actually received.
    return ((std::size_t{head[0]} << 8) | head[1]) == n;
  }

  std::size_t Overhead() const override { return 6; }
};

}  // namespace

std::unique_ptr<PacketMask> NewSalamander(std::string password) { return std::make_unique<Salamander>(std::move(password)); }
std::unique_ptr<PacketMask> NewLegacyKcpMask() { return std::make_unique<LegacyKcpMask>(); }

}  // namespace ruvo::proxycore
