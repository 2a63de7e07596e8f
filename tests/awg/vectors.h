// The committed vectors of tests/fixtures/awg/vectors.json (made by gen_vectors.py from
// independent implementations) and small conversions for the tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "awg/crypto.h"
#include "core/json.h"

namespace ruvo::awg::testvec {

inline const Json& Vectors() {
  static const Json v = [] {
    std::ifstream in(std::string(RUVO_AWG_FIXTURES) + "/vectors.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = ParseJson(ss.str());
    if (!j) std::abort();
    return *j;
  }();
  return v;
}

inline std::vector<std::uint8_t> Hex(std::string_view s) {
  std::vector<std::uint8_t> out(s.size() / 2);
  if (!HexDecode(s, out)) ADD_FAILURE() << "bad hex " << s;
  return out;
}

inline Key HexKey(std::string_view s) {
  Key k{};
  if (!HexDecode(s, k)) ADD_FAILURE() << "bad key " << s;
  return k;
}

inline std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

template <class C>
std::string ToHex(const C& c) {
  return HexEncode(std::span<const std::uint8_t>(c.data(), c.size()));
}

inline const Json& V(std::string_view a, std::string_view b) { return Vectors()[std::string(a)][std::string(b)]; }
inline std::string S(std::string_view a, std::string_view b) { return V(a, b).get<std::string>(); }

}  // namespace ruvo::awg::testvec
