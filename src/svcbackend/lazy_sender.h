// A Sender for a service that does not answer yet: it dials on first use, under the
// caller's context, and forgets its client after a failed send so that the next send
// dials again. The window uses it when the service could neither be reached nor stopped,
// so that it can drive the service as soon as the service answers again.
//
//   auto sender = std::make_shared<LazySender>([](const Context& c) { return servicepipe::Dial(c); });
//   auto b = Backend::Make(sender);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "servicepipe/pipe.h"

namespace ruvo::svcbackend {

class LazySender final : public servicepipe::Sender {
 public:
  using DialFunc = std::function<Result<std::unique_ptr<servicepipe::Client>>(const Context&)>;
  explicit LazySender(DialFunc dial) : dial_(std::move(dial)) {}

  // One call at a time: dials when no client is held (a dial failure is returned), sends,
  // and closes and forgets the client when the send fails.
  Result<std::string> Send(const Context& ctx, std::string_view request) override;

 private:
  DialFunc dial_;
  std::mutex mu_;  // held for the whole of Send
  std::unique_ptr<servicepipe::Client> client_;
};

}  // namespace ruvo::svcbackend
