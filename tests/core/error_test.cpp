#include <gtest/gtest.h>

#include "core/error.h"

namespace ruvo {
namespace {

const Error ErrSentinel = Error::New("нет прав");

struct APIErrorRec {
  int status;
  std::string code;
};

TEST(Error, WrappingKeepsIdentityAndText) {
  Error e = Wrap(Wrap(ErrSentinel, "открытие"), "подключение");
  EXPECT_EQ(e.Message(), "подключение: открытие: нет прав");
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_FALSE(Is(e, Error::New("нет прав")));  // same text, other identity
  Error f = Wrapf(ErrSentinel, "снимок интерфейсов: {} ({})", ErrSentinel, 3);
  EXPECT_EQ(f.Message(), "снимок интерфейсов: нет прав (3)");
  EXPECT_TRUE(Is(f, ErrSentinel));
  EXPECT_FALSE(Is(std::optional<Error>{}, ErrSentinel));
}

TEST(Error, WrapAsKeepsTheKindAndTheCause) {
  const Error kind = Error::New("настройка адаптера");
  const Error cause = Wrap(ErrSentinel, "CreateAdapter");
  Error e = WrapAs(kind, cause);
  EXPECT_EQ(e.Message(), "настройка адаптера: CreateAdapter: нет прав");
  EXPECT_TRUE(Is(e, kind));
  EXPECT_TRUE(Is(e, cause));
  EXPECT_TRUE(Is(e, ErrSentinel));  // inside the cause
  EXPECT_TRUE(Is(Wrap(e, "цикл"), ErrSentinel));
  Error typed = WrapAs(kind, Error::WithValue("сервер: 503", APIErrorRec{503, "UNAVAILABLE"}));
  ASSERT_NE(As<APIErrorRec>(typed), nullptr);
  EXPECT_EQ(As<APIErrorRec>(typed)->status, 503);
}

TEST(Error, JoinMatchesEveryMember) {
  Error other = Error::New("b");
  Error j = Join({ErrSentinel, other});
  EXPECT_EQ(j.Message(), "нет прав\nb");
  EXPECT_TRUE(Is(j, ErrSentinel));
  EXPECT_TRUE(Is(j, other));
  EXPECT_FALSE(JoinOptional({std::nullopt, std::nullopt}).has_value());
  auto one = JoinOptional({std::nullopt, other});
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->SameAs(other));
}

TEST(Error, TypedPayloadFoundThroughWrapping) {
  Error api = Error::WithValue("сервер: 503", APIErrorRec{503, "UNAVAILABLE"});
  Error wrapped = Wrap(Join({Error::New("x"), Wrap(api, "маршрут")}), "цикл");
  const APIErrorRec* rec = As<APIErrorRec>(wrapped);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->status, 503);
  EXPECT_EQ(As<int>(wrapped), nullptr);
  Error withCause = WrapValue(ErrSentinel, "обёртка", APIErrorRec{401, "AUTH"});
  EXPECT_TRUE(Is(withCause, ErrSentinel));
  EXPECT_EQ(As<APIErrorRec>(withCause)->code, "AUTH");
}

TEST(Error, ResultCarriesErrorOrValue) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(ErrSentinel);
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_TRUE(Is(f(false).error(), ErrSentinel));
  EXPECT_EQ(fmt::format("{}", ErrSentinel), "нет прав");
}

}  // namespace
}  // namespace ruvo
