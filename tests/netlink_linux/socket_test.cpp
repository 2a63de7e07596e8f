// The rtnetlink client against the kernel, inside a namespace the suite makes:
//
//   namespace ruvo-nl-<pid>:  lo (up)   nl0 ==veth== nl1 (both down)
//
// Requests, refusals with the kernel's code and words, dumps, and the answer to a request
// that timed out, which must not be taken for the next request's answer.
// clang-format off
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
// clang-format on
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "netlink_linux/socket.h"
#include "support/command.h"

namespace ruvo::netlink {
namespace {

using ruvo::testing::InNetns;
using ruvo::testing::RunCmd;

class NetlinkSocket : public ::testing::Test {
 protected:
  static inline std::string ns_;

  static void SetUpTestSuite() {
    ns_ = "ruvo-nl-" + std::to_string(getpid());
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"ip", "netns", "add", ns_},
             {"ip", "-n", ns_, "link", "set", "lo", "up"},
             {"ip", "-n", ns_, "link", "add", "nl0", "type", "veth", "peer", "name", "nl1"},
         })
      ASSERT_EQ(RunCmd(step).code, 0) << step[3];
  }
  static void TearDownTestSuite() { RunCmd({"ip", "netns", "del", ns_}); }

  // Runs the checks on a thread inside the suite's namespace.
  static void inNamespace(void (*checks)()) {
    InNetns(ns_, [checks] {
      checks();
      return true;
    });
  }

  // The names of the links a dump reports.
  static std::vector<std::string> linkNames(const std::vector<Reply>& replies) {
    std::vector<std::string> names;
    for (const Reply& r : replies) {
      if (r.Type != RTM_NEWLINK) continue;
      ForEachAttr(AttrsAfter(r.Payload, sizeof(ifinfomsg)), [&](int type, Bytes v) {
        if (type == IFLA_IFNAME) names.emplace_back(reinterpret_cast<const char*>(v.data()));
      });
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

Message setMTU(int index, std::uint32_t mtu) {
  Message m(RTM_NEWLINK, 0);
  m.Body(ifinfomsg{.ifi_family = AF_UNSPEC, .ifi_index = index});
  m.AttrU32(IFLA_MTU, mtu);
  return m;
}

TEST_F(NetlinkSocket, RequestsAreAcknowledgedOrRefusedWithTheKernelsCodeAndWords) {
  inNamespace([] {
    auto sock = Socket::Open();
    ASSERT_TRUE(sock) << sock.error().Message();
    const int nl0 = static_cast<int>(if_nametoindex("nl0"));
    ASSERT_GT(nl0, 0);

    auto ok = sock->Request(setMTU(nl0, 1400));
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_TRUE(ok->empty()) << "a change is answered by its acknowledgement alone";

    struct Case {
      const char* name;
      Message msg;
      int wantErrno;
      const char* wantWords;  // part of the kernel's extended message, or "" when it gives none
    };
    Message addr(RTM_NEWADDR, NLM_F_CREATE);
    addr.Body(ifaddrmsg{.ifa_family = AF_INET, .ifa_prefixlen = 24, .ifa_index = 99999});
    const std::uint8_t a[4] = {10, 1, 2, 3};
    addr.Attr(IFA_LOCAL, a, 4);
    const Case cases[] = {
        {"address on a missing link", addr, ENODEV, ""},
        {"MTU below the device's minimum", setMTU(nl0, 10), EINVAL, "mtu less than device minimum"},
    };
    for (const Case& c : cases) {
      auto r = sock->Request(c.msg);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(ErrnoOf(r.error()), c.wantErrno) << c.name << ": " << r.error().Message();
      EXPECT_NE(r.error().Message().find(c.wantWords), std::string::npos) << c.name << ": " << r.error().Message();
    }

    // The socket stays usable after refusals, and a single-answer query returns its answer.
    Message get(RTM_GETLINK, 0);
    get.Body(ifinfomsg{.ifi_family = AF_UNSPEC, .ifi_index = nl0});
    auto got = sock->Request(get);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(linkNames(*got), std::vector<std::string>{"nl0"});
  });
}

TEST_F(NetlinkSocket, DumpsReadTheWholeTable) {
  inNamespace([] {
    auto sock = Socket::Open();
    ASSERT_TRUE(sock) << sock.error().Message();
    Message m(RTM_GETLINK, 0);
    m.Body(ifinfomsg{.ifi_family = AF_UNSPEC});
    auto links = sock->Dump(m);
    ASSERT_TRUE(links) << links.error().Message();
    EXPECT_EQ(linkNames(*links), (std::vector<std::string>{"lo", "nl0", "nl1"}));
  });
}

TEST_F(NetlinkSocket, AnAnswerLeftByATimedOutRequestIsNotTakenForTheNext) {
  inNamespace([] {
    auto sock = Socket::Open();
    ASSERT_TRUE(sock) << sock.error().Message();
    // A spent limit: the request goes out, the kernel answers, nobody waits for it.
    Message dump(RTM_GETLINK, 0);
    dump.Body(ifinfomsg{.ifi_family = AF_UNSPEC});
    auto late = sock->Dump(dump, Duration::zero());
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().Message().find("нет ответа netlink"), std::string::npos) << late.error().Message();

    Message get(RTM_GETLINK, 0);
    get.Body(ifinfomsg{.ifi_family = AF_UNSPEC, .ifi_index = static_cast<int>(if_nametoindex("lo"))});
    auto got = sock->Request(get);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(linkNames(*got), std::vector<std::string>{"lo"}) << "the stale dump's links were skipped";
  });
}

TEST(NetlinkMessage, AnAttributeThatDoesNotFitRefusesTheRequest) {
  auto sock = Socket::Open();
  ASSERT_TRUE(sock) << sock.error().Message();
  Message m(RTM_NEWLINK, 0);
  m.Body(ifinfomsg{.ifi_family = AF_UNSPEC, .ifi_index = 1});
  const std::vector<std::uint8_t> big(64 * 1024, 0);
  m.Attr(IFLA_IFALIAS, big.data(), big.size());
  auto r = sock->Request(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "запрос netlink не помещается в сообщение");
}

}  // namespace
}  // namespace ruvo::netlink
