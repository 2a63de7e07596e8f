#include "apiclient/no_proxy.h"

namespace ruvo::apiclient {

void NoProxy(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
}

}  // namespace ruvo::apiclient
