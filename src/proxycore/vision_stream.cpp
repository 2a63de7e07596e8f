#include "proxycore/vision_stream.h"

#include <openssl/rand.h>

#include "proxycore/vision.h"
#include "proxycore/vless.h"

namespace ruvo::proxycore::vision {

namespace {

std::uint32_t randomWord() {
  std::uint32_t r = 0;
  // Padding lengths only hide sizes; a failed draw leaves a fixed length, not a fault.
  (void)RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return r;
}

class VisionStream final : public Stream, public StreamHandler {
 public:
  VisionStream(std::unique_ptr<Stream> lower, std::vector<std::uint8_t> header, const std::uint8_t userId[16],
               DirectSwitch* direct)
      : lower_(std::move(lower)),
        header_(std::move(header)),
        direct_(direct),
        sender_(userId, direct && direct->CanDetach(), randomWord),
        unpadder_(userId) {}

  void Start(StreamHandler* h) override {
    h_ = h;
    // Records one at a time until the server's padding ends, so that the switch to direct
    // copy can happen at a record boundary.
    if (direct_) direct_->PauseAfterData(true);
    lower_->Start(this);
  }

  void Write(std::span<const std::uint8_t> d) override {
    if (d.empty() || failed_) return;
    if (!sender_.Padding() && headerSent_) return lower_->Write(d);
    std::vector<std::uint8_t> out;
    takeHeader(out);
    filter_.Look(d);
    sender_.Write(d, filter_, out);
    lower_->Write(out);
    if (sender_.DirectNow() && !writeDirect_) {
      writeDirect_ = true;
      direct_->DetachWrite();
    }
  }
  void ShutdownWrite() override {
    if (!headerSent_) sendEmpty();
    lower_->ShutdownWrite();
  }
  void SetReading(bool on) override { lower_->SetReading(on); }
  std::size_t Buffered() const override { return lower_->Buffered(); }

  void OnStreamOpen() override {
    // Nothing to send yet: the header goes with an empty frame so that it never travels
    // alone in a record of its own size.
    if (!headerSent_) sendEmpty();
    h_->OnStreamOpen();
  }

  void OnStreamData(std::span<const std::uint8_t> d) override {
    if (failed_) return;
    std::vector<std::uint8_t> payload;
    if (!response_.Done()) {
      if (auto st = response_.Feed(d, payload); !st) return fail(st.error());
      d = payload;
    }
    if (d.empty()) return;
    if (unpadder_.Ended()) return h_->OnStreamData(d);
    std::vector<std::uint8_t> content;
    if (auto st = unpadder_.Feed(d, content); !st) return fail(st.error());
    filter_.Look(content);
    if (unpadder_.Ended()) {
      if (unpadder_.Final() == Command::Direct) {
        if (!direct_ || !direct_->CanDetach())
          return fail(WrapMsg(ErrBadPadding, "vision: сервер перешёл на прямое копирование, а канал этого не умеет"));
        // Takes effect once this record has been handed up: what follows it is raw.
        direct_->DetachRead();
      } else if (direct_) {
        direct_->PauseAfterData(false);
      }
    }
    if (!content.empty()) h_->OnStreamData(content);
  }
  void OnStreamEnd(const std::optional<Error>& err) override {
    if (failed_) return;
    if (!err && !response_.Done())
      return fail(WrapMsg(vless::ErrBadResponse, "ответ VLESS: сервер закрыл соединение, не прислав заголовок ответа"));
    if (!err && unpadder_.MidFrame())
      return fail(WrapMsg(ErrBadPadding, "vision: сервер закрыл соединение посреди кадра выравнивания"));
    h_->OnStreamEnd(err);
  }
  void OnStreamWritable() override { h_->OnStreamWritable(); }

 private:
  void takeHeader(std::vector<std::uint8_t>& out) {
    if (headerSent_) return;
    headerSent_ = true;
    out = std::move(header_);
    header_.clear();
  }
  void sendEmpty() {
    std::vector<std::uint8_t> out;
    takeHeader(out);
    sender_.WriteEmpty(out);
    lower_->Write(out);
  }
  void fail(const Error& e) {
    failed_ = true;
    h_->OnStreamEnd(e);
  }

  std::unique_ptr<Stream> lower_;
  std::vector<std::uint8_t> header_;
  DirectSwitch* direct_;
  StreamHandler* h_ = nullptr;
  TlsFilter filter_;
  Sender sender_;
  Unpadder unpadder_;
  vless::ResponseParser response_;
  bool headerSent_ = false;
  bool writeDirect_ = false;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<Stream> NewStream(std::unique_ptr<Stream> lower, std::vector<std::uint8_t> header,
                                  const std::uint8_t userId[16], DirectSwitch* direct) {
  return std::make_unique<VisionStream>(std::move(lower), std::move(header), userId, direct);
}

}  // namespace ruvo::proxycore::vision
