#include "proxycore/salamander.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>

namespace ruvo::proxycore {

void SalamanderKey(const std::string& password, std::span<const std::uint8_t, kSalamanderSaltLen> salt,
                   std::uint8_t key[32]) {
  crypto_generichash_state st;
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
    RAND_bytes(out.data(), static_cast<int>(kSalamanderSaltLen));
    std::uint8_t key[32];
    SalamanderKey(pw_, std::span<const std::uint8_t, kSalamanderSaltLen>(out.data(), kSalamanderSaltLen), key);
    std::uint8_t* p = out.data() + kSalamanderSaltLen;
    for (std::size_t i = 0; i < in.size(); ++i) p[i] = in[i] ^ key[i & 31];
  }

  bool Unwrap(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) const override {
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
    out.resize(6 + in.size());
    out[4] = static_cast<std::uint8_t>(in.size() >> 8);
    out[5] = static_cast<std::uint8_t>(in.size());
    if (!in.empty()) std::memcpy(out.data() + 6, in.data(), in.size());
    const std::uint32_t h = fnv1a(out.data() + 4, out.size() - 4);
    out[0] = static_cast<std::uint8_t>(h >> 24);
    out[1] = static_cast<std::uint8_t>(h >> 16);
    out[2] = static_cast<std::uint8_t>(h >> 8);
    out[3] = static_cast<std::uint8_t>(h);
    for (std::size_t i = 4; i < out.size(); ++i) out[i] ^= out[i - 4];
  }

  bool Unwrap(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) const override {
    if (in.size() < 6 || in.size() - 6 > 0xffff) return false;
    std::vector<std::uint8_t> x(in.begin(), in.end());
    for (std::size_t i = x.size() - 1; i >= 4; --i) x[i] ^= x[i - 4];
    const std::uint32_t want = (std::uint32_t{x[0]} << 24) | (std::uint32_t{x[1]} << 16) |
                               (std::uint32_t{x[2]} << 8) | x[3];
    if (fnv1a(x.data() + 4, x.size() - 4) != want) return false;
    const std::size_t len = (std::size_t{x[4]} << 8) | x[5];
    if (len != x.size() - 6) return false;
    out.assign(x.begin() + 6, x.end());
    return true;
  }

  std::size_t Overhead() const override { return 6; }
};

}  // namespace

std::unique_ptr<PacketMask> NewSalamander(std::string password) { return std::make_unique<Salamander>(std::move(password)); }
std::unique_ptr<PacketMask> NewLegacyKcpMask() { return std::make_unique<LegacyKcpMask>(); }

}  // namespace ruvo::proxycore
