#include "apiclient/doors.h"

namespace ruvo::apiclient {

std::string TrimBase(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::string URLHost(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return "";
  std::string_view rest = url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? "" : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

SingleDoor::SingleDoor(std::string base) : host_(URLHost(base)) {}

std::string SingleDoor::CurrentDoor() { return host_; }

std::string SingleDoor::DoorURL(std::string_view base, std::string_view, std::string_view path) {
  return TrimBase(base) + std::string(path);
}

}  // namespace ruvo::apiclient
