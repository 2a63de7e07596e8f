// The one rule every libcurl handle of the program follows: no proxy, whatever the
// environment says (http_proxy, https_proxy, all_proxy and their upper-case forms).
// A proxy would see every host the program talks to and could answer in its place.
//
//   CURL* e = curl_easy_init();
//   NoProxy(e);              // again after every curl_easy_reset
#pragma once

#include <curl/curl.h>

namespace ruvo::apiclient {

// Sets CURLOPT_PROXY to "" (no proxy, environment ignored) and CURLOPT_NOPROXY to "*"
// (no host goes through one, should a proxy ever be set later).
void NoProxy(CURL* easy);

}  // namespace ruvo::apiclient
