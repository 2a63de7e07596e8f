// Bypass planning and bookkeeping against an in-memory routing table (a test fixture
// standing in for the system table), so that every case is exact and needs no rights.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tunnel_linux/routes.h"

namespace ruvo::tunnel::linuxdev {
namespace {

Prefix P(const char* s) { return *ParsePrefix(s); }
Addr A(const char* s) { return *ParseAddr(s); }

// Interface indexes shared by every case: the uplink and the tunnel.
constexpr std::uint32_t kLan = 2;
constexpr std::uint32_t kTun = 9;

// The ours flag sets Static; the sweep tests show that a row counts as a leftover only with both
// the marker metric and Static set.
RouteRow Row(const char* prefix, std::uint32_t ifIndex, const char* via, std::uint32_t metric, bool ours = false) {
  return RouteRow{.Prefix = P(prefix), .IfIndex = ifIndex, .NextHop = A(via), .Metric = metric, .Static = ours};
}

// Test fixture: a routing table in memory. A row is identified by prefix, interface,
// next hop and metric; failures can be injected per prefix.
class MemTable : public RouteTable {
 public:
  std::vector<RouteRow> rows;
  std::map<std::string, Error> failAdd, failDelete;
  std::optional<Error> failRead;

  // The injected failure is checked before the duplicate check, so a prefix listed in failAdd
  // fails even when it is absent. ErrRouteExists is what lets applyBypass count a foreign
  // identical row as covered.
  Status Add(const RouteRow& r) override {
    if (auto it = failAdd.find(r.Prefix.String()); it != failAdd.end()) return Fail(it->second);
    if (find(r) != rows.end()) return Fail(ErrRouteExists);
    rows.push_back(r);
    return Ok();
  }
  // A missing row gives ErrRouteMissing, which BypassSet::Remove is expected to tolerate.
  Status Delete(const RouteRow& r) override {
    if (auto it = failDelete.find(r.Prefix.String()); it != failDelete.end()) return Fail(it->second);
    auto it = find(r);
    if (it == rows.end()) return Fail(ErrRouteMissing);
    rows.erase(it);
    return Ok();
  }
  Result<std::vector<RouteRow>> Routes() override {
    if (failRead) return Fail(*failRead);
    return rows;
  }
  bool Has(const RouteRow& r) { return find(r) != rows.end(); }

 private:
  // Identity is prefix, interface, next hop and metric; Static is left out, so a row added as ours
  // matches a foreign row with the same four fields.
  std::vector<RouteRow>::iterator find(const RouteRow& r) {
    return std::find_if(rows.begin(), rows.end(), [&](const RouteRow& x) {
      return x.Prefix == r.Prefix && x.IfIndex == r.IfIndex && x.NextHop == r.NextHop && x.Metric == r.Metric;
    });
  }
};

std::vector<std::string> Prefixes(const std::vector<RouteRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Prefix.String());
  return out;
}

// The uplink's table: a default route via 192.168.1.1 on the LAN interface.
std::vector<RouteRow> BaseRows() {
  return {Row("0.0.0.0/0", kLan, "192.168.1.1", 100), Row("0.0.0.0/0", kLan, "192.168.1.254", 600)};
}

// Each case starts from the base rows plus its extras. Covered counts excludes already reached
// over the uplink by a route that is no longer than the candidate, not on the tunnel, not
// multicast, not a marker row and not a /1 half. Candidates shorter than /2, and IPv6 ones, are
// dropped.
TEST(BypassPlan, Candidates) {
  struct Case {
    const char* name;
    std::vector<Prefix> excludes;
    std::vector<RouteRow> extra;
    std::vector<std::string> want;
    int covered;
  };
  const std::vector<Case> cases = {
      {"too short or IPv6: nothing", {P("0.0.0.0/0"), P("128.0.0.0/1"), P("2001:db8::1/128")}, {}, {}, 0},
      {"masked, sorted by address then shorter first, no duplicates",
       {P("203.0.113.7/32"), P("203.0.113.7/24"), P("198.51.100.9/32"), P("203.0.113.7/32")},
       {},
       {"198.51.100.9/32", "203.0.113.0/24", "203.0.113.7/32"},
       0},
      {"a LAN route covers", {P("192.168.1.10/32")}, {Row("192.168.1.0/24", kLan, "0.0.0.0", 100)}, {}, 1},
      {"a route on the tunnel does not cover",
       {P("192.168.1.10/32")},
       {Row("192.168.1.0/24", kTun, "0.0.0.0", 5)},
       {"192.168.1.10/32"},
       0},
      {"multicast never covers", {P("224.1.2.3/32")}, {Row("224.0.0.0/4", kLan, "0.0.0.0", 0)}, {"224.1.2.3/32"}, 0},
      {"a route longer than the candidate does not cover",
       {P("10.0.0.0/8")},
       {Row("10.1.0.0/16", kLan, "0.0.0.0", 0)},
       {"10.0.0.0/8"},
       0},
      {"a marker row does not cover",
       {P("10.1.2.3/32")},
       {Row("10.1.0.0/16", kLan, "192.168.1.1", kMarkerMetric, true)},
       {"10.1.2.3/32"},
       0},
      {"a split half (length 1) does not cover",
       {P("8.8.8.8/32")},
       {Row("0.0.0.0/1", 7, "0.0.0.0", 0)},
       {"8.8.8.8/32"},
       0},
  };
  for (const Case& c : cases) {
    std::vector<RouteRow> rows = BaseRows();
    rows.insert(rows.end(), c.extra.begin(), c.extra.end());
    BypassPlan plan = planBypass(c.excludes, rows, kLan, kTun);
    EXPECT_FALSE(plan.NoUplink) << c.name;
    EXPECT_EQ(Prefixes(plan.Add), c.want) << c.name;
    EXPECT_EQ(plan.Covered, c.covered) << c.name;
    for (const RouteRow& r : plan.Add) {
      // Through the lowest-metric default gateway of the uplink, marked as ours.
      EXPECT_EQ(r.IfIndex, kLan) << c.name;
      EXPECT_EQ(r.NextHop, A("192.168.1.1")) << c.name;
      EXPECT_EQ(r.Metric, kMarkerMetric) << c.name;
      EXPECT_TRUE(isMarkerRow(r)) << c.name;
    }
  }
}

TEST(BypassPlan, NoUsableUplink) {
  const std::vector<Prefix> ex = {P("203.0.113.7/32")};
  // An uplink index of 0, or one equal to the tunnel, leaves no usable uplink and no rows to add.
  for (std::uint32_t uplink : {0u, kTun}) {
    BypassPlan plan = planBypass(ex, BaseRows(), uplink, kTun);
    EXPECT_TRUE(plan.NoUplink) << uplink;
    EXPECT_TRUE(plan.Add.empty()) << uplink;
  }
  // An uplink without a default route has no gateway.
  EXPECT_TRUE(planBypass(ex, {Row("192.168.1.0/24", kLan, "0.0.0.0", 100)}, kLan, kTun).NoUplink);
  // A default route without a next hop (a point-to-point uplink) is a usable gateway.
  BypassPlan p2p = planBypass(ex, {Row("0.0.0.0/0", kLan, "0.0.0.0", 100)}, kLan, kTun);
  ASSERT_EQ(p2p.Add.size(), 1u);
  EXPECT_EQ(p2p.Add[0].NextHop, A("0.0.0.0"));
}

TEST(BypassSet, ApplyCountsAndRemoveTakesBackOnlyItsOwn) {
  MemTable t;
  t.rows = BaseRows();
  const RouteRow leftover = Row("198.51.100.1/32", kLan, "192.168.1.1", kMarkerMetric, true);
  const RouteRow notOurs = Row("198.51.100.2/32", kLan, "192.168.1.1", kMarkerMetric, false);
  // Someone else's identical row: adding ours fails with "exists".
  const RouteRow existing = Row("203.0.113.9/32", kLan, "192.168.1.1", kMarkerMetric, false);
  t.rows.push_back(leftover);
  t.rows.push_back(notOurs);
  t.rows.push_back(existing);
  t.failAdd.emplace("203.0.113.66/32", Error::New("no room"));

  BypassSet set =
      applyBypass(t, {P("203.0.113.7/32"), P("203.0.113.9/32"), P("203.0.113.66/32"), P("10.0.0.0/1")}, kLan, kTun);
  tunnel::BypassStats st = set.Stats();
  EXPECT_EQ(st.Swept, 1);
  EXPECT_EQ(st.Added, 1);
  EXPECT_EQ(st.Covered, 1);  // the existing row
  EXPECT_EQ(st.Failed, 1);
  EXPECT_FALSE(st.NoUplink);
  ASSERT_TRUE(st.Err);
  EXPECT_EQ(st.Err->Message(), "маршрут мимо туннеля 203.0.113.66/32: no room");
  EXPECT_FALSE(t.Has(leftover));
  EXPECT_TRUE(t.Has(notOurs));

  // Remove deletes only the rows the set added, so Added falls to 0 while Covered stays 1.
  ASSERT_TRUE(set.Remove());
  EXPECT_TRUE(t.Has(existing));  // not held, so not removed
  EXPECT_FALSE(t.Has(Row("203.0.113.7/32", kLan, "192.168.1.1", kMarkerMetric, true)));
  // The counters stay; only the held rows go.
  EXPECT_EQ(set.Stats().Added, 0);
  EXPECT_EQ(set.Stats().Covered, 1);
  // A second removal has nothing to do.
  EXPECT_TRUE(set.Remove());
}

// When the table cannot be read, each exclude counts as failed and Err is the read error,
// unwrapped.
TEST(BypassSet, UnreadableTableFailsEveryExclude) {
  MemTable t;
  t.failRead = Error::New("table gone");
  BypassSet set = applyBypass(t, {P("203.0.113.7/32"), P("198.51.100.0/24")}, kLan, kTun);
  EXPECT_EQ(set.Stats().Failed, 2);
  ASSERT_TRUE(set.Stats().Err);
  EXPECT_EQ(set.Stats().Err->Message(), "table gone");
}

TEST(BypassSet, RemoveToleratesMissingRowsAndReportsTheFirstFailure) {
  MemTable t;
  t.rows = BaseRows();
  BypassSet set = applyBypass(t, {P("203.0.113.7/32"), P("203.0.113.8/32"), P("203.0.113.9/32")}, kLan, kTun);
  ASSERT_EQ(set.Stats().Added, 3);
  t.rows.erase(
      std::remove_if(t.rows.begin(), t.rows.end(), [](const RouteRow& r) { return r.Prefix == P("203.0.113.7/32"); }),
      t.rows.end());
  t.failDelete.emplace("203.0.113.8/32", Error::New("busy"));
  auto st = set.Remove();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "снятие маршрута мимо туннеля 203.0.113.8/32: busy");
  // The row after the failure was still removed.
  EXPECT_FALSE(t.Has(Row("203.0.113.9/32", kLan, "192.168.1.1", kMarkerMetric, true)));
}

// a and b are removed (2). failing stays, with its error wrapped. held is skipped by the
// predicate. tunnelRoute keeps its metric, which differs from the marker metric, and
// sameMetricNotOurs is not Static; both stay.
TEST(Sweep, RemovesOnlyMarkerRowsNotHeld) {
  MemTable t;
  t.rows = BaseRows();
  const RouteRow a = Row("198.51.100.1/32", kLan, "192.168.1.1", kMarkerMetric, true);
  const RouteRow held = Row("198.51.100.2/32", kLan, "192.168.1.1", kMarkerMetric, true);
  const RouteRow failing = Row("198.51.100.3/32", kLan, "192.168.1.1", kMarkerMetric, true);
  const RouteRow b = Row("198.51.100.4/32", kLan, "192.168.1.1", kMarkerMetric, true);
  const RouteRow tunnelRoute = Row("0.0.0.0/1", kTun, "0.0.0.0", kTunnelRouteMetric, true);
  const RouteRow sameMetricNotOurs = Row("198.51.100.5/32", kLan, "192.168.1.1", kMarkerMetric, false);
  t.rows.insert(t.rows.end(), {a, held, failing, b, tunnelRoute, sameMetricNotOurs});
  t.failDelete.emplace("198.51.100.3/32", Error::New("refused"));

  SweepResult sw = sweepBypass(t, [&](const RouteRow& r) { return r == held; });
  EXPECT_EQ(sw.Removed, 2);
  ASSERT_TRUE(sw.Err);
  EXPECT_EQ(sw.Err->Message(), "снятие оставшегося маршрута 198.51.100.3/32: refused");
  EXPECT_FALSE(t.Has(a));
  EXPECT_FALSE(t.Has(b));
  for (const RouteRow& r : {held, failing, tunnelRoute, sameMetricNotOurs}) EXPECT_TRUE(t.Has(r)) << r.String();

  t.failRead = Error::New("no table");
  // With no predicate and an unreadable table, nothing is removed and Err is the read error,
  // unwrapped.
  SweepResult bad = sweepBypass(t);
  EXPECT_EQ(bad.Removed, 0);
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Err->Message(), "no table");
}

TEST(RouteRowText, Format) {
  EXPECT_EQ(Row("203.0.113.7/32", 3, "192.168.1.1", 4731).String(), "203.0.113.7/32 if=3 via=192.168.1.1 metric=4731");
}

}  // namespace
}  // namespace ruvo::tunnel::linuxdev
