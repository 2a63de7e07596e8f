// Test fixture: the reference service (tests/refservice/service.py) on 127.0.0.1 with a
// throwaway CA, no nodes, and its admin endpoint on another loopback port. One per test
// binary; tests read what arrived through the admin endpoint.
//
//   RefService& ref = RefService::Shared();
//   ASSERT_TRUE(ref.Problem().empty()) << ref.Problem();
//   Json state = ref.Admin("GET", "/admin/telemetry");
#pragma once

#include <string>

#include "core/json.h"

namespace ruvo::app::testing {

class RefService {
 public:
  static RefService& Shared();
  ~RefService();

  const std::string& Problem() const { return problem_; }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(apiPort_); }
  const std::string& CAFile() const { return caFile_; }
  // An admin call; null when it failed.
  Json Admin(const std::string& method, const std::string& path, const Json& body = nullptr);

 private:
  RefService();
  std::string problem_, dir_, caFile_;
  int apiPort_ = 0, adminPort_ = 0;
  int pid_ = -1;
};

}  // namespace ruvo::app::testing
