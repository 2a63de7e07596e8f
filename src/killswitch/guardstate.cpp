#include "killswitch/guardstate.h"

#include "config/settings.h"
#include "core/files.h"

namespace ruvo::killswitch {

namespace {

const char* const kStateContext = "режим закрытой сети";

Error shapeError(const char* what) { return Error::New(fmt::format("guard state: {}", what)); }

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

Json GuardState::ToJson() const {
  Json j = Json::object();
  j["killSwitch"] = KillSwitch;
  j["allowLan"] = AllowLan;
  if (!Exclude.empty()) j["exclude"] = Exclude;
  return j;
}

GuardState NewGuardState(bool killSwitch, bool allowLan, const std::vector<Prefix>& excludes) {
  GuardState st{.KillSwitch = killSwitch, .AllowLan = allowLan, .Exclude = {}};
  for (const Prefix& p : excludes)
    if (p.IsValid()) st.Exclude.push_back(p.String());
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
