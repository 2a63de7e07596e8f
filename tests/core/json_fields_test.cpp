// Field tables: one description read and written, with the rules the records rely on
// (omission, null for an empty optional, absent versus null, lists read as empty from
// null, nested failures named by their key).
#include <gtest/gtest.h>

#include "core/json_fields.h"

namespace ruvo {
namespace {

struct Inner {
  std::string name;
  bool operator==(const Inner&) const = default;
};

struct Outer {
  std::string id;
  std::string note;                  // omitted when empty
  std::int64_t size = 0;
  std::optional<int> limit;          // null when empty
  std::optional<bool> flag;          // omitted when empty
  std::vector<std::string> tags;
  std::vector<Inner> items;
  std::optional<Inner> extra;
  bool operator==(const Outer&) const = default;
};

// Refuses the name "bad", to show how a failure travels.
struct Picky {
  static void Put(Json& j, const char* key, const std::string& v) { j[key] = v; }
  static bool Get(const Json& j, const char* key, std::string& out, Status& err) {
    if (!GetString(j, key, out)) return false;
    if (out == "bad") err = Fail(Error::New("неподходящее имя"));
    return err.has_value();
  }
};

constexpr auto JsonFields(For<Inner>) { return std::tuple{Key<Picky>("name", &Inner::name)}; }

constexpr auto JsonFields(For<Outer>) {
  return std::tuple{Key("id", &Outer::id),       Key("note", &Outer::note, kOmitEmpty), Key("size", &Outer::size),
                    Key("limit", &Outer::limit), Key("flag", &Outer::flag, kOmitEmpty), Key("tags", &Outer::tags),
                    Key("items", &Outer::items), Key("extra", &Outer::extra)};
}

Json parse(std::string_view text) { return *ParseJson(text); }

TEST(JsonFields, WritesInTableOrderWithOmissionsAndNulls) {
  EXPECT_EQ(DumpJson(WriteFields(Outer{})), R"({"id":"","size":0,"limit":null,"tags":[],"items":[],"extra":null})");
  Outer full{.id = "a", .note = "n", .size = 5, .limit = 0, .flag = false, .tags = {"t"}, .items = {{"x"}},
             .extra = Inner{"y"}};
  const Json j = WriteFields(full);
  EXPECT_EQ(DumpJson(j),
            R"({"id":"a","note":"n","size":5,"limit":0,"flag":false,"tags":["t"],"items":[{"name":"x"}],)"
            R"("extra":{"name":"y"}})");
  Outer back;
  ASSERT_TRUE(ReadFields(j, back));
  EXPECT_EQ(back, full);
}

TEST(JsonFields, ReadsLeniently) {
  const Outer start{.id = "keep", .size = 7, .limit = 3, .flag = true, .tags = {"t"}, .items = {{"x"}},
                    .extra = Inner{"y"}};
  struct Case {
    const char* body;
    Outer want;
  };
  Outer cleared = start;
  cleared.limit.reset();
  cleared.flag.reset();
  cleared.tags.clear();
  cleared.items.clear();
  cleared.extra.reset();
  for (const Case& c : std::vector<Case>{
           {"{}", start},                                          // absent: left as they are
           {R"({"id":5,"size":"x","limit":"1","tags":{}})", start},  // wrong types: left alone
           {R"({"size":1e20})", start},                            // out of range: left alone
           {R"({"limit":null,"flag":null,"tags":null,"items":null,"extra":null})", cleared},
           {R"({"items":[7,{"name":"z"}],"tags":["a",1,"b"]})",
            [&] {
              Outer o = start;
              o.items = {{"z"}};
              o.tags = {"a", "b"};
              return o;
            }()},
       }) {
    Outer o = start;
    ASSERT_TRUE(ReadFields(parse(c.body), o)) << c.body;
    EXPECT_EQ(o, c.want) << c.body;
  }
  Outer o = start;
  EXPECT_TRUE(ReadFields(parse("[1]"), o));  // not an object: nothing read
  EXPECT_EQ(o, start);
}

TEST(JsonFields, FailureStopsTheReadAndNamesTheMember) {
  Outer o;
  auto st = ReadFields(parse(R"({"id":"a","extra":{"name":"bad"},"size":3})"), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "extra: неподходящее имя");
  EXPECT_EQ(o.id, "a");
  EXPECT_FALSE(o.extra.has_value());  // the failed record is not kept
  st = ReadFields(parse(R"({"items":[{"name":"ok"},{"name":"bad"}]})"), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "items: неподходящее имя");
  EXPECT_TRUE(o.items.empty());  // nor the list it was in
}

}  // namespace
}  // namespace ruvo
