#include "killswitch/guardstate.h"

#include <algorithm>

#include "config/settings.h"
#include "core/files.h"

namespace ruvo::killswitch {

namespace {

const char* const kStateContext = "режим закрытой сети";

Error shapeError(const char* what) { return Error::New(fmt::format("guard state: {}", what)); }

// One element of "permits"; nullopt when a value is missing where it is needed or does
// not parse: such a permit lets nothing through.
std::optional<tunnel::Permit> decodePermit(const Json& e) {
  auto prefix = e.find("prefix");
  if (prefix == e.end() || !prefix->is_string()) return std::nullopt;
  auto to = ParsePrefix(prefix->get<std::string>());
  if (!to) return std::nullopt;
  tunnel::Permit p(*to);
  if (auto proto = e.find("proto"); proto != e.end() && !proto->is_null()) {
    if (!proto->is_string()) return std::nullopt;
    const std::string name = proto->get<std::string>();
    if (name == "tcp")
      p.Proto = tunnel::Transport::TCP;
    else if (name == "udp")
      p.Proto = tunnel::Transport::UDP;
    else
      return std::nullopt;
  }
  if (auto port = e.find("port"); port != e.end() && !port->is_null()) {
    if (!port->is_number_integer()) return std::nullopt;
    const auto v = port->get<std::int64_t>();
    if (v < 1 || v > 65535) return std::nullopt;
    p.Port = static_cast<std::uint16_t>(v);
  }
  if (!p.IsValid()) return std::nullopt;
  return p;
}

Json encodePermit(const tunnel::Permit& p) {
  Json j = Json::object();
  j["prefix"] = p.To.String();
  if (p.Proto != tunnel::Transport::Any) j["proto"] = tunnel::TransportName(p.Proto);
  if (p.Port != 0) j["port"] = p.Port;
  return j;
}

// Reads the record strictly enough that a damaged file is noticed: the top level must
// be an object and the known keys must have their types. Unknown keys are ignored.
Result<GuardState> decode(const Json& j) {
  GuardState st;
  if (j.is_null()) return st;
  if (!j.is_object()) return Fail(shapeError("the top level is not an object"));
  if (auto it = j.find("killSwitch"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(shapeError("\"killSwitch\" is not a boolean"));
    st.KillSwitch = it->get<bool>();
  }
  if (auto it = j.find("allowLan"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(shapeError("\"allowLan\" is not a boolean"));
    st.AllowLan = it->get<bool>();
  }
  if (auto it = j.find("exclude"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(shapeError("\"exclude\" is not a list"));
    for (const Json& e : *it) {
      if (!e.is_string()) return Fail(shapeError("\"exclude\" holds a value that is not a string"));
      st.Exclude.push_back(e.get<std::string>());
    }
  }
  if (auto it = j.find("permits"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(shapeError("\"permits\" is not a list"));
    st.Narrowed.emplace();
    for (const Json& e : *it) {
      if (!e.is_object()) return Fail(shapeError("\"permits\" holds a value that is not an object"));
      if (auto p = decodePermit(e)) st.Narrowed->push_back(*p);
    }
  }
  return st;
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::vector<Prefix> GuardState::Prefixes() const {
  std::vector<Prefix> out;
  for (const std::string& s : Exclude)
    if (auto p = ParsePrefix(s)) out.push_back(*p);
  return out;
}

std::vector<tunnel::Permit> GuardState::Permits() const {
  if (Narrowed) return *Narrowed;
  return tunnel::PermitsFor(Prefixes());
}

Json GuardState::ToJson() const {
  Json j = Json::object();
  j["killSwitch"] = KillSwitch;
  j["allowLan"] = AllowLan;
  if (!Exclude.empty()) j["exclude"] = Exclude;
  if (Narrowed && !Narrowed->empty()) {
    Json list = Json::array();
    for (const tunnel::Permit& p : *Narrowed) list.push_back(encodePermit(p));
    j["permits"] = std::move(list);
  }
  return j;
}

GuardState NewGuardState(bool killSwitch, bool allowLan, const std::vector<tunnel::Permit>& excludes) {
  GuardState st{.KillSwitch = killSwitch, .AllowLan = allowLan, .Exclude = {}, .Narrowed = std::vector<tunnel::Permit>{}};
  for (const tunnel::Permit& p : excludes) {
    if (!p.IsValid()) continue;
    st.Narrowed->push_back(p);
    const std::string text = p.To.String();
    if (std::find(st.Exclude.begin(), st.Exclude.end(), text) == st.Exclude.end()) st.Exclude.push_back(text);
  }
  return st;
}

Result<std::optional<GuardState>> LoadGuardState(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return std::optional<GuardState>{};
    return Fail(text.error());
  }
  auto j = ParseJson(*text);
  if (!j) return Fail(Wrap(j.error(), kStateContext));
  auto st = decode(*j);
  if (!st) return Fail(Wrap(st.error(), kStateContext));
  return std::optional<GuardState>(std::move(*st));
}

Status SaveGuardState(const std::string& path, const GuardState& state) {
  if (std::string dir = parentOf(path); !dir.empty())
    if (auto st = MakeDirs(dir, 0700); !st) return st;
  return WriteFileAtomic(path, DumpJson(state.ToJson()), 0600);
}

Status RemoveGuardState(const std::string& path) {
  auto st = RemoveFile(path);
  if (!st && Is(st.error(), ErrNotExist)) return Ok();
  return st;
}

std::string ServiceGuardStatePath() { return JoinPath(config::kServiceDataDir, kGuardStateFile); }

}  // namespace ruvo::killswitch
