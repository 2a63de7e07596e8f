// Error values: a message, optional wrapped causes, identity matching through any
// depth of wrapping, and typed payloads that can be extracted from a chain.
//
// An Error is a cheap handle to an immutable node. Two handles are the "same error"
// when they point at the same node, which is how sentinels are matched:
//
//   inline const Error ErrClosed = Error::New("устройство закрыто");
//   Error e = Wrap(ErrClosed, "запись пакета");   // "запись пакета: устройство закрыто"
//   Is(e, ErrClosed);                               // true, at any depth
//
// Results are std::expected<T, Error>; no exception crosses a component boundary.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ruvo {

class Error {
 public:
  // A new error with its own identity.
  static Error New(std::string message);

  // A new error that carries a typed payload (for example an API error record),
  // extractable with As<T>() anywhere down a wrapped chain.
  template <class T>
  static Error WithValue(std::string message, T value) {
    return Error(std::make_shared<const Node>(Node{std::move(message), {}, std::any(std::move(value))}));
  }

  // The error's full text, causes included where the wrapping message includes them.
  const std::string& Message() const { return node_->message; }
  const std::vector<Error>& Causes() const { return node_->causes; }

  // Identity: the same node, not the same text.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  const std::any& Payload() const { return node_->payload; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;

  friend Error WrapMsg(const Error& cause, std::string message);
  friend Error WrapAs(const Error& kind, const Error& cause);
  friend Error Join(std::vector<Error> errs);
  template <class T>
  friend Error WrapValue(const Error& cause, std::string message, T value);
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

// Wraps `cause` under a message that is given whole ("%w" already placed by the caller).
Error WrapMsg(const Error& cause, std::string message);

// "prefix: cause" — the usual fmt.Errorf("prefix: %w", cause).
inline Error Wrap(const Error& cause, std::string_view prefix) {
  return WrapMsg(cause, fmt::format("{}: {}", prefix, cause.Message()));
}

// Formats the message with fmt and wraps `cause`. The format must mention the cause
// itself where its text belongs, e.g. Wrapf(err, "снимок интерфейсов: {}", err).
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return WrapMsg(cause, fmt::format(f, std::forward<Args>(args)...));
}

// "kind: cause", keeping both matchable: `kind` is the sentinel that classifies the
// failure, `cause` what went wrong underneath, and Is finds either (as well as anything
// wrapped inside the cause).
//
//   Error e = WrapAs(ErrAdapterSetup, openErr);   // "настройка адаптера: <openErr>"
//   Is(e, ErrAdapterSetup) && Is(e, openErr);      // true
Error WrapAs(const Error& kind, const Error& cause);

// A new error formatted with fmt (no cause).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps `cause` and attaches a typed payload to the wrapper.
template <class T>
Error WrapValue(const Error& cause, std::string message, T value) {
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(message), {cause}, std::any(std::move(value))}));
}

// The operating system's error number behind an error, carried as its payload; ErrnoOf
// finds it anywhere in a wrapped chain.
struct SysErrno {
  int Code = 0;
};

// An error "<what>: <the system's phrase for code>" that carries SysErrno{code}.
Error SysError(std::string_view what, int code);

// The system error number carried somewhere in the chain, 0 when none.
int ErrnoOf(const Error& e);

// Joins several errors: the texts separated by line feeds; Is matches any member.
// Joining a single error returns it unchanged.
Error Join(std::vector<Error> errs);

// Joins the present errors; nullopt when none is present.
std::optional<Error> JoinOptional(std::vector<std::optional<Error>> errs);

// True when `target` is `err` or any error wrapped inside it, at any depth.
bool Is(const Error& err, const Error& target);
inline bool Is(const std::optional<Error>& err, const Error& target) { return err && Is(*err, target); }

// The first payload of type T found walking the chain depth-first, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (const T* v = std::any_cast<T>(&err.Payload())) return v;
  for (const Error& c : err.Causes())
    if (const T* v = As<T>(c)) return v;
  return nullptr;
}

}  // namespace ruvo

template <>
struct fmt::formatter<ruvo::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ruvo::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
