#include "config/leftover.h"

#include <mutex>

#include "core/files.h"
#include "config/settings.h"
#include "core/json.h"
#include "core/netip.h"

namespace ruvo::config {

namespace {

std::mutex& leftoverMu() {
  static std::mutex mu;
  return mu;
}

std::string leftoverPath(const std::string& dir) { return JoinPath(dir, kLeftoverFile); }

// A member that is present must be a string (or null); anything else makes the whole
// record unreadable.
bool readField(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

Leftover loadLocked(const std::string& dir) {
  auto text = ReadFile(leftoverPath(dir));
  if (!text) return {};
  auto j = ParseJson(*text);
  if (!j || !j->is_object()) return {};
  Leftover l;
  if (!readField(*j, "assignmentId", l.AssignmentID) || !readField(*j, "ifName", l.IfName) ||
      !readField(*j, "address", l.Address))
    return {};
  return l;
}

}  // namespace

netguard::TunnelIdentity Leftover::Identity() const {
  netguard::TunnelIdentity id;
  id.InterfaceName = IfName;
  if (auto p = ParsePrefix(Address)) {
    id.Addresses.push_back(*p);
  } else if (auto a = ParseAddr(Address)) {
    id.Addresses.emplace_back(*a, a->BitLen());
  }
  return id;
}

Leftover LoadLeftoverIn(const std::string& dir) {
  std::lock_guard lk(leftoverMu());
  return loadLocked(dir);
}

void RememberLeftoverIn(const std::string& dir, std::string_view assignmentID, std::string_view ifName,
                        std::string_view address) {
  std::lock_guard lk(leftoverMu());
  Leftover l = loadLocked(dir);
  if (!assignmentID.empty()) l.AssignmentID = assignmentID;
  if (!ifName.empty()) l.IfName = ifName;
  if (!address.empty()) l.Address = address;
  Json j = Json::object();
  PutOmitEmpty(j, "assignmentId", l.AssignmentID);
  PutOmitEmpty(j, "ifName", l.IfName);
  PutOmitEmpty(j, "address", l.Address);
  (void)WriteFileAtomic(leftoverPath(dir), DumpJson(j), 0600);
}

void ClearLeftoverIn(const std::string& dir) {
  std::lock_guard lk(leftoverMu());
  (void)RemoveFile(leftoverPath(dir));
}

Leftover LoadLeftover() { return LoadLeftoverIn(DataDir()); }
void RememberLeftover(std::string_view assignmentID, std::string_view ifName, std::string_view address) {
  RememberLeftoverIn(DataDir(), assignmentID, ifName, address);
}
void ClearLeftover() { ClearLeftoverIn(DataDir()); }

}  // namespace ruvo::config
