/*
 * Checks a core instance end to end over connections it dials. Probe times a GET and accepts only
 * a 204 status line. ProbeLarge adds a POST with a body and an OpenSSL handshake driven through
 * memory buffers. ProbeTransport and ProbeReturn start a temporary core per transport from
 * BuildConfig and close it after probing. Each instance started here gets InstanceOptionsFor, so
 * its sockets pass through the uplink controller.
 */
#include "vless/probe.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/netip.h"
#include "deploy/deploy.h"
#include "proxyengine/engine.h"
#include "vless/config.h"
#include "vless/uplink.h"

namespace ruvo::vless {

namespace {

using proxycore::Conn;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The first line of the answer, without its line end.
Result<std::string> readLine(Conn& c, const Context& ctx) {
  // Stops at a line end, at end of stream or beyond 8192 bytes; bytes read past the first line are
  // dropped, and a stream closed before any byte gives an empty line, which is204 rejects.
  std::string line;
  std::uint8_t buf[512];
  while (line.find('\n') == std::string::npos) {
    auto n = c.Read(buf, ctx);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    line.append(reinterpret_cast<const char*>(buf), *n);
    if (line.size() > 8192) break;
  }
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// For example "HTTP/1.1 204 No Content" passes and "HTTP/1.1 200 OK" does not.
bool is204(const std::string& line) {
  return line.size() > 6 && line.starts_with("HTTP/1.") && line.find(" 204") != std::string::npos;
}

// Takes the oldest queued error and clears the rest so the next failure does not report a stale
// one.
std::string opensslError() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "ошибка TLS";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// A TLS client handshake (TLS 1.2 at least, the chain checked for `check.host`) over a
// connection of the core.
Status tlsHandshake(Conn& c, const Context& ctx, const CheckEndpoint& check) {
  // The unique_ptr deleters free the context on every early return.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!sctx) return Fail(Error::New(opensslError()));
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
  const int roots = check.caFile.empty() ? SSL_CTX_set_default_verify_paths(sctx.get())
                                         : SSL_CTX_load_verify_locations(sctx.get(), check.caFile.c_str(), nullptr);
  if (roots != 1) return Fail(Error::New(opensslError()));
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(sctx.get()), SSL_free);
  if (!ssl) return Fail(Error::New(opensslError()));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // An address literal is matched against the certificate's IP entries and sent without SNI, which
  // carries host names only; a name is sent as SNI and matched as a DNS name.
  if (ParseAddr(check.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, check.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), check.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, check.host.c_str(), 0);
  }
  // Memory BIOs keep OpenSSL off the socket: its output is copied to the core connection, and what
  // the connection reads is written into its input.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // owned by ssl from here
  SSL_set_connect_state(ssl.get());
  std::uint8_t buf[16384];
  for (;;) {
    const int r = SSL_do_handshake(ssl.get());
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), r);
    char* pending = nullptr;
    const long n = BIO_get_mem_data(out, &pending);
    // Output is flushed before checking success, since the step that completes the handshake can
    // still write the client's last flight.
    if (n > 0) {
      if (auto st = c.Write({reinterpret_cast<const std::uint8_t*>(pending), static_cast<std::size_t>(n)}, ctx); !st)
        return st;
      (void)BIO_reset(out);
    }
    if (r == 1) return Ok();
    if (err != SSL_ERROR_WANT_READ) {
      // A failed certificate check is named from the verify result, which says more than the error
      // queue.
      const long verify = SSL_get_verify_result(ssl.get());
      if (verify != X509_V_OK) return Fail(Errorf("сертификат: {}", X509_verify_cert_error_string(verify)));
      return Fail(Error::New(opensslError()));
    }
    auto got = c.Read(buf, ctx);
    if (!got) return Fail(got.error());
    if (*got == 0) return Fail(Error::New("соединение закрыто до конца рукопожатия"));
    BIO_write(in, buf, static_cast<int>(*got));
  }
}

}  // namespace

CheckEndpoint DeploymentCheck() { return CheckEndpoint{.host = std::string(deploy::Current().connectivityCheckHost)}; }

proxycore::InstanceOptions InstanceOptionsFor(const CoreOptions& o) {
  proxycore::InstanceOptions io;
  io.loopThreads = o.loopThreads;
  io.socketControl = UplinkControl();
  io.caFile = o.caFile;
  io.secureEngines = proxyengine::Factory();
  return io;
}

Result<Duration> Probe(const Context& ctx, proxycore::Instance& inst, const CheckEndpoint& check) {
  // The time covers the dial, the request and the first answer line.
  const auto start = std::chrono::steady_clock::now();
  auto conn = inst.DialTcp(check.host, check.httpPort);
  if (!conn) return Fail(Wrap(conn.error(), "probe"));
  // Reads and writes on the connection end with the context.
  const std::string req = "GET /generate_204 HTTP/1.1\r\nHost: " + check.host + "\r\nUser-Agent: " +
                          std::string(kProbeUserAgent) + "\r\nConnection: close\r\n\r\n";
  if (auto st = (*conn)->Write(bytes(req), ctx); !st) return Fail(Wrap(st.error(), "probe: запись"));
  auto line = readLine(**conn, ctx);
  if (!line) {
    // A read that fails after the context ended is reported as no answer, not as the raw read
    // error.
    if (ctx.IsDone()) return Fail(ErrProbeNoAnswer);
    return Fail(Wrap(line.error(), "probe: чтение"));
  }
  if (!is204(*line)) return Fail(ErrProbeUnexpected);
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
}

Status ProbeLarge(const Context& ctx, proxycore::Instance& inst, const CheckEndpoint& check) {
  {
    // The first connection lives only in this block, so it is released before the TLS connection
    // is dialled.
    auto conn = inst.DialTcp(check.host, check.httpPort);
    if (!conn) return Fail(Wrap(conn.error(), "probe up"));
    const std::string req =
        fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nContent-Type: application/octet-stream\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                    "/generate_204", check.host, kProbeUserAgent, kLargeProbeBytes, std::string(kLargeProbeBytes, '0'));
    if (auto st = (*conn)->Write(bytes(req), ctx); !st) return Fail(Wrap(st.error(), "probe up: запись"));
    auto line = readLine(**conn, ctx);
    if (!line) return Fail(Wrap(line.error(), "probe up: чтение"));
    if (!is204(*line)) return Fail(ErrProbeUpUnexpected);
  }
  auto conn = inst.DialTcp(check.host, check.tlsPort);
  if (!conn) return Fail(Wrap(conn.error(), "probe tls"));
  if (auto st = tlsHandshake(**conn, ctx, check); !st) return Fail(Wrap(st.error(), "probe tls"));
  return Ok();
}

Result<Duration> ProbeTransport(const Context& ctx, const Credentials& c, const std::string& addrOverride,
                                bool quicBlocked, const std::vector<std::string>& directApps, const Transport& t,
                                Duration timeout, const CoreOptions& o) {
  auto cfg = BuildConfig(c, addrOverride, quicBlocked, directApps, t);
  if (!cfg) return Fail(cfg.error());
  auto inst = proxycore::Instance::Start(*cfg, InstanceOptionsFor(o));
  if (!inst) return Fail(Wrap(inst.error(), "ядро не приняло конфигурацию"));
  // The deadline derives from ctx, so cancelling the caller also ends the probe; the core is
  // closed whatever the outcome.
  auto [pctx, cancel] = WithTimeout(ctx, timeout);
  auto rtt = Probe(pctx, **inst, o.check);
  cancel();
  (*inst)->Close();
  return rtt;
}

Status ProbeReturn(const Context& ctx, const Credentials& c, const std::string& addrOverride, bool quicBlocked,
                   const std::vector<std::string>& directApps, Duration budget, const CoreOptions& o) {
  // One budget covers all transports, so later ones get only what earlier ones left.
  auto [bctx, cancel] = WithTimeout(ctx, budget);
  std::optional<Error> last;
  for (const Transport& t : c.TransportList()) {
    if (bctx.IsDone()) break;
    auto cfg = BuildConfig(c, addrOverride, quicBlocked, directApps, t);
    // A transport whose configuration or core fails is skipped, and its error is kept for the
    // final report.
    if (!cfg) {
      last = cfg.error();
      continue;
    }
    auto inst = proxycore::Instance::Start(*cfg, InstanceOptionsFor(o));
    if (!inst) {
      last = Wrap(inst.error(), "ядро не приняло конфигурацию");
      continue;
    }
    Status st = Ok();
    // The large probe runs only when the small one answered.
    if (auto rtt = Probe(bctx, **inst, o.check); !rtt) st = Fail(rtt.error());
    else st = ProbeLarge(bctx, **inst, o.check);
    (*inst)->Close();
    if (st) {
      cancel();
      return Ok();
    }
    last = st.error();
  }
  cancel();
  // ErrNoTransports appears only when no transport got as far as an error, as when the budget was
  // already spent.
  return Fail(last.value_or(ErrNoTransports));
}

}  // namespace ruvo::vless
