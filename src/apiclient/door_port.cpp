#include "apiclient/door_port.h"

#include "apiclient/url.h"

namespace ruvo::apiclient {

std::string TrimBase(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::string URLHost(std::string_view url) {
  auto u = ParseURL(url);
  return u ? std::move(u->host) : std::string();
}

SingleDoor::SingleDoor(std::string base) : host_(URLHost(base)) {}

std::string SingleDoor::CurrentDoor() { return host_; }

std::string SingleDoor::DoorURL(std::string_view base, std::string_view, std::string_view path) {
  return TrimBase(base) + std::string(path);
}

}  // namespace ruvo::apiclient
