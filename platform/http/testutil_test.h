#pragma once
#include <gtest/gtest.h>

#include <set>

#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"

namespace http_testutil {

// Sends raw bytes and reads until the server closes or `until` appears.
inline std::string Raw(const std::string& addr, const std::string& request, const std::string& until = "") {
  auto c = net::Dial(addr, core::Second);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  if (!c.ok()) return "";
  EXPECT_FALSE((*c)->SetReadTimeout(3 * core::Second));
  EXPECT_FALSE((*c)->Write(request));
  std::string out;
  char buf[4096];
  for (;;) {
    if (!until.empty() && out.find(until) != std::string::npos) break;
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

inline std::string Body(http::Response& r) {
  auto b = io::ReadAll(*r.body);
  EXPECT_TRUE(b.ok()) << b.error().Message();
  return b.ok() ? *b : "";
}

}  // namespace http_testutil
