// Records described once by a field table that serves both directions: writing to JSON
// in table order and lenient reading, so a key cannot drift between the two.
//
//   constexpr auto JsonFields(For<User>) {          // next to the record, found by ADL
//     return std::tuple{Key("id", &User::ID),
//                       Key("note", &User::Note, kOmitEmpty),
//                       Key<WireTime>("createdAt", &User::CreatedAt)};
//   }
//   Json j = WriteFields(user);       // {"id":"u1","createdAt":"…"}: "note" left out when empty
//   Status st = ReadFields(j, user);  // lenient; fails only where a codec says so
//
// Members by type, with the default codec:
//   std::string, bool, int, std::int64_t   as the JSON value; read with GetString/GetBool/
//                                          GetInt (wrong types and out-of-range numbers
//                                          leave the member as it is)
//   Time                                   PutTime / GetTime
//   std::vector<std::string>               an array; null reads as empty, non-strings skipped
//   a described record R                   its object, read in place
//   std::vector<R>                         an array of objects; null reads as empty,
//                                          elements that are not objects skipped
//   std::optional<X>                       X, or null when empty (left out with kOmitEmpty);
//                                          absent keeps the member, null empties it
// kOmitEmpty leaves a member out when it is empty: "" and empty lists, 0, false, no value.
// A codec (Key<Codec>) replaces the default for one member; the optional wrapping stays.
// It is a type with
//   static void Put(Json& j, const char* key, const M& v);
//   static bool Get(const Json& j, const char* key, M& out, Status& err);  // true when set
// and may fail a read by setting `err`. Reading stops at the first failure; a failure
// inside a nested record is prefixed with its key ("diagUpload: …").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.h"

namespace ruvo {

// The tag that finds a record's table: JsonFields(For<T>) in T's namespace.
template <class T>
struct For {};

struct DefaultCodec;

enum FieldFlags : unsigned { kPlainField = 0, kOmitEmpty = 1 };

template <class R, class M, class Codec>
struct Field {
  using CodecType = Codec;
  const char* key;
  M R::*member;
  FieldFlags flags;
};

template <class Codec = DefaultCodec, class R, class M>
constexpr Field<R, M, Codec> Key(const char* key, M R::*member, FieldFlags flags = kPlainField) {
  return {key, member, flags};
}

template <class T>
concept DescribedRecord = requires { JsonFields(For<T>{}); };

template <DescribedRecord T>
Json WriteFields(const T& v);
template <DescribedRecord T>
Status ReadFields(const Json& j, T& out);

namespace json_fields {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

inline const Json* Member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

template <class M>
bool IsEmpty(const M& v) {
  if constexpr (IsOptional<M>::value)
    return !v.has_value();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else if constexpr (std::is_arithmetic_v<M>)
    return v == M{};
  else
    return false;
}

// ---- writing by type ----

template <class M>
  requires(std::is_arithmetic_v<M> || std::is_same_v<M, std::string>)
void Put(Json& j, const char* key, const M& v) {
  j[key] = v;
}
inline void Put(Json& j, const char* key, Time t) { PutTime(j, key, t); }
inline void Put(Json& j, const char* key, const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const std::string& s : v) a.push_back(s);
  j[key] = std::move(a);
}
template <DescribedRecord R>
void Put(Json& j, const char* key, const R& v) {
  j[key] = WriteFields(v);
}
template <DescribedRecord R>
void Put(Json& j, const char* key, const std::vector<R>& v) {
  Json a = Json::array();
  for (const R& e : v) a.push_back(WriteFields(e));
  j[key] = std::move(a);
}

// ---- reading by type ----

inline bool Get(const Json& j, const char* key, std::string& out, Status&) { return GetString(j, key, out); }
inline bool Get(const Json& j, const char* key, bool& out, Status&) { return GetBool(j, key, out); }
inline bool Get(const Json& j, const char* key, int& out, Status&) { return GetInt(j, key, out); }
inline bool Get(const Json& j, const char* key, std::int64_t& out, Status&) { return GetInt(j, key, out); }
inline bool Get(const Json& j, const char* key, Time& out, Status&) { return GetTime(j, key, out); }
inline bool Get(const Json& j, const char* key, std::vector<std::string>& out, Status&) {
  const Json* v = Member(j, key);
  if (v && v->is_null()) {
    out.clear();
    return true;
  }
  return GetStrings(j, key, out);
}
template <DescribedRecord R>
bool Get(const Json& j, const char* key, R& out, Status& err) {
  const Json* v = Member(j, key);
  if (!v || !v->is_object()) return false;
  if (auto st = ReadFields(*v, out); !st) {
    err = Fail(Wrap(st.error(), key));
    return false;
  }
  return true;
}
template <DescribedRecord R>
bool Get(const Json& j, const char* key, std::vector<R>& out, Status& err) {
  const Json* v = Member(j, key);
  if (!v) return false;
  if (v->is_null()) {
    out.clear();
    return true;
  }
  if (!v->is_array()) return false;
  std::vector<R> list;
  for (const Json& e : *v) {
    if (!e.is_object()) continue;
    R r{};
    if (auto st = ReadFields(e, r); !st) {
      err = Fail(Wrap(st.error(), key));
      return false;
    }
    list.push_back(std::move(r));
  }
  out = std::move(list);
  return true;
}

}  // namespace json_fields

// The codec of members with no codec of their own: by type, as listed above.
struct DefaultCodec {
  template <class M>
  static void Put(Json& j, const char* key, const M& v) {
    json_fields::Put(j, key, v);
  }
  template <class M>
  static bool Get(const Json& j, const char* key, M& out, Status& err) {
    return json_fields::Get(j, key, out, err);
  }
};

namespace json_fields {

template <class Codec, class M>
void PutField(Json& j, const char* key, const M& v, FieldFlags flags) {
  if ((flags & kOmitEmpty) && IsEmpty(v)) return;
  if constexpr (IsOptional<M>::value) {
    if (v)
      Codec::Put(j, key, *v);
    else
      j[key] = nullptr;
  } else {
    Codec::Put(j, key, v);
  }
}

template <class Codec, class M>
void GetField(const Json& j, const char* key, M& out, Status& err) {
  if constexpr (IsOptional<M>::value) {
    const Json* v = Member(j, key);
    if (!v) return;
    if (v->is_null()) {
      out.reset();
      return;
    }
    typename M::value_type value{};
    if (Codec::Get(j, key, value, err)) out = std::move(value);
  } else {
    Codec::Get(j, key, out, err);
  }
}

}  // namespace json_fields

template <DescribedRecord T>
Json WriteFields(const T& v) {
  Json j = Json::object();
  std::apply(
      [&](const auto&... f) {
        (json_fields::PutField<typename std::remove_cvref_t<decltype(f)>::CodecType>(j, f.key, v.*f.member, f.flags),
         ...);
      },
      JsonFields(For<T>{}));
  return j;
}

template <DescribedRecord T>
Status ReadFields(const Json& j, T& out) {
  Status err = Ok();
  std::apply(
      [&](const auto&... f) {
        ((err.has_value() &&
          (json_fields::GetField<typename std::remove_cvref_t<decltype(f)>::CodecType>(j, f.key, out.*f.member, err),
           true)) &&
         ...);
      },
      JsonFields(For<T>{}));
  return err;
}

}  // namespace ruvo
