// Go's %v and %+v texts of the backend records, which logs and client error texts use.
#include <gtest/gtest.h>

#include "local-tarvocloud/handler/backend/models/models.h"

namespace local_tarvocloud::handler::backend::models {
namespace {

// BundleID is left unset, so it prints as nothing after its colon. %v drops the names but keeps
// each value's place, which is why its text opens with a brace and a space before c1.
TEST(GoFormat, FieldNamesWithPlus) {
  AppleMobileLoginParams p{.ClientID = "c1", .Code = "abc", .Locale = "en"};
  EXPECT_EQ(core::Sprintf("%+v", p), "{BundleID: ClientID:c1 Code:abc Locale:en}");
  EXPECT_EQ(core::Sprintf("%v", p), "{ c1 abc en}");
}

TEST(GoFormat, AbsentValuesListsAndNested) {
  CreateUserParams c{.IsAdmin = true, .Login = "a@b"};
  // Absent optionals print as <nil>, which keeps them apart from an empty text, printed as
  // nothing.
  EXPECT_EQ(core::Sprintf("%+v", c), "{IndicesLimit:<nil> IsAdmin:true Login:a@b Password:<nil> PhoneNumber:<nil>}");
  DomainSubscription s{.Actual = "email", .Can = std::vector<std::string>{"email", "sms"}};
  EXPECT_EQ(core::Sprintf("%+v", s), "{Actual:email Can:[email sms]}");
  PresentedUser u{.Role = PresentedRole{.Name = "admin", .RoleID = 3}, .UserID = 7};
  EXPECT_EQ(core::Sprintf("%+v", u), "{Email: Name: Role:{Name:admin RoleID:3} Subscription:<nil> UserID:7}");
  // The values go in as b then a, yet print as a then b: map entries come out in key order, so the
  // text does not depend on insertion order.
  Error e{.Code = 5, .Values = {{"b", "2"}, {"a", "1"}}};
  EXPECT_EQ(core::Sprintf("%+v", e), "{Code:5 Description: Key: Message: Values:map[a:1 b:2]}");
}

TEST(GoFormat, DateTimesAndListRecords) {
  // The last argument is nanoseconds, so 89000000 prints as the milliseconds .089.
  Role r{.Created = openapi::DateTime(core::Time::Date(2021, 3, 4, 5, 6, 7, 89000000)), .ID = 2};
  EXPECT_EQ(core::Sprintf("%+v", r), "{Created:2021-03-04T05:06:07.089Z DomainID:0 ID:2 Name: UserID:<nil>}");
  RoleNames n{"a", "b"};
  EXPECT_EQ(core::Sprintf("%v", n), "[a b]");
  DomainManagedUpdateFields f{std::nullopt, DomainManagedUpdateFieldsItems0{.ID = 1, .Value = "v"}};
  EXPECT_EQ(core::Sprintf("%+v", f), "[<nil> {ID:1 Value:v}]");
}

}  // namespace
}  // namespace local_tarvocloud::handler::backend::models

namespace local_tarvocloud::handler::backend::models {
namespace {

TEST(GoFormat, SecretsAreMasked) {
  // Masking depends on the value: a non-empty secret prints as ***, while an empty one stays
  // empty, so a log still shows whether a token was set.
  AuthTokensResponse t{.AccessToken = "eyJ.secret", .NeedOTPCheck = false, .RefreshToken = ""};
  EXPECT_EQ(core::Sprintf("%+v", t), "{AccessToken:*** NeedOTPCheck:false RefreshToken:}");
  CreateUserParams c{.Login = "a@b", .Password = "hunter2"};
  EXPECT_EQ(core::Sprintf("%+v", c), "{IndicesLimit:<nil> IsAdmin:false Login:a@b Password:*** PhoneNumber:<nil>}");
  // An absent password prints as <nil> and not as ***, so masking does not hide that the field is
  // missing.
  c.Password.reset();
  EXPECT_EQ(core::Sprintf("%v", c), "{<nil> false a@b <nil> <nil>}");
  EXPECT_EQ(core::Sprintf("%+v", DomainAddToken{.Token = "t"}), "{Token:***}");
  // The JSON form is untouched.
  EXPECT_EQ(*t.MarshalBinary(), R"({"accessToken":"eyJ.secret"})");
}

}  // namespace
}  // namespace local_tarvocloud::handler::backend::models
