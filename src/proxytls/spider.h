// What a browser does on a site it reached: asks for a page. After a REALITY fallback the
// client is talking to the real site behind the server name, and it behaves like the
// browser its ClientHello claims to be: one GET of the spider path over the protocol the
// site chose by ALPN (HTTP/2 with the connection preface and settings, or HTTP/1.1),
// answering the site's HTTP/2 SETTINGS and PING as a browser must, and reading the
// answer until it ends.
#pragma once

#include <string>
#include <string_view>

#include "proxytls/crypto.h"

namespace ruvo::proxytls {

class Spider {
 public:
  // `fingerprint` picks the User-Agent of the browser the ClientHello imitated.
  Spider(std::string alpn, std::string host, std::string path, std::string_view fingerprint = "ios");
  // The request bytes to send first.
  Bytes Request() const;
  // Consumes response bytes; returns bytes to send back (HTTP/2 acknowledgements).
  Bytes Feed(ByteView data);
  // The response ended (END_STREAM on the request's stream, GOAWAY, or for HTTP/1.1 the
  // end of the header block).
  bool Done() const { return done_; }
  // The response status line or :status seen, empty before.
  const std::string& Status() const { return status_; }

 private:
  bool h2_;
  std::string host_, path_, userAgent_;
  Bytes buf_;
  bool done_ = false;
  std::string status_;
};

}  // namespace ruvo::proxytls
