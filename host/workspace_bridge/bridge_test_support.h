// GoogleTest helpers over PageSession for the bridge's tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "host/workspace_bridge/page_session.h"

namespace zezido::host {

// The session cookie, expecting the host to have handed one out.
inline std::string expectSession(PageSession& page) {
  const std::string& cookie = page.cookie();
  EXPECT_FALSE(cookie.empty());
  return cookie;
}

// Sends one command and expects it to succeed; its parsed answer (null when there was none).
inline nlohmann::json expectCall(PageSession& page, const std::string& command,
                                 const nlohmann::json& args = nlohmann::json::object()) {
  auto res = page.post(command, args);
  EXPECT_TRUE(res);
  if (!res) return nullptr;
  EXPECT_EQ(res->status, 200) << command << ": " << res->body;
  return nlohmann::json::parse(res->body);
}

}  // namespace zezido::host
