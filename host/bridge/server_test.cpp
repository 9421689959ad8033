#include "host/bridge/server.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/common/error.h"
#include "host/host.h"

namespace zezido::host {
namespace {

using Headers = httplib::Headers;

// A real host on a random loopback port, driven through httplib's client like the page would.
class BridgeTest : public ::testing::Test {
 protected:
  explicit BridgeTest(bool windowMode = false) : host_(HostOptions{.port = 0, .windowMode = windowMode}) {}

  httplib::Client client() {
    httplib::Client c("127.0.0.1", host_.port());
    c.set_read_timeout(60, 0);
    return c;
  }

  // Exchanges the one-time key and answers the session cookie ("zezido_session=<secret>").
  std::string session() {
    if (!cookie_.empty()) return cookie_;
    const std::string address = host_.pageAddress();
    auto res = client().Get(address.substr(host_.origin().size()));
    EXPECT_TRUE(res);
    const std::string setCookie = res->get_header_value("Set-Cookie");
    cookie_ = setCookie.substr(0, setCookie.find(';'));
    return cookie_;
  }

  Headers withSession(Headers headers = {}) {
    headers.emplace("Cookie", session());
    return headers;
  }

  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& type = "application/json") {
    return client().Post(path.c_str(), withSession({{"Origin", host_.origin()}}), body, type.c_str());
  }

  static nlohmann::json errorOf(const httplib::Result& res) {
    auto body = nlohmann::json::parse(res->body);
    EXPECT_TRUE(body.contains("error"));
    return body["error"];
  }

  Host host_;
  std::string cookie_;
};

TEST_F(BridgeTest, RequestsWithoutTheSessionCookieAreRefused) {
  auto c = client();
  const httplib::Result results[] = {
      c.Get("/"),
      c.Get("/index.html"),
      c.Get("/events"),
      c.Get("/media/0123abcd"),
      c.Get("/?key=not-the-key"),
      c.Get("/", {{"Cookie", "zezido_session=forged"}}),
      c.Post("/ipc/page_ready", {{"Origin", host_.origin()}}, "{}", "application/json"),
  };
  for (const auto& res : results) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(errorOf(res)["kind"], "Error");
  }
  EXPECT_FALSE(host_.pageReady());
}

TEST_F(BridgeTest, FirstNavigationExchangesTheKeyForAStrictHttpOnlyCookie) {
  auto c = client();
  const std::string firstPath = host_.pageAddress().substr(host_.origin().size());
  ASSERT_EQ(firstPath.rfind("/?key=", 0), 0u);

  auto res = c.Get(firstPath);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/");
  const std::string setCookie = res->get_header_value("Set-Cookie");
  EXPECT_EQ(setCookie.rfind("zezido_session=", 0), 0u);
  for (const char* attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/"}) {
    EXPECT_NE(setCookie.find(attribute), std::string::npos) << attribute;
  }
  EXPECT_EQ(setCookie.find(firstPath.substr(6)), std::string::npos);  // the key is not the secret
  cookie_ = setCookie.substr(0, setCookie.find(';'));

  // The key is spent: without the cookie it opens nothing any more.
  auto again = c.Get(firstPath);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);

  // With the cookie, a stale key only gets stripped from the address; other query words stay.
  auto lab = c.Get(firstPath + "&lab=1", withSession());
  ASSERT_TRUE(lab);
  EXPECT_EQ(lab->status, 303);
  EXPECT_EQ(lab->get_header_value("Location"), "/?lab=1");
  EXPECT_TRUE(lab->get_header_value("Set-Cookie").empty());

  auto page = c.Get("/", withSession());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(BridgeTest, EveryPageResponseCarriesTheSecurityPolicyWithOurOrigin) {
  auto c = client();
  for (const char* path : {"/", "/index.html", "/no/such/path"}) {
    auto res = c.Get(path, withSession());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << path;
    const std::string csp = res->get_header_value("Content-Security-Policy");
    EXPECT_EQ(csp, contentSecurityPolicy(host_.origin()));
    EXPECT_NE(csp.find("connect-src 'self' ipc: " + host_.origin() + ";"), std::string::npos);
    EXPECT_NE(csp.find("script-src 'self' 'wasm-unsafe-eval'"), std::string::npos);
  }
  auto unknown = c.Get("/api/zezido/image-edit", withSession());
  auto start = c.Get("/index.html", withSession());
  EXPECT_EQ(unknown->body, start->body);
}

TEST_F(BridgeTest, RequestsForAnotherHostAreRefusedEvenWithTheCookie) {
  const std::string port = std::to_string(host_.port());
  for (const std::string& hostHeader : std::vector<std::string>{"localhost:" + port, "evil.example:" + port, "evil.example", "127.0.0.1:1", "127.0.0.1"}) {
    auto c = client();
    auto res = c.Get("/index.html", withSession({{"Host", hostHeader}}));
    ASSERT_TRUE(res) << hostHeader;
    EXPECT_EQ(res->status, 403) << hostHeader;
    EXPECT_EQ(errorOf(res)["message"], "Request refused: unknown host");
  }
}

TEST_F(BridgeTest, PostsFromAnotherOriginOrWithoutOriginAreRefused) {
  std::atomic<int> runs{0};
  host_.commands().add({.name = "count", .resultShape = "null", .run = [&](const CommandCall&) {
                          ++runs;
                          return CommandResult{};
                        }});
  const std::string port = std::to_string(host_.port());
  for (const std::string& origin : std::vector<std::string>{"http://evil.example", "http://localhost:" + port, "null", "https://127.0.0.1:" + port}) {
    auto res = client().Post("/ipc/count", withSession({{"Origin", origin}}), "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << origin;
  }
  auto noOrigin = client().Post("/ipc/count", withSession(), "{}", "application/json");
  ASSERT_TRUE(noOrigin);
  EXPECT_EQ(noOrigin->status, 403);
  EXPECT_EQ(runs, 0);

  auto same = post("/ipc/count", "{}");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(runs, 1);
}

TEST_F(BridgeTest, CommandsOffTheTableAndBadArgumentsNeverRun) {
  std::atomic<int> runs{0};
  host_.commands().add({.name = "typed",
                        .args = {{"token", ArgType::kString}, {"count", ArgType::kInteger, true}},
                        .resultShape = "{ok}",
                        .run = [&](const CommandCall&) {
                          ++runs;
                          return CommandResult{{{"ok", true}}, nullptr};
                        }});

  auto unknown = post("/ipc/write_anything", "{}");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 403);
  EXPECT_EQ(errorOf(unknown)["message"], "Command `write_anything` is not allowed");
  // Serve mode only: a window-mode host does not offer uploads (see WindowModeBridgeTest).

  const std::pair<std::string, std::string> cases[] = {
      {"{}", "invalid args `token` for command `typed`: missing required key token"},
      {R"({"token": 1})", "invalid args `token` for command `typed`: expected a string, got a number"},
      {R"({"token": "t", "count": 1.5})",
       "invalid args `count` for command `typed`: expected an integer, got a number"},
      {"[1]", "invalid args for command `typed`: expected an object of named arguments, got a list"},
      {"{not json", "invalid args for command `typed`: the body is not JSON"},
  };
  for (const auto& [body, message] : cases) {
    auto res = post("/ipc/typed", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << body;
    EXPECT_EQ(errorOf(res)["kind"], "Error");
    EXPECT_EQ(errorOf(res)["message"], message);
  }
  EXPECT_EQ(runs, 0);

  auto ok = post("/ipc/typed", R"({"token": "t", "count": 2})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":true})");
  EXPECT_EQ(runs, 1);
}

TEST_F(BridgeTest, UploadedSourcesReadBackAsRawBytesAndFailuresCarryTheMessage) {
  const std::string content("\x00\x01zezido\xff", 9);
  auto uploaded = post("/ipc/upload_source_file?name=" + httplib::detail::encode_query_param("my clip.mp4"),
                       content, "application/octet-stream");
  ASSERT_TRUE(uploaded);
  ASSERT_EQ(uploaded->status, 200) << uploaded->body;
  EXPECT_EQ(uploaded->body.rfind(R"({"token":")", 0), 0u);  // token before name
  const auto source = nlohmann::json::parse(uploaded->body);
  EXPECT_EQ(source["name"], "my clip.mp4");

  const std::string tokenArgs = nlohmann::json{{"token", source["token"]}}.dump();
  auto read = post("/ipc/read_source_file", tokenArgs);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(read->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(read->body, content);

  ASSERT_EQ(post("/ipc/release_source_file", tokenArgs)->status, 200);
  auto released = post("/ipc/read_source_file", tokenArgs);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->status, 422);
  EXPECT_EQ(released->body, R"({"error":{"kind":"Error","message":"Original location is unavailable"}})");

  auto tooBig = post("/ipc/upload_source_file?name=big.bin", std::string(kSourceFileLimitBytes + 1, 'x'),
                     "application/octet-stream");
  ASSERT_TRUE(tooBig);
  EXPECT_EQ(tooBig->status, 422);
  EXPECT_EQ(errorOf(tooBig)["message"], "Source file exceeds 100 MB");
}

TEST_F(BridgeTest, PageReadyNotifiesTheHost) {
  std::atomic<int> calls{0};
  host_.onPageReady([&] { ++calls; });
  auto res = post("/ipc/page_ready", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "null");
  host_.waitForPageReady();
  EXPECT_EQ(calls, 1);
  host_.onPageReady([&] { ++calls; });  // already ready: called at once
  EXPECT_EQ(calls, 2);
}

// Reads one event-stream delivery per subscriber.
TEST_F(BridgeTest, EventStreamDeliversEmittedEventsToEverySubscriber) {
  const std::string cookie = session();
  constexpr int kSubscribers = 2;
  std::string received[kSubscribers];
  std::thread readers[kSubscribers];
  for (int i = 0; i < kSubscribers; ++i) {
    readers[i] = std::thread([&, i] {
      httplib::Client c("127.0.0.1", host_.port());
      c.set_read_timeout(60, 0);
      std::string buffer;
      c.Get("/events", {{"Cookie", cookie}}, [&](const char* data, std::size_t size) {
        buffer.append(data, size);
        const auto start = buffer.find("data: ");
        if (start == std::string::npos || buffer.find("\n\n", start) == std::string::npos) return true;
        received[i] = buffer.substr(start + 6, buffer.find("\n\n", start) - start - 6);
        return false;  // one delivery is enough
      });
    });
  }
  // Emit once both streams are subscribed.
  while (host_.events().subscriberCount() < kSubscribers) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<Source> dropped{{"11111111-2222-4333-8444-555555555555", "drop.mp4"}};
  host_.events().emitOrdered("zezido-source-drop", nlohmann::ordered_json(dropped));
  for (auto& reader : readers) reader.join();
  for (const std::string& data : received) {
    EXPECT_EQ(data,
              R"({"event":"zezido-source-drop","payload":[{"token":"11111111-2222-4333-8444-555555555555","name":"drop.mp4"}]})");
  }
}

TEST_F(BridgeTest, MediaAnswersRangeRequests) {
  Bytes bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  const std::string text(bytes.begin(), bytes.end());
  const std::string id = host_.media().add(shareBytes(Bytes(bytes)), "video/mp4", "out clip.mp4");
  const std::string address = MediaStore::address(id);

  struct Case {
    const char* range;  // nullptr: no Range header
    int status;
    std::string contentRange;
    std::string body;
  };
  const Case cases[] = {
      {nullptr, 200, "", text},
      {"bytes=10-19", 206, "bytes 10-19/1000", text.substr(10, 10)},
      {"bytes=990-", 206, "bytes 990-999/1000", text.substr(990)},
      {"bytes=-5", 206, "bytes 995-999/1000", text.substr(995)},
      {"bytes=900-5000", 206, "bytes 900-999/1000", text.substr(900)},
      {"bytes=1000-", 416, "bytes */1000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "(whole)");
    Headers headers = withSession();
    if (c.range) headers.emplace("Range", c.range);
    auto res = client().Get(address, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange);
    if (c.status != 416) {
      EXPECT_EQ(res->body, c.body);
      EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
      EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
      // Sent as "out%20clip.mp4"; httplib's client decodes percent-escapes in header values.
      EXPECT_EQ(res->get_header_value("Content-Disposition"), "inline; filename*=UTF-8''out clip.mp4");
    }
  }

  host_.media().release(id);
  auto gone = client().Get(address, withSession());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

TEST_F(BridgeTest, APortInUseIsNotShared) {
  try {
    Host second(HostOptions{.port = host_.port()});
    ADD_FAILURE() << "a second host listened on port " << host_.port();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.message(), "could not listen on 127.0.0.1:" + std::to_string(host_.port()));
  }
}

class WindowModeBridgeTest : public BridgeTest {
 protected:
  WindowModeBridgeTest() : BridgeTest(true) {}
};

TEST_F(WindowModeBridgeTest, UploadsAreNotOfferedInWindowMode) {
  auto res = post("/ipc/upload_source_file?name=a.txt", "abc", "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(errorOf(res)["message"], "Command `upload_source_file` is not allowed");
}

}  // namespace
}  // namespace zezido::host
