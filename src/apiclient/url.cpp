#include "apiclient/url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <optional>

namespace ruvo::apiclient {
namespace {

struct URLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags) {
  char* p = nullptr;
  if (curl_url_get(u, which, &p, flags) != CURLUE_OK || p == nullptr) return std::nullopt;
  std::string out(p);
  curl_free(p);
  return out;
}

}  // namespace

Result<URLParts> ParseURL(std::string_view url) {
  std::unique_ptr<CURLU, URLFree> u(curl_url());
  if (!u) return Fail(Error::New("адрес: нет памяти"));
  // As libcurl reads a request's URL: any scheme, but it must be there.
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return Fail(Errorf("адрес не разобран: {}", curl_url_strerror(rc)));
  URLParts out;
  out.scheme = part(u.get(), CURLUPART_SCHEME, 0).value_or("");
  out.host = part(u.get(), CURLUPART_HOST, 0).value_or("");
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (out.host.empty()) return Fail(Error::New("адрес без узла"));
  if (auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT))
    std::from_chars(port->data(), port->data() + port->size(), out.port);
  return out;
}

}  // namespace ruvo::apiclient
