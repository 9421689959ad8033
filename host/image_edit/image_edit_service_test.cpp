#include "host/image_edit/image_edit_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host.h"
#include "host/host_test_support.h"

namespace zezido::host {
namespace {

TEST(ImageEditAddress, AcceptsOnlyPlainHttpAddresses) {
  const struct {
    std::string address;
    std::optional<ImageEditService> service;
  } cases[] = {
      {"http://127.0.0.1:8787/edit", ImageEditService{"http", "127.0.0.1", 8787, "/edit", ""}},
      {"http://edit.local", ImageEditService{"http", "edit.local", 80, "/", ""}},
      {"http://localhost:9000/api/v1/edit?x=1",
       ImageEditService{"http", "localhost", 9000, "/api/v1/edit?x=1", ""}},
      {"https://example.com/edit", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"http://", std::nullopt},
      {"http://:80/edit", std::nullopt},
      {"http://host:0/", std::nullopt},
      {"http://host:70000/", std::nullopt},
      {"http://host:80x/", std::nullopt},
      {"http://user:secret@host/", std::nullopt},
      {"http://host/a b", std::nullopt},
      {"127.0.0.1:8787", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseImageEditAddress(c.address), c.service) << c.address;
  }
}

TEST(ImageEditAddress, ComesFromTheEnvironmentThenTheSettingsFile) {
  const TempFolder temp("zezido-image-edit-");
  std::filesystem::create_directories(temp.path() / "config" / "zezido");
  temp.file("config/zezido/image-edit.json",
            R"({"url": "http://127.0.0.1:7000/edit", "operator": "Studio Nine"})");
  std::filesystem::create_directories(temp.path() / "home" / ".config" / "zezido");
  temp.file("home/.config/zezido/image-edit.json", R"({"url": "http://10.0.0.2/e"})");
  std::filesystem::create_directories(temp.path() / "bad" / "zezido");
  temp.file("bad/zezido/image-edit.json", R"({"url": 42)");

  using Env = std::map<std::string, std::string, std::less<>>;
  const auto lookup = [](Env env) {
    return [env](std::string_view name) -> std::optional<std::string> {
      const auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
  };
  const std::string config = (temp.path() / "config").string();
  const struct {
    std::string name;
    Env env;
    std::optional<ImageEditService> service;
  } cases[] = {
      {"variable first",
       {{"ZEZIDO_IMAGE_EDIT_URL", "http://127.0.0.1:9999/x"},
        {"ZEZIDO_IMAGE_EDIT_OPERATOR", "Op"},
        {"XDG_CONFIG_HOME", config}},
       ImageEditService{"http", "127.0.0.1", 9999, "/x", "Op"}},
      {"settings file", {{"XDG_CONFIG_HOME", config}},
       ImageEditService{"http", "127.0.0.1", 7000, "/edit", "Studio Nine"}},
      {"home", {{"HOME", (temp.path() / "home").string()}},
       ImageEditService{"http", "10.0.0.2", 80, "/e", ""}},
      {"malformed file", {{"XDG_CONFIG_HOME", (temp.path() / "bad").string()}}, std::nullopt},
      {"no file", {{"XDG_CONFIG_HOME", (temp.path() / "none").string()}}, std::nullopt},
      {"bad variable", {{"ZEZIDO_IMAGE_EDIT_URL", "https://x"}, {"XDG_CONFIG_HOME", config}},
       std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configuredImageEditService(lookup(c.env)), c.service) << c.name;
  }
}

// A stand-in editing service on loopback: it answers the status check with its mode and an
// edit with a PNG and usage headers, or with the status its test asks for, and records every
// request it gets.
class FakeEditingService {
 public:
  struct Seen {
    std::string method;
    std::string path;
    std::size_t bodyBytes = 0;
    std::map<std::string, std::string> fields;  // multipart fields (file: its file name too)
  };

  FakeEditingService() {
    server_.Get("/edit", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(nlohmann::json{{"mode", "demo"}}.dump(), "application/json");
    });
    server_.Post("/edit", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const std::string prompt = req.has_file("prompt") ? req.get_file_value("prompt").content : "";
      if (prompt == "too many") {
        res.status = 429;
        return;
      }
      if (prompt == "refuse") {
        res.status = 400;
        res.set_content(nlohmann::json{{"error", "Prompt refused by the provider."}}.dump(),
                        "application/json");
        return;
      }
      res.set_header("X-Zezido-Provider", "images.edit");
      res.set_header("X-Zezido-total-tokens", "1200");
      res.set_header("X-Zezido-Credits", "3");
      res.set_header("X-Other", "not forwarded");
      res.set_content(std::string(kPng), "image/png");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeEditingService() {
    server_.stop();
    thread_.join();
  }

  ImageEditService service() const {
    return ImageEditService{"http", "127.0.0.1", port_, "/edit", "Test operator"};
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  static constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n-an-edited-picture";

 private:
  void record(const httplib::Request& req) {
    Seen seen{req.method, req.path, req.body.size(), {}};
    for (const auto& [name, file] : req.files) {
      seen.fields[name] = file.filename.empty() ? file.content : file.filename + ":" + file.content;
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// The page's side: a client of the host's origin with the session cookie.
class PageClient {
 public:
  explicit PageClient(Host& host) : host_(host) {
    const std::string address = host_.pageAddress();
    auto res = client().Get(address.substr(host_.origin().size()));
    const std::string setCookie = res ? res->get_header_value("Set-Cookie") : "";
    cookie_ = setCookie.substr(0, setCookie.find(';'));
  }
  httplib::Client client() const {
    httplib::Client c(host_.hostName(), host_.port());
    c.set_hostname_addr_map({{host_.hostName(), "127.0.0.1"}});
    c.set_read_timeout(60, 0);
    return c;
  }
  httplib::Result status() { return client().Get(std::string(kImageEditPath), session()); }
  httplib::Result edit(const std::string& prompt, httplib::Headers headers = {}) {
    const httplib::MultipartFormDataItems form = {
        {"image", "\x89PNG\r\n\x1a\n-source", "source.png", "image/png"},
        {"prompt", prompt, "", ""},
        {"confirmed", "true", "", ""},
        {"mode", "demo", "", ""},
    };
    if (headers.empty()) headers = session({{"Origin", host_.origin()}});
    return client().Post(std::string(kImageEditPath), headers, form);
  }
  httplib::Headers session(httplib::Headers headers = {}) const {
    headers.emplace("Cookie", cookie_);
    return headers;
  }

 private:
  Host& host_;
  std::string cookie_;
};

TEST(ImageEditForwarding, HandsThePagesRequestsToTheConfiguredService) {
  FakeEditingService fake;
  Host host(HostOptions{.port = 0, .windowMode = false, .imageEditService = fake.service()});
  PageClient page(host);
  EXPECT_TRUE(fake.seen().empty());  // starting up sends nothing

  // The status check: a GET without a body, answered with the service's JSON.
  auto status = page.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(status->body)["mode"], "demo");
  EXPECT_EQ(status->get_header_value("Cache-Control"), "no-store");
  ASSERT_EQ(fake.seen().size(), 1u);
  EXPECT_EQ(fake.seen()[0].method, "GET");
  EXPECT_EQ(fake.seen()[0].path, "/edit");
  EXPECT_EQ(fake.seen()[0].bodyBytes, 0u);

  // Requests without the session or from another origin never reach the service.
  auto c = page.client();
  EXPECT_EQ(c.Get(std::string(kImageEditPath))->status, 403);
  EXPECT_EQ(page.edit("sky", page.session({{"Origin", "http://evil.example"}}))->status, 403);
  EXPECT_EQ(page.edit("sky", page.session())->status, 403);  // a POST without Origin
  EXPECT_EQ(fake.seen().size(), 1u);

  // The upload: the multipart form as the page sent it; the PNG and usage headers come back.
  auto edited = page.edit("Replace the sky with a sunset.");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->status, 200);
  EXPECT_EQ(edited->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(edited->body, FakeEditingService::kPng);
  EXPECT_EQ(edited->get_header_value("X-Zezido-Provider"), "images.edit");
  EXPECT_EQ(edited->get_header_value("X-Zezido-total-tokens"), "1200");
  EXPECT_EQ(edited->get_header_value("X-Zezido-Credits"), "3");
  EXPECT_FALSE(edited->has_header("X-Other"));
  ASSERT_EQ(fake.seen().size(), 2u);
  const std::vector<FakeEditingService::Seen> seen = fake.seen();
  const auto& upload = seen[1];
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.fields.at("image"), "source.png:\x89PNG\r\n\x1a\n-source");
  EXPECT_EQ(upload.fields.at("prompt"), "Replace the sky with a sunset.");
  EXPECT_EQ(upload.fields.at("confirmed"), "true");
  EXPECT_EQ(upload.fields.at("mode"), "demo");

  // Failures come back as the service gave them: the page reads the status and `error`.
  const struct {
    std::string prompt;
    int status;
    std::string error;
  } failures[] = {{"too many", 429, ""}, {"refuse", 400, "Prompt refused by the provider."}};
  for (const auto& f : failures) {
    auto res = page.edit(f.prompt);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, f.status) << f.prompt;
    if (!f.error.empty()) {
      EXPECT_EQ(nlohmann::json::parse(res->body)["error"], f.error);
    }
  }
}

TEST(ImageEditForwarding, AnUnreachableServiceAnswersItsFailureText) {
  // A port that was free a moment ago, closed again: nothing listens there.
  int closedPort = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    closedPort = ntohs(address.sin_port);
    ::close(fd);
  }
  Host host(HostOptions{.port = 0,
                        .windowMode = false,
                        .imageEditService = ImageEditService{"http", "127.0.0.1", closedPort,
                                                             "/edit", ""}});
  PageClient page(host);
  for (const bool upload : {false, true}) {
    auto res = upload ? page.edit("sky") : page.status();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    EXPECT_EQ(nlohmann::json::parse(res->body)["error"], kUnreachableServiceMessage);
  }
}

TEST(ImageEditForwarding, WithoutAServiceThePathIsAnOrdinaryPage) {
  Host host(HostOptions{.port = 0, .windowMode = false});
  PageClient page(host);
  auto res = page.status();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
}

}  // namespace
}  // namespace zezido::host
