#include "proxycore/vision.h"

#include <algorithm>
#include <cstring>

namespace ruvo::proxycore::vision {

const Error ErrBadPadding = Error::New("vision");

namespace {

constexpr std::uint8_t kAppData[3] = {0x17, 0x03, 0x03};
constexpr std::size_t kMaxRecord = 5 + (1 << 14) + 256;

bool startsWith(std::span<const std::uint8_t> b, std::span<const std::uint8_t> p) {
  return b.size() >= p.size() && std::equal(p.begin(), p.end(), b.begin());
}

}  // namespace

std::uint16_t PaddingLength(std::size_t contentLen, bool longPadding, std::uint32_t random) {
  std::size_t n = contentLen < 900 && longPadding ? random % 500 + 900 - contentLen : random % 256;
  const std::size_t room = kBufferSize - kUserIdSize - kFrameHeader;
  n = contentLen >= room ? 0 : std::min(n, room - contentLen);
  return static_cast<std::uint16_t>(n);
}

void AppendFrame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> content, Command cmd,
                 const std::uint8_t* userId, std::uint16_t paddingLen) {
  if (userId) out.insert(out.end(), userId, userId + kUserIdSize);
  const auto len = static_cast<std::uint16_t>(content.size());
  const std::uint8_t h[kFrameHeader] = {static_cast<std::uint8_t>(cmd), static_cast<std::uint8_t>(len >> 8),
                                        static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(paddingLen >> 8),
                                        static_cast<std::uint8_t>(paddingLen)};
  out.insert(out.end(), h, h + kFrameHeader);
  out.insert(out.end(), content.begin(), content.end());
  out.resize(out.size() + paddingLen, 0);
}

bool IsCompleteRecord(std::span<const std::uint8_t> b) {
  if (b.empty()) return false;
  std::size_t i = 0;
  while (i < b.size()) {
    if (b.size() - i < 5 || !startsWith(b.subspan(i), kAppData)) return false;
    const std::size_t len = (std::size_t{b[i + 3]} << 8) | b[i + 4];
    if (len == 0 || b.size() - i - 5 < len) return false;
    i += 5 + len;
  }
  return true;
}

std::vector<std::span<const std::uint8_t>> Reshape(std::span<const std::uint8_t> b) {
  if (b.size() < kReshapeAt) return {b};
  std::size_t cut = b.size() / 2;
  // The last record header, searched from the end as a byte pattern.
  for (std::size_t i = b.size() - 3 + 1; i-- > 0;) {
    if (startsWith(b.subspan(i), kAppData)) {
      if (i >= kUserIdSize + kFrameHeader && i <= kReshapeAt) cut = i;
      break;
    }
  }
  // Halves of a chunk of 2 * kReshapeAt bytes or more are still too long: cut again.
  std::vector<std::span<const std::uint8_t>> out;
  for (auto part : {b.first(cut), b.subspan(cut)}) {
    auto more = Reshape(part);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

void TlsFilter::Look(std::span<const std::uint8_t> b) {
  if (!Active() || b.empty()) return;
  --packetsLeft;
  if (helloWant_ == 0 && b.size() >= 6) {
    if (b[0] == 0x16 && b[1] == 0x03 && b[2] == 0x03 && b[5] == 0x02) {
      isTls = isTls12OrAbove = true;
      helloWant_ = std::min(kMaxRecord, 5 + ((std::size_t{b[3]} << 8) | b[4]));
    } else if (b[0] == 0x16 && b[1] == 0x03 && b[5] == 0x01) {
      isTls = true;
    }
  }
  if (helloWant_ == 0) return;
  const std::size_t n = std::min(b.size(), helloWant_ - hello_.size());
  hello_.insert(hello_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
  // The handshake message: type(1) length(3) after the record header.
  if (hello_.size() >= 9) {
    const std::size_t msg = (std::size_t{hello_[6]} << 16) | (std::size_t{hello_[7]} << 8) | hello_[8];
    if (9 + msg <= hello_.size()) {
      const auto rec = std::move(hello_);
      return lookServerHello(std::span(rec).subspan(9, msg));
    }
    if (9 + msg > helloWant_) return lookServerHello({});  // split over records: not one we switch on
  }
  if (hello_.size() >= helloWant_) lookServerHello({});
}

void TlsFilter::lookServerHello(std::span<const std::uint8_t> m) {
  packetsLeft = 0;  // the answer is known either way
  hello_ = {};
  // legacy_version(2) random(32) session_id<1> cipher_suite(2) compression(1) extensions<2>
  std::size_t i = 34;
  if (m.size() < i + 1) return;
  i += 1 + m[i];
  if (m.size() < i + 3) return;
  cipher = static_cast<std::uint16_t>(m[i] << 8 | m[i + 1]);
  i += 3;
  if (m.size() < i + 2) return;
  const std::size_t extEnd = std::min(m.size(), i + 2 + ((std::size_t{m[i]} << 8) | m[i + 1]));
  i += 2;
  bool tls13 = false;
  while (i + 4 <= extEnd) {
    const std::size_t type = (std::size_t{m[i]} << 8) | m[i + 1];
    const std::size_t len = (std::size_t{m[i + 2]} << 8) | m[i + 3];
    i += 4;
    if (i + len > extEnd) break;
    if (type == 0x002b && len == 2 && m[i] == 0x03 && m[i + 1] == 0x04) tls13 = true;
    i += len;
  }
  // TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256,
  // TLS_AES_128_CCM_SHA256; not TLS_AES_128_CCM_8_SHA256.
  enableDirect = tls13 && cipher >= 0x1301 && cipher <= 0x1304;
}

Sender::Sender(const std::uint8_t userId[16], bool canDirect, std::function<std::uint32_t()> random)
    : canDirect_(canDirect), random_(std::move(random)) {
  std::memcpy(userId_, userId, kUserIdSize);
}

void Sender::frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> c, Command cmd, bool longPadding) {
  AppendFrame(out, c, cmd, idSent_ ? nullptr : userId_, PaddingLength(c.size(), longPadding, random_()));
  idSent_ = true;
}

void Sender::WriteEmpty(std::vector<std::uint8_t>& out) {
  if (padding_) frame(out, {}, Command::Continue, true);
}

void Sender::Write(std::span<const std::uint8_t> chunk, const TlsFilter& f, std::vector<std::uint8_t>& out) {
  if (!padding_) {
    out.insert(out.end(), chunk.begin(), chunk.end());
    return;
  }
  const bool direct = canDirect_ && f.enableDirect;
  const Command last = direct ? Command::Direct : Command::End;
  const bool complete = IsCompleteRecord(chunk);
  const auto parts = Reshape(chunk);
  bool longPadding = f.isTls;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto b = parts[i];
    const bool isLast = i + 1 == parts.size();
    if (f.isTls && complete && startsWith(b, kAppData)) {
      // The inner handshake is over: this chunk is the last one padded.
      padding_ = false;
      longPadding = false;
      if (direct && isLast) direct_ = true;
      frame(out, b, isLast ? last : Command::Continue, true);
      continue;
    }
    if (!f.isTls12OrAbove && f.packetsLeft <= 1) {
      // Not TLS, or no ServerHello in time: pad no further; the rest goes as it is.
      padding_ = false;
      frame(out, b, Command::End, longPadding);
      for (std::size_t j = i + 1; j < parts.size(); ++j) out.insert(out.end(), parts[j].begin(), parts[j].end());
      return;
    }
    Command cmd = Command::Continue;
    if (isLast && !padding_) {
      cmd = last;
      if (direct) direct_ = true;
    }
    frame(out, b, cmd, longPadding);
  }
}

Unpadder::Unpadder(const std::uint8_t userId[16]) { std::memcpy(userId_, userId, kUserIdSize); }

bool Unpadder::MidFrame() const {
  switch (state_) {
    case State::UserId:
      return got_ > 0;
    case State::Header:
    case State::Content:
    case State::Padding:
      return true;
    case State::Plain:
    case State::Failed:
      return false;
  }
  return false;
}

Status Unpadder::Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  if (err_) return Fail(*err_);
  auto fail = [&](std::string what) -> Status {
    state_ = State::Failed;
    err_ = WrapMsg(ErrBadPadding, fmt::format("vision: {}", what));
    return Fail(*err_);
  };
  std::size_t i = 0;
  while (i < in.size()) {
    switch (state_) {
      case State::UserId: {
        const std::size_t n = std::min(kUserIdSize - got_, in.size() - i);
        std::memcpy(hdr_ + got_, in.data() + i, n);
        got_ += n;
        i += n;
        if (got_ < kUserIdSize) break;
        if (std::memcmp(hdr_, userId_, kUserIdSize) != 0)
          return fail("поток от сервера не начинается с идентификатора пользователя");
        got_ = 0;
        state_ = State::Header;
        break;
      }
      case State::Header: {
        const std::size_t n = std::min(kFrameHeader - got_, in.size() - i);
        std::memcpy(hdr_ + got_, in.data() + i, n);
        got_ += n;
        i += n;
        if (got_ < kFrameHeader) break;
        got_ = 0;
        if (hdr_[0] > static_cast<std::uint8_t>(Command::Direct))
          return fail(fmt::format("неизвестная команда выравнивания {}", hdr_[0]));
        cmd_ = static_cast<Command>(hdr_[0]);
        content_ = (std::size_t{hdr_[1]} << 8) | hdr_[2];
        padding_ = (std::size_t{hdr_[3]} << 8) | hdr_[4];
        if (content_ + padding_ > kMaxFrame)
          return fail(fmt::format("кадр выравнивания слишком длинный ({} + {} байт)", content_, padding_));
        state_ = State::Content;
        [[fallthrough]];
      }
      case State::Content: {
        const std::size_t n = std::min(content_, in.size() - i);
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i),
                   in.begin() + static_cast<std::ptrdiff_t>(i + n));
        content_ -= n;
        i += n;
        if (content_ > 0) break;
        state_ = State::Padding;
        [[fallthrough]];
      }
      case State::Padding: {
        const std::size_t n = std::min(padding_, in.size() - i);
        padding_ -= n;
        i += n;
        if (padding_ > 0) break;
        state_ = cmd_ == Command::Continue ? State::Header : State::Plain;
        break;
      }
      case State::Plain:
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.end());
        return Ok();
      case State::Failed:
        return Fail(*err_);
    }
  }
  return Ok();
}

}  // namespace ruvo::proxycore::vision
