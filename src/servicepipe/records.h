// Records of the service pipe: the connect request the window sends and the replies of
// the service, with their JSON keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "engine/state.h"

namespace ruvo::servicepipe {

// The body of "connect:". Raw members (envelope, keyset) hold JSON text; they are written
// compactly. privateKey holds the device's private key: it is zeroed when the request is
// destroyed, and Wipe zeroes it earlier.
struct ConnectRequest {
  ConnectRequest() = default;
  ConnectRequest(const ConnectRequest&) = default;
  ConnectRequest(ConnectRequest&&) = default;
  ConnectRequest& operator=(const ConnectRequest&) = default;
  ConnectRequest& operator=(ConnectRequest&&) = default;
  ~ConnectRequest() { Wipe(); }

  std::string envelope;
  std::string deviceId;
  std::vector<std::string> ids;
  bool killSwitch = false;
  int killSwitchHoldCapSec = 0;
  bool allowLan = false;
  bool countryPinned = false;
  std::vector<std::string> doors;
  // The TCP ports the API is dialled on at the doors ("doorPorts", left out when empty;
  // empty: the doors stay open for every protocol under the kill switch).
  std::vector<int> doorPorts;
  std::string account;
  std::string privateKey;
  std::string keyset;

  // Zeroes the private key in place.
  void Wipe();
};

// The JSON text of a request; the caller zeroes it after sending (it holds the key).
Result<std::string> EncodeConnectRequest(const ConnectRequest& r);
Result<ConnectRequest> DecodeConnectRequest(std::string_view text);

struct Reply {
  bool accepted = false;
  std::uint64_t seq = 0;
  std::string error;
};
std::string EncodeReply(const Reply& r);
Result<Reply> DecodeReply(std::string_view text);

struct ServiceStatus {
  std::uint64_t seq = 0;
  engine::Snapshot snapshot;
  bool live = false;
  bool killSwitch = false;
  std::string account;
  std::string activeId;
};
std::string EncodeServiceStatus(const ServiceStatus& s);
Result<ServiceStatus> DecodeServiceStatus(std::string_view text);

// Every key of ServiceStatus at the top level plus the notes.
struct Diagnose {
  ServiceStatus status;
  std::vector<std::string> notes;
};
std::string EncodeDiagnose(const Diagnose& d);
Result<Diagnose> DecodeDiagnose(std::string_view text);

}  // namespace ruvo::servicepipe
