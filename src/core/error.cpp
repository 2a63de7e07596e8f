#include "core/error.h"

#include <system_error>

namespace ruvo {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, {}}));
}

Error WrapMsg(const Error& cause, std::string message) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), {cause}, {}}));
}

Error WrapAs(const Error& kind, const Error& cause) {
  return Error(std::make_shared<const Error::Node>(
      Error::Node{kind.Message() + ": " + cause.Message(), {kind, cause}, {}}));
}

Error SysError(std::string_view what, int code) {
  return Error::WithValue(fmt::format("{}: {}", what, std::error_code(code, std::generic_category()).message()),
                          SysErrno{code});
}

int ErrnoOf(const Error& e) {
  const SysErrno* s = As<SysErrno>(e);
  return s ? s->Code : 0;
}

Error Join(std::vector<Error> errs) {
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.Message();
  }
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), std::move(errs), {}}));
}

std::optional<Error> JoinOptional(std::vector<std::optional<Error>> errs) {
  std::vector<Error> present;
  for (auto& e : errs)
    if (e) present.push_back(std::move(*e));
  if (present.empty()) return std::nullopt;
  return Join(std::move(present));
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes())
    if (Is(c, target)) return true;
  return false;
}

}  // namespace ruvo
