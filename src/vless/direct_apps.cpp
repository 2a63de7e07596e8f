/*
 * Finds the existing install folders of the messenger. Candidate paths come from the home folders
 * in the passwd file, from Flatpak app folders and from fixed system paths. Each is prefixed with
 * the root and normalised, then dropped when repeated and kept only when it is a directory.
 */
#include "vless/direct_apps.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ruvo::vless {

namespace {

// stat follows symbolic links, so a link to a directory counts as one; any stat failure counts as
// not a directory.
bool isDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Home folders of root and of the accounts from uid 1000 up (not "nobody").
std::vector<std::string> homes(const std::string& root) {
  std::vector<std::string> out;
  std::ifstream f(root + "/etc/passwd");
  std::string line;
  while (std::getline(f, line)) {
    std::vector<std::string> parts;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, ':')) parts.push_back(part);
    // Fields are name, password, uid, gid, comment and home; shorter lines are skipped, as are
    // lines whose uid stol rejects.
    if (parts.size() < 6) continue;
    long uid = -1;
    try {
      uid = std::stol(parts[2]);
    } catch (...) {
      continue;
    }
    // For example uid 0 and 1000 are kept, 999 and 65534 are not.
    if (uid != 0 && (uid < 1000 || uid == 65534)) continue;
    if (parts[5].empty() || parts[5][0] != '/') continue;
    out.push_back(parts[5]);
  }
  return out;
}

// Flatpak installs of the messenger under an installation's "app" folder.
void flatpakApps(const std::string& root, const std::string& appsDir, std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<std::string> ids;
  // The error-code form gives no entries for a missing folder instead of throwing; the listing
  // includes the root but the stored paths do not, since DirectApps adds it.
  for (const auto& e : std::filesystem::directory_iterator(root + appsDir, ec)) {
    const std::string id = e.path().filename().string();
    const auto dot = id.rfind('.');
    std::string last = dot == std::string::npos ? id : id.substr(dot + 1);
    std::transform(last.begin(), last.end(), last.begin(), [](unsigned char c) { return std::tolower(c); });
    if (last == "max") ids.push_back(id);
  }
  // Sorting makes the order independent of how the file system lists entries.
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) out.push_back(appsDir + "/" + id);
}

}  // namespace

std::string NormalizeAppFolder(const std::string& path) {
  const auto b = path.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  const auto e = path.find_last_not_of(" \t\r\n\v\f");
  std::string s = path.substr(b, e - b + 1);
  if (s.empty() || s[0] != '/') return {};
  std::string clean = std::filesystem::path(s).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  clean += '/';
  // For example "/" becomes "//" and "/opt" becomes "/opt/", both rejected; "/opt/MAX" gives
  // "/opt/MAX/" with three.
  if (std::count(clean.begin(), clean.end(), '/') < 3) return {};
  return clean;
}

std::vector<std::string> DirectApps(const std::string& root) {
  std::vector<std::string> candidates;
  const std::string name = kDirectAppName;
  for (const auto& home : homes(root)) {
    candidates.push_back(home + "/.local/share/" + name);
    candidates.push_back(home + "/Applications/" + name);
    candidates.push_back(home + "/.local/opt/" + name);
    flatpakApps(root, home + "/.local/share/flatpak/app", candidates);
  }
  for (const char* p : {"/opt/MAX", "/opt/max", "/usr/lib/max", "/usr/lib/MAX", "/usr/share/max", "/usr/local/lib/max"})
    candidates.push_back(p);
  flatpakApps(root, "/var/lib/flatpak/app", candidates);
  candidates.push_back("/snap/max");

  std::vector<std::string> out;
  for (const auto& c : candidates) {
    const std::string n = NormalizeAppFolder(root + c);
    if (n.empty() || std::find(out.begin(), out.end(), n) != out.end()) continue;
    if (isDir(n)) out.push_back(n);
  }
  return out;
}

}  // namespace ruvo::vless
