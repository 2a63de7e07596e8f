#include "svcbackend/lazy_sender.h"

namespace ruvo::svcbackend {

Result<std::string> LazySender::Send(const Context& ctx, std::string_view request) {
  std::lock_guard lk(mu_);
  if (!client_) {
    auto c = dial_(ctx);
    if (!c) return Fail(c.error());
    client_ = std::move(*c);
  }
  auto reply = client_->Send(ctx, request);
  if (!reply) {
    (void)client_->Close();
    client_.reset();
  }
  return reply;
}

}  // namespace ruvo::svcbackend
