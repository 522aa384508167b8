/*
 * Checks the helpers for random text, text clean-up, e-mail and plate validation, client
 * addresses, links and the API document check. Most cases call a helper and compare its exact
 * result. The address cases instead send requests through an HTTP engine, because that helper
 * works on a handler's context. They also replace the process-wide list of trusted proxies and
 * must put it back before they end. The last test expects the process itself to stop, so those
 * calls run as death tests.
 */
#include "local-tarvocloud/util/general.h"

#include <gtest/gtest.h>

#include <set>

#include "local-tarvocloud/util/reader_error.h"
#include "local-tarvocloud/util/url_map.h"
#include "platform/http/clientaddr.h"
#include "platform/http/httptest/httptest.h"

namespace u = local_tarvocloud::util;

TEST(General, RandomTexts) {
  EXPECT_EQ(u::RandString(0), "");
  auto s = u::RandString(10);
  EXPECT_EQ(s.size(), 10u);
  // The cast matters because isalpha is undefined for a negative char other than EOF.
  EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }));
  auto t = u::randString(32);
  EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
  auto rd = u::RandomNumbers(6);
  ASSERT_TRUE(rd.ok());
  std::string d = *rd;
  EXPECT_EQ(d.size(), 6u);
  EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }));
  std::set<char> seen;
  // 200 draws of 6 give 1200 digits. With evenly spread digits the chance that one of the ten
  // never shows up is about 10^-54, so a miss means a biased generator.
  for (int i = 0; i < 200; i++) {
    auto r = u::RandomNumbers(6);
    ASSERT_TRUE(r.ok());
    std::string digits = *r;
    for (char c : digits) seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 10u);
}

TEST(General, RandomIDs) {
  auto a = u::RandomID(), b = u::RandomID();
  // 20 characters from a 32-letter alphabet carry 5 bits each, 100 bits in all.
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
  // Same second, machine and process: only the counter part differs, and it grows.
  EXPECT_EQ(a.substr(0, 14), b.substr(0, 14));
  // Plain string comparison follows the counter because the alphabet is in ascending ASCII order,
  // digits before letters.
  EXPECT_LT(a, b);
}

TEST(General, Texts) {
  std::string spaces = "   ", padded = " a ";
  // Text of blanks alone counts as null, but other text keeps its outer blanks: " a " is not
  // trimmed.
  EXPECT_FALSE(u::NullStringPtr(&spaces).Valid);
  EXPECT_EQ(u::NullStringPtr(&padded).String, " a ");
  EXPECT_TRUE(u::NullStringPtr(&padded).Valid);
  EXPECT_FALSE(u::NullStringPtr(nullptr).Valid);
  // The literal is split because a hex escape takes every hex digit after it, and "b" is one.
  EXPECT_EQ(u::CleanUTF8("a\xFF"
                         "b"),
            "ab");
  // A replacement character really present in the input is valid UTF-8 and must stay, unlike the
  // stray byte dropped above.
  EXPECT_EQ(u::CleanUTF8("\xEF\xBF\xBD ok \xC3\xA9"), "\xEF\xBF\xBD ok \xC3\xA9");
  EXPECT_EQ(u::CleanUTF8("\xC0\xAF x"), " x");  // an overlong form is no character
  // A run of capitals is one word whose last capital starts the next word if a small letter
  // follows: HTTPServer splits before "Server". A digit stays with the word before it.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{{"UserID", "user_id"},
                                                                          {"HTTPServer", "http_server"},
                                                                          {"fooBar", "foo_bar"},
                                                                          {"ID", "id"},
                                                                          {"Field2Name", "field2_name"},
                                                                          {"already_snake", "already_snake"}})
    EXPECT_EQ(u::Underscore(in), want) << in;
  EXPECT_EQ(*u::ExecuteTemplate("Hello {{.name}}", {{"name", "Ann"}}), "Hello Ann");
  // A name without a value is no error; the placeholder text goes into the result.
  EXPECT_EQ(*u::ExecuteTemplate("Hello {{.name}}", {}), "Hello <no value>");
  EXPECT_EQ(u::SortAndDelDuplicateInt64({3, 1, 3, 2, 1}), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(u::SortAndDelDuplicateInt64({}).empty());
  EXPECT_EQ(u::SortAndDelDuplicateString({"b", "a", "b"}), (std::vector<std::string>{"a", "b"}));
}

TEST(General, EmailAndPlates) {
  EXPECT_FALSE(u::ValidateEmail("first.last+tag@my-host.example"));
  // In turn: no dot in the domain, an underscore in it, an empty first label, an empty local part,
  // an empty last label, a letter outside ASCII.
  for (std::string bad : {"a@nodot", "a@under_score.com", "a@.com", "@x.com", "a@b.", "ä@x.com"}) {
    auto e = u::ValidateEmail(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(core::errors::As<u::Error>(e)->ErrorStr, "email.invalid.email");
  }
  core::Error empty_err = u::ValidateEmail("");
  auto empty = core::errors::As<u::Error>(empty_err);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->ErrorStr, "email.must.not.be.empty");
  EXPECT_EQ(empty->Description, "email can not not be empty");
  EXPECT_EQ(empty->HTTPStatus, 400);

  // Cyrillic letters with a Latin look-alike become that Latin capital, whatever their case. The
  // literal is split so that the digits don't join the hex escapes.
  EXPECT_EQ(*u::ReplaceCyrillicLetters("\xD0\xB0"
                                       "123\xD0\xB2\xD1\x81"
                                       "77"),
            "A123BC77");  // а123вс77
  // This Cyrillic letter has no Latin twin, so the whole plate is refused.
  EXPECT_EQ(u::ReplaceCyrillicLetters("\xD0\xB1"
                                      "123")
                .error()
                .Message(),
            "incorrect.symbol.in.plate.number");
  // Not every letter without a twin is refused: this one stays Cyrillic and is only raised to its
  // capital.
  EXPECT_EQ(*u::ReplaceCyrillicLetters("\xD1\x8F"
                                       "123"),
            "\xD0\xAF"
            "123");  // я -> Я
  EXPECT_EQ(*u::ReplaceCyrillicLetters("ab1"), "AB1");
}

TEST(General, ClientIP) {
  http::Engine e;
  std::string got;
  e.GET("/", {[&](http::Context& c) { got = u::GetClientIP(c); }});
  // Sends one request with the given headers and peer address, and returns what the handler stored
  // in got.
  auto call = [&](http::Header h, std::string remote) {
    http::Request r;
    r.url = *url::ParseRequestURI("/");
    r.header = std::move(h);
    r.remote_addr = std::move(remote);
    httptest::Recorder w;
    e.ServeHTTP(w, r);
    return got;
  };
  http::Header fwd;
  fwd.Set("X-Forwarded-For", "1.1.1.1, 2.2.2.2");
  // Believed only from the front proxy on this machine; anyone else is the client itself.
  EXPECT_EQ(call(fwd, "127.0.0.1:1"), "1.1.1.1");
  EXPECT_EQ(call(fwd, "9.9.9.9:1"), "9.9.9.9");
  EXPECT_EQ(call({}, "9.9.9.9:1"), "9.9.9.9");
  // The new list replaces the old one, so loopback is no longer believed two lines further down.
  u::SetTrustedProxies(*net::ParseCIDRList("9.9.9.0/24"));
  EXPECT_EQ(call(fwd, "9.9.9.9:1"), "1.1.1.1");
  EXPECT_EQ(call(fwd, "127.0.0.1:1"), "127.0.0.1");
  // Puts loopback back, since the list outlives this test and others rely on it.
  u::SetTrustedProxies(http::LoopbackNetworks());
  EXPECT_EQ(call({}, "garbage"), "");
}

TEST(URLMap, Links) {
  u::URLMap m{"https://web.example"};
  auto req = *url::ParseRequestURI("/api/v1/x?a=1&b=2");
  auto a = m.URLOldDomainAdd(req), b = m.URLOldDomainAdd(req);
  // The path and query are escaped as one value; otherwise "&b=2" would become a parameter of the
  // outer link.
  std::string prefix = "https://web.example/addDomainOld?redirectUrl=%2Fapi%2Fv1%2Fx%3Fa%3D1%26b%3D2&_=";
  ASSERT_EQ(a.substr(0, prefix.size()), prefix);
  // The "_" value is 10 characters long and differs between two calls for the same request.
  EXPECT_EQ(a.size(), prefix.size() + 10);
  EXPECT_NE(a, b);
  EXPECT_EQ(m.URLExportDownload(12, 345), "https://web.example/dashboard/12/exports?file=345");
  EXPECT_EQ(m.URLAuthHomePage(), "https://web.example/");
  EXPECT_EQ(m.URLConfirmRegistration("tok"), "https://web.example/emailConfirmation?token=tok");
  EXPECT_EQ(m.URLDashboard(), "https://web.example/dashboard");
}

TEST(ValidateSpec, LoadsOrEndsTheProcess) {
  const char* doc = R"({"swagger":"2.0","info":{"title":"t","version":"1"},"basePath":"/x","paths":{}})";
  u::ValidateSpec(doc, doc);  // returns
  // The exit happens in a child process, so the test goes on. A bad document in either position
  // must end it with code 1; the empty pattern accepts any output.
  EXPECT_EXIT(u::ValidateSpec(R"({"swagger":"1.2"})", doc), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(u::ValidateSpec(doc, R"({"swagger":"1.2"})"), ::testing::ExitedWithCode(1), "");
}
