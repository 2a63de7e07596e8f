#include "proxycore/vless.h"

#include <arpa/inet.h>

#include <cstring>

namespace ruvo::proxycore::vless {

const Error ErrBadResponse = Error::New("ответ VLESS");

Result<std::vector<std::uint8_t>> EncodeRequest(const std::uint8_t uuid[16], const std::string& flow,
                                                Command cmd, const std::string& host, std::uint16_t port) {
  std::vector<std::uint8_t> h;
  h.push_back(0);
  h.insert(h.end(), uuid, uuid + 16);
  // Addons: a protobuf message whose field 1 is the flow.
  std::vector<std::uint8_t> addons;
  if (!flow.empty()) {
    addons.push_back(0x0a);
    addons.push_back(static_cast<std::uint8_t>(flow.size()));  // flows are short names
    addons.insert(addons.end(), flow.begin(), flow.end());
  }
  h.push_back(static_cast<std::uint8_t>(addons.size()));
  h.insert(h.end(), addons.begin(), addons.end());
  h.push_back(static_cast<std::uint8_t>(cmd));
  if (cmd == Command::Mux) return h;
  h.push_back(static_cast<std::uint8_t>(port >> 8));
  h.push_back(static_cast<std::uint8_t>(port & 0xff));
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  std::uint8_t a6[16];
  if (::inet_pton(AF_INET, bare.c_str(), a6) == 1) {
    h.push_back(1);
    h.insert(h.end(), a6, a6 + 4);
  } else if (::inet_pton(AF_INET6, bare.c_str(), a6) == 1) {
    h.push_back(3);
    h.insert(h.end(), a6, a6 + 16);
  } else {
    if (bare.empty() || bare.size() > 255) return Fail(Errorf("VLESS: неверное имя назначения \"{}\"", host));
    h.push_back(2);
    h.push_back(static_cast<std::uint8_t>(bare.size()));
    h.insert(h.end(), bare.begin(), bare.end());
  }
  return h;
}

Status ResponseParser::Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& payload) {
  std::size_t i = 0;
  while (i < in.size() && state_ != State::Done) {
    switch (state_) {
      case State::Version:
        if (in[i] != 0)
          return Fail(WrapMsg(ErrBadResponse, fmt::format("ответ VLESS: неизвестная версия {}", in[i])));
        ++i;
        state_ = State::AddonsLen;
        break;
      case State::AddonsLen:
        addons_left_ = in[i++];
        state_ = addons_left_ ? State::Addons : State::Done;
        break;
      case State::Addons: {
        // The server's addons carry nothing a version 0 client acts on.
        const std::size_t n = std::min(addons_left_, in.size() - i);
        i += n;
        addons_left_ -= n;
        if (addons_left_ == 0) state_ = State::Done;
        break;
      }
      case State::Done:
        break;
    }
  }
  payload.insert(payload.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.end());
  return Ok();
}

void UdpDeframer::Feed(std::span<const std::uint8_t> in, std::vector<std::vector<std::uint8_t>>& out) {
  buf_.insert(buf_.end(), in.begin(), in.end());
  std::size_t off = 0;
  while (buf_.size() - off >= 2) {
    const std::size_t len = (std::size_t{buf_[off]} << 8) | buf_[off + 1];
    if (buf_.size() - off - 2 < len) break;
    out.emplace_back(buf_.begin() + static_cast<std::ptrdiff_t>(off + 2),
                     buf_.begin() + static_cast<std::ptrdiff_t>(off + 2 + len));
    off += 2 + len;
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off));
}

namespace {

class VlessStream final : public Stream, public StreamHandler {
 public:
  VlessStream(std::unique_ptr<Stream> lower, std::vector<std::uint8_t> header, Network net)
      : lower_(std::move(lower)), header_(std::move(header)), net_(net) {}

  void Start(StreamHandler* h) override {
    h_ = h;
    lower_->Start(this);
    lower_->Write(header_);
    header_.clear();
  }
  void Write(std::span<const std::uint8_t> d) override {
    if (net_ == Network::Tcp) return lower_->Write(d);
    if (d.size() > 0xffff) return;  // no VLESS frame holds it: lost like an oversized datagram
    std::vector<std::uint8_t> f;
    f.reserve(d.size() + 2);
    f.push_back(static_cast<std::uint8_t>(d.size() >> 8));
    f.push_back(static_cast<std::uint8_t>(d.size() & 0xff));
    f.insert(f.end(), d.begin(), d.end());
    lower_->Write(f);
  }
  void ShutdownWrite() override { lower_->ShutdownWrite(); }
  void SetReading(bool on) override { lower_->SetReading(on); }
  std::size_t Buffered() const override { return lower_->Buffered(); }

  void OnStreamData(std::span<const std::uint8_t> d) override {
    if (failed_) return;
    std::vector<std::uint8_t> payload;
    if (!parser_.Done()) {
      if (auto st = parser_.Feed(d, payload); !st) {
        failed_ = true;
        return h_->OnStreamEnd(st.error());
      }
      d = payload;
    }
    if (d.empty()) return;
    if (net_ == Network::Tcp) return h_->OnStreamData(d);
    std::vector<std::vector<std::uint8_t>> grams;
    deframer_.Feed(d, grams);
    for (auto& g : grams) h_->OnStreamData(g);
  }
  void OnStreamEnd(const std::optional<Error>& err) override {
    if (failed_) return;
    if (!err && !parser_.Done()) {
      failed_ = true;
      return h_->OnStreamEnd(
          WrapMsg(ErrBadResponse, "ответ VLESS: сервер закрыл соединение, не прислав заголовок ответа"));
    }
    h_->OnStreamEnd(err);
  }
  void OnStreamWritable() override { h_->OnStreamWritable(); }
  void OnStreamOpen() override { h_->OnStreamOpen(); }

 private:
  std::unique_ptr<Stream> lower_;
  std::vector<std::uint8_t> header_;
  Network net_;
  StreamHandler* h_ = nullptr;
  ResponseParser parser_;
  UdpDeframer deframer_;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<Stream> NewStream(std::unique_ptr<Stream> lower, std::vector<std::uint8_t> header, Network net) {
  return std::make_unique<VlessStream>(std::move(lower), std::move(header), net);
}

}  // namespace ruvo::proxycore::vless
