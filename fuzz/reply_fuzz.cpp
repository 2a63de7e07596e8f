// libFuzzer target: API replies from the network, through everything the client does
// with a reply body: the foreign-reply test, the error record (with its redaction and
// retry hint), the bounded JSON reader and the record decoders, and the copies, writes
// and comparisons that callers make of what was decoded.
//
// The first two input bytes choose the HTTP status; the next byte, how many of the
// following bytes form a Retry-After header (read as a Date header too); the rest is
// the body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apiclient/client.h"
#include "apiclient/records.h"
#include "core/json.h"

using namespace ruvo;
using namespace ruvo::apiclient;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void decode(std::string_view body) {
  T v{};
  (void)Into(v)(body);
  T copy = v;
  (void)copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int status = 100 + (data[0] << 8 | data[1]) % 500;
  const size_t headerLen = std::min<size_t>(data[2] % 32, size - 3);
  std::string_view in(reinterpret_cast<const char*>(data) + 3, size - 3);
  std::string_view header = in.substr(0, headerLen);
  std::string_view body = in.substr(headerLen);

  (void)isForeignReply(status, body);
  APIError a = parseAPIError(status, body, header, RedactSecrets);
  check(a.RetryAfter >= Duration::zero() && a.RetryAfter <= kMaxRetryAfter);
  check(!a.Code.empty());
  APIError copy = a;  // details are copied member by member, recursively
  for (const auto& [k, v] : copy.Details) (void)DumpJson(v);
  (void)MakeError(std::move(copy)).Message();
  (void)IsRetryable(MakeError(a));
  (void)IsCountryDown(MakeError(a));

  auto j = ParseJson(body);
  if (j) {
    Json again = *j;
    check(again == *j);
    auto round = ParseJson(DumpJson(again));
    check(round.has_value());
  }
  decode<Me>(body);
  decode<Session>(body);
  decode<TelegramPoll>(body);
  decode<DeviceList>(body);
  decode<Balance>(body);
  decode<AppMessages>(body);
  decode<NetworkProfile>(body);
  decode<Subscription>(body);
  (void)ParseMe(body);
  (void)ParseDiagUpload(body);

  // The same header text as a Date: whatever it says, the clock estimate stays in range.
  ServerClock clock;
  const Time now = std::chrono::system_clock::now();
  clock.Note(header, now, now);
  auto [offset, known] = clock.Offset();
  check(offset >= -kMaxClockOffset && offset <= kMaxClockOffset);
  (void)known;
  (void)clock.Now(now);
  return 0;
}
