#include "proxycore/ws.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/base64.h"
#include "proxycore/scratch.h"

namespace ruvo::proxycore::ws {

const Error ErrWebSocket = Error::New("WebSocket");

namespace {

Error wsError(std::string_view what) { return WrapMsg(ErrWebSocket, fmt::format("WebSocket: {}", what)); }

constexpr std::size_t kMaxUpgradeHeader = 8192;

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string StripEarlyData(const std::string& path) {
  const auto q = path.find('?');
  if (q == std::string::npos) return path;
  const std::string base = path.substr(0, q);
  std::string_view query(path);
  query.remove_prefix(q + 1);
  std::string kept;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    if (!item.empty() && item != "ed" && item.rfind("ed=", 0) != 0) {
      if (!kept.empty()) kept += '&';
      kept += item;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return kept.empty() ? base : base + "?" + kept;
}

std::string UpgradeRequest(const std::string& path, const std::string& host, const std::string& key) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Mozilla/5.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      path, host, key);
}

std::string AcceptFor(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[20];
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

Status UpgradeReader::Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& rest) {
  if (done_) {
    rest.insert(rest.end(), in.begin(), in.end());
    return Ok();
  }
  const std::size_t before = head_.size();
  head_.append(reinterpret_cast<const char*>(in.data()), in.size());
  const auto end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
  if (end == std::string::npos) {
    if (head_.size() > kMaxUpgradeHeader) return Fail(wsError("заголовок ответа на обновление длиннее 8 КиБ"));
    return Ok();
  }
  if (end > kMaxUpgradeHeader) return Fail(wsError("заголовок ответа на обновление длиннее 8 КиБ"));
  const std::string_view head(head_.data(), end);
  const auto eol = head.find("\r\n");
  const std::string_view status = head.substr(0, eol);
  if (status.rfind("HTTP/1.1 101", 0) != 0)
    return Fail(wsError(fmt::format("сервер отказал в обновлении: \"{}\"", status.substr(0, 80))));
  bool upgrade = false, connection = false, accept = false;
  std::string_view lines = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!lines.empty()) {
    const auto e = lines.find("\r\n");
    const std::string_view line = lines.substr(0, e);
    lines = e == std::string_view::npos ? std::string_view() : lines.substr(e + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "upgrade") upgrade = lower(value) == "websocket";
    else if (name == "connection") connection = lower(value).find("upgrade") != std::string::npos;
    else if (name == "sec-websocket-accept") accept = value == AcceptFor(key_);
  }
  if (!upgrade || !connection) return Fail(wsError("ответ 101 без Upgrade: websocket"));
  if (!accept) return Fail(wsError("неверный Sec-WebSocket-Accept"));
  done_ = true;
  rest.insert(rest.end(), head_.begin() + static_cast<std::ptrdiff_t>(end + 4), head_.end());
  head_.clear();
  head_.shrink_to_fit();
  return Ok();
}

Status FrameReader::Feed(std::span<const std::uint8_t> in, Events& ev) {
  std::size_t i = 0;
  while (i < in.size()) {
    if (state_ == State::Header) {
      head_.push_back(in[i++]);
      if (head_.size() < 2) continue;
      const std::uint8_t b0 = head_[0], b1 = head_[1];
      const std::size_t extra = (b1 & 0x7f) == 126 ? 2 : (b1 & 0x7f) == 127 ? 8 : 0;
      if (head_.size() < 2 + extra) continue;
      if (b0 & 0x70) return Fail(wsError("кадр с зарезервированными битами"));
      if (b1 & 0x80) return Fail(wsError("кадр сервера с маской"));
      const std::uint8_t op = b0 & 0x0f;
      const bool fin = b0 & 0x80;
      std::uint64_t len = b1 & 0x7f;
      if (extra) {
        len = 0;
        for (std::size_t k = 0; k < extra; ++k) len = (len << 8) | head_[2 + k];
        if (extra == 8 && (len >> 63)) return Fail(wsError("длина кадра вне диапазона"));
        if ((extra == 2 && len < 126) || (extra == 8 && len <= 0xffff))
          return Fail(wsError("длина кадра записана не кратчайшим образом"));
      }
      head_.clear();
      if (op >= 8) {
        if (op != 8 && op != 9 && op != 10) return Fail(wsError(fmt::format("неизвестный управляющий кадр {}", op)));
        if (!fin || len > 125) return Fail(wsError("управляющий кадр фрагментирован или длиннее 125 байт"));
      } else if (op == 0) {
        if (!in_message_) return Fail(wsError("продолжение без начала сообщения"));
      } else if (op == 1 || op == 2) {
        if (in_message_) return Fail(wsError("новое сообщение внутри фрагментированного"));
      } else {
        return Fail(wsError(fmt::format("неизвестный кадр данных {}", op)));
      }
      if (op < 8) in_message_ = !fin;
      opcode_ = op;
      left_ = len;
      control_.clear();
      state_ = State::Payload;
      if (left_ > 0) continue;
    } else {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - i));
      if (opcode_ >= 8) control_.insert(control_.end(), in.begin() + static_cast<std::ptrdiff_t>(i),
                                        in.begin() + static_cast<std::ptrdiff_t>(i + n));
      else ev.data.insert(ev.data.end(), in.begin() + static_cast<std::ptrdiff_t>(i),
                          in.begin() + static_cast<std::ptrdiff_t>(i + n));
      i += n;
      left_ -= n;
      if (left_ > 0) continue;
    }
    // A frame is complete.
    state_ = State::Header;
    if (opcode_ == 8) {
      ev.closed = true;
      return Ok();
    }
    if (opcode_ == 9) ev.pings.push_back(control_);
  }
  return Ok();
}

std::vector<std::uint8_t> EncodeFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                      const std::uint8_t mask[4]) {
  std::vector<std::uint8_t> f;
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<std::uint8_t>(0x80 | opcode));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(0x80 | 126);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  } else {
    f.push_back(0x80 | 127);
    for (int k = 7; k >= 0; --k) f.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
  }
  f.insert(f.end(), mask, mask + 4);
  const std::size_t off = f.size();
  f.insert(f.end(), payload.begin(), payload.end());
  std::uint8_t* p = f.data() + off;
  std::size_t i = 0;
  std::uint64_t m8;
  std::uint8_t m[8] = {mask[0], mask[1], mask[2], mask[3], mask[0], mask[1], mask[2], mask[3]};
  std::memcpy(&m8, m, 8);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= m8;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= mask[i & 3];
  return f;
}

namespace {

class WsStream final : public Stream, public StreamHandler {
 public:
  WsStream(Loop& loop, std::unique_ptr<Stream> lower, std::string path, std::string host, Duration heartbeat)
      : loop_(loop), lower_(std::move(lower)), path_(std::move(path)), host_(std::move(host)), heartbeat_(heartbeat),
        upgrade_(makeKey()) {}
  ~WsStream() override {
    if (timer_) loop_.CancelTimer(timer_);
  }

  void Start(StreamHandler* h) override {
    h_ = h;
    lower_->Start(this);
    const std::string req = UpgradeRequest(StripEarlyData(path_), host_, key_);
    lower_->Write({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
  }
  void Write(std::span<const std::uint8_t> d) override {
    if (done_ || d.empty()) return;
    if (!upgrade_.Done()) {  // held until the server agreed to the upgrade
      held_.insert(held_.end(), d.begin(), d.end());
      return;
    }
    sendFrame(2, d);
  }
  void ShutdownWrite() override {}
  void SetReading(bool on) override { lower_->SetReading(on); }
  std::size_t Buffered() const override { return lower_->Buffered() + held_.size(); }

  void OnStreamOpen() override {}
  void OnStreamData(std::span<const std::uint8_t> d) override {
    if (done_) return;
    std::vector<std::uint8_t> rest;
    if (!upgrade_.Done()) {
      if (auto st = upgrade_.Feed(d, rest); !st) return end(st.error());
      if (!upgrade_.Done()) return;
      key_.clear();
      if (!held_.empty()) {
        auto h = std::move(held_);
        held_.clear();
        sendFrame(2, h);
      }
      armHeartbeat();
      h_->OnStreamOpen();
      if (done_) return;
      h_->OnStreamWritable();  // the writer may have stopped at the mark while held
      if (done_) return;
      d = rest;
    }
    // The payload goes to a per-thread buffer (consumed before the handler returns).
    Scratch scratch;
    FrameReader::Events ev;
    ev.data.swap(scratch.get());
    auto st = reader_.Feed(d, ev);
    struct GiveBack {
      std::vector<std::uint8_t>& from;
      std::vector<std::uint8_t>& to;
      ~GiveBack() { from.swap(to); }
    } giveBack{ev.data, scratch.get()};
    for (auto& p : ev.pings) sendFrame(10, p);
    if (!ev.data.empty()) h_->OnStreamData(ev.data);
    if (done_) return;
    if (!st) return end(st.error());
    if (ev.closed) {
      const std::uint8_t code[2] = {0x03, 0xe8};  // 1000: normal closure
      sendFrame(8, code);
      end(std::nullopt);
    }
  }
  void OnStreamEnd(const std::optional<Error>& err) override {
    if (done_) return;
    if (!err && !upgrade_.Done()) return end(wsError("сервер закрыл соединение до ответа на обновление"));
    end(err);
  }
  void OnStreamWritable() override {
    if (!done_) h_->OnStreamWritable();
  }

 private:
  std::string makeKey() {
    std::uint8_t k[16];
    RAND_bytes(k, sizeof k);
    key_ = Base64Encode(std::string_view(reinterpret_cast<const char*>(k), sizeof k));
    return key_;
  }
  void sendFrame(std::uint8_t op, std::span<const std::uint8_t> d) {
    std::uint8_t mask[4];
    RAND_bytes(mask, sizeof mask);
    lower_->Write(EncodeFrame(op, d, mask));
  }
  void armHeartbeat() {
    if (heartbeat_ <= Duration::zero()) return;
    timer_ = loop_.AddTimer(heartbeat_, [this] {
      timer_ = 0;
      if (done_) return;
      sendFrame(9, {});
      armHeartbeat();
    });
  }
  void end(const std::optional<Error>& e) {
    done_ = true;
    if (timer_) loop_.CancelTimer(std::exchange(timer_, 0));
    h_->OnStreamEnd(e);
  }

  Loop& loop_;
  std::unique_ptr<Stream> lower_;
  std::string path_, host_;
  Duration heartbeat_;
  std::string key_;
  UpgradeReader upgrade_;
  FrameReader reader_;
  std::vector<std::uint8_t> held_;
  StreamHandler* h_ = nullptr;
  Loop::TimerId timer_ = 0;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<Stream> NewStream(Loop& loop, std::unique_ptr<Stream> lower, const std::string& path,
                                  const std::string& host, Duration heartbeat) {
  return std::make_unique<WsStream>(loop, std::move(lower), path, host, heartbeat);
}

}  // namespace ruvo::proxycore::ws
