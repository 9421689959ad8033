// The assistant's generative edits through the whole program: the page's commands, the workspace's
// editing client and the host's forwarding, against a stand-in editing service that the test runs
// on loopback. Nothing reaches the service but a status request until the user confirms; each
// image is then one upload, and the returned PNGs come back as previews that can be kept.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/image/still_codecs.h"
#include "host/host.h"
#include "host/workspace_bridge/bridge_test_support.h"
#include "host/workspace_bridge/page_session.h"
#include "host/workspace_bridge/workspace_bridge.h"

namespace zezido::host {
namespace {

using nlohmann::json;

// The stand-in service: a status answer and PNG edits (a 24 × 16 grey picture) with usage
// headers; records what it is sent.
class StandInService {
 public:
  // One request as the service received it. For a GET the fields stay empty, which the tests use
  // to show that no prompt or picture was sent.
  struct Seen {
    std::string method;
    std::map<std::string, std::string> fields;  // multipart fields; the image as "file:<name>"
  };

  StandInService() {
    // The GET answer can be changed through answerStatus. The lock guards statusCode_ and
    // statusBody_, because the test thread sets them while the server thread reads them.
    server_.Get("/edit", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lock(mutex_);
      res.status = statusCode_;
      res.set_content(statusBody_, "application/json");
    });
    // Every POST gets the same 24 × 16 PNG of value 120 and fixed usage headers, whatever it was
    // sent. The tokens 1200 and 1000 and the 3 credits are later looked for in the processing log.
    server_.Post("/edit", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      RgbaImage gray(24, 16);
      std::fill(gray.pixels.begin(), gray.pixels.end(), std::uint8_t{120});
      const Bytes png = image::encodePng(gray);
      res.set_header("X-Zezido-Provider", "images.edit");
      res.set_header("X-Zezido-total-tokens", "1200");
      res.set_header("X-Zezido-input-tokens", "1000");
      res.set_header("X-Zezido-Credits", "3");
      res.set_content(std::string(png.begin(), png.end()), "image/png");
    });
    // Binding to a free loopback port before listening lets address() report the port before any
    // request can arrive.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The server runs on its own thread. The wait below returns only once it is running, so the
    // host's first status request cannot race the startup.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop ends listen_after_bind so the join can return. service_ is declared first and so is
  // destroyed last, after the host has stopped.
  ~StandInService() {
    server_.stop();
    thread_.join();
  }
  ImageEditService address() const {
    return ImageEditService{"http", "127.0.0.1", port_, "/edit", "Test Studio"};
  }
  // Changes only the answers to later status requests.
  void answerStatus(int code, json body) {
    std::lock_guard lock(mutex_);
    statusCode_ = code;
    statusBody_ = body.dump();
  }
  // Returns a copy under the lock, so the caller can inspect it while the server thread keeps
  // recording.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void record(const httplib::Request& req) {
    Seen seen{req.method, {}};
    for (const auto& [name, file] : req.files) {
      // A part with a file name is stored as file:<name> rather than its bytes, so image uploads
      // are compared by name and text fields by value.
      seen.fields[name] = file.filename.empty() ? file.content : "file:" + file.filename;
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  int statusCode_ = 200;
  std::string statusBody_ = R"({"mode":"openai"})";
  std::vector<Seen> seen_;
};

// Runs a real Host in non-window mode with a WorkspaceBridge and a PageSession, so each command
// goes through the host's HTTP server. Every pushed snapshot replaces latest_ and wakes waitFor.
class AssistantCommandsTest : public ::testing::Test {
 protected:
  // withService false leaves imageEditService empty. service_ is still built as a member, but the
  // host is never told its address.
  explicit AssistantCommandsTest(bool withService = true)
      : host_(HostOptions{.port = 0,
                          .windowMode = false,
                          .imageEditService = withService
                                                  ? std::optional(service_.address())
                                                  : std::nullopt}),
        bridge_(host_) {}
  // Stops the host before the members are destroyed, so no forwarded request reaches a service
  // that is shutting down.
  ~AssistantCommandsTest() override { host_.stop(); }

  json call(const std::string& command, const json& args = json::object()) {
    return expectCall(page_, command, args);
  }
  void open() {
    // Subscribes before the open commands, so the snapshots they push are not missed.
    page_.subscribe([this](const json& payload) {
      std::lock_guard lock(mutex_);
      latest_ = payload;
      arrived_.notify_all();
    });
    call("workspace_open", {{"defaultFilenamePattern", ""}});
    call("workspace_add_sample_images");
  }
  // Waits up to 120 s for a snapshot that satisfies ready, checking again after each push. On
  // timeout it records a failure showing the first 2000 characters of the last snapshot, and it
  // still returns that snapshot.
  json waitFor(const std::function<bool(const json&)>& ready) {
    std::unique_lock lock(mutex_);
    const bool met = arrived_.wait_for(lock, std::chrono::seconds(120), [&] {
      return !latest_.is_null() && ready(latest_);
    });
    EXPECT_TRUE(met) << "last snapshot: " << latest_.dump().substr(0, 2000);
    return latest_;
  }
  // True once the premium box exists and its first status line is no longer the checking text,
  // that is, once the status request has been answered, successfully or not.
  static bool hasPremiumStatus(const json& s) {
    const json& panel = s["derived"]["assistant"];
    return panel.is_object() && panel["premium"].is_object() &&
           panel["premium"]["status"]["lines"][0] != "Checking the editing server…";
  }
  // Flattens the processing log into "place | detail" strings for searching.
  std::vector<std::string> log(const json& s) {
    std::vector<std::string> details;
    for (const json& entry : s["derived"]["processingLog"]["entries"]) {
      details.push_back(entry["place"].get<std::string>() + " | " +
                        entry["detail"].get<std::string>());
    }
    return details;
  }

  StandInService service_;  // first: the host forwards to it until the host stops
  Host host_;
  WorkspaceBridge bridge_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  json latest_;
  // Declared after host_, which it is built over.
  PageSession page_{host_, 120};
};

// Running the prompt only sends a status GET; confirming sends one POST per sample image, so two
// images make three requests in all.
TEST_F(AssistantCommandsTest, ConfirmedEditsUploadEachImageOnceAndComeBackAsPreviews) {
  open();
  waitFor([](const json& s) {
    return s["state"]["items"].size() == 2 && s["derived"]["assistant"].is_object();
  });
  call("workspace_assistant_set_prompt", {{"text", "Replace the sky with a sunset."}});
  call("workspace_assistant_run");
  // With the default status answer (200, mode "openai") the box ends with the two consent lines,
  // and confirming is enabled.
  json s = waitFor(hasPremiumStatus);
  const json premium = s["derived"]["assistant"]["premium"];
  EXPECT_EQ(premium["title"], "Premium conversion");
  EXPECT_EQ(premium["reason"], "This edit needs a cloud image model.");
  EXPECT_EQ(premium["status"]["lines"],
            json({"OpenAI will receive a copy of each listed image (up to 1536 px per side) and "
                  "your prompt.",
                  "This makes up to 2 billable requests, one per image through Test Studio. "
                  "Usage is recorded when the provider responds."}));
  EXPECT_EQ(premium["confirmLabel"], "Confirm 2 premium edits");
  EXPECT_FALSE(premium["confirmDisabled"].get<bool>());
  // Only the status request went out: no prompt, no picture.
  std::vector<StandInService::Seen> seen = service_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_TRUE(seen[0].fields.empty());

  call("workspace_assistant_confirm");
  // Ready once the assistant has stopped running and holds a previews object.
  s = waitFor([](const json& snap) {
    const json& panel = snap["derived"]["assistant"];
    return panel.is_object() && !panel["running"].get<bool>() && panel["previews"].is_object();
  });
  seen = service_.seen();
  ASSERT_EQ(seen.size(), 3u);
  // Index 0 is the earlier GET. Indexes 1 and 2 are the two uploads, each with the image as a file
  // part and the prompt, confirmation and mode as text fields.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].fields["image"], "file:source.png");
    EXPECT_EQ(seen[i].fields["prompt"], "Replace the sky with a sunset.");
    EXPECT_EQ(seen[i].fields["confirmed"], "true");
    EXPECT_EQ(seen[i].fields["mode"], "openai");
  }
  const json panel = s["derived"]["assistant"];
  EXPECT_EQ(panel["message"], "AI edit · 2 of 2 ready");
  EXPECT_EQ(panel["collapsedSummary"], "2 edited previews ready to review");
  ASSERT_EQ(panel["previews"]["choices"].size(), 2u);
  EXPECT_EQ(panel["previews"]["keepLabel"], "Keep 2 versions");
  // The previews are served to the page, and the workspace shows the chosen one.
  const std::string id = panel["previews"]["choices"][0]["id"];
  // A preview id is fetched at MediaStore's address with the session cookie, the way the page
  // fetches it.
  auto media = page_.client().Get(MediaStore::address(id).c_str(), {{"Cookie", page_.cookie()}});
  ASSERT_TRUE(media);
  EXPECT_EQ(media->status, 200);
  EXPECT_EQ(media->get_header_value("Content-Type"), "image/png");
  EXPECT_TRUE(s["state"]["editedPreview"].is_object());
  // The answers' usage reaches the log under "AI API".
  const std::vector<std::string> details = log(s);
  // Only the start and the end of the detail are fixed. The "?" stands for the output token count,
  // for which the service sends no header.
  EXPECT_NE(std::find_if(details.begin(), details.end(),
                         [](const std::string& d) {
                           return d.rfind("AI API | OpenAI · images.edit · ", 0) == 0 &&
                                  d.ends_with(". Returned an edited PNG. 1200 API tokens (1000 "
                                              "input, ? output). 3 Zezido credits.");
                         }),
            details.end());

  call("workspace_assistant_keep_previews");
  // Keeping appends the two previews after the two originals, so items 2 and 3 are the kept edits.
  s = waitFor([](const json& snap) { return snap["state"]["items"].size() == 4; });
  EXPECT_EQ(s["state"]["items"][2]["name"].get<std::string>().ends_with("-ai-edit.png"), true);
  EXPECT_TRUE(s["state"]["editedPreview"].is_null());
}

// Each case answers the status request with a different failure. Every one must show its own line
// as an alert and leave confirming disabled, so only GETs ever reach the service.
TEST_F(AssistantCommandsTest, AFailedStatusCheckShowsItsMessageAndKeepsConfirmingDisabled) {
  open();
  waitFor([](const json& s) { return s["state"]["items"].size() == 2; });
  const struct {
    int code;
    json body;
    std::string line;
  } cases[] = {
      {503, {{"error", "The provider key is missing."}}, "The provider key is missing."},
      {500, json::object(), "Editing server returned HTTP 500."},
      {429, json::object(), "The local editing server has reached its request limit."},
      {200, {{"mode", "offline"}}, "Generative editing is unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    service_.answerStatus(c.code, c.body);
    call("workspace_assistant_set_prompt", {{"text", "Replace the sky with a sunset."}});
    call("workspace_assistant_run");
    // Each case's check ends in its own line (a previous case's box is gone once typed over).
    const json s = waitFor([&](const json& snap) {
      return hasPremiumStatus(snap) &&
             snap["derived"]["assistant"]["premium"]["status"]["lines"] == json({c.line});
    });
    const json premium = s["derived"]["assistant"]["premium"];
    EXPECT_TRUE(premium["status"]["alert"].get<bool>());
    EXPECT_TRUE(premium["confirmDisabled"].get<bool>());
    call("workspace_assistant_confirm");  // refused: nothing is uploaded
  }
  // Across all four cases, including the refused confirms, nothing but status requests reached the
  // service.
  for (const auto& seen : service_.seen()) EXPECT_EQ(seen.method, "GET");
}

class AssistantWithoutServiceTest : public AssistantCommandsTest {
 protected:
  AssistantWithoutServiceTest() : AssistantCommandsTest(false) {}
};

// With no configured service the host sends nothing at all, yet the panel still reports editing as
// unavailable.
TEST_F(AssistantWithoutServiceTest, EditingIsUnavailableWithoutAConfiguredService) {
  open();
  waitFor([](const json& s) { return s["state"]["items"].size() == 2; });
  call("workspace_assistant_set_prompt", {{"text", "Replace the sky with a sunset."}});
  call("workspace_assistant_run");
  const json s = waitFor(hasPremiumStatus);
  EXPECT_EQ(s["derived"]["assistant"]["premium"]["status"]["lines"],
            json({"Generative editing is unavailable."}));
  EXPECT_TRUE(service_.seen().empty());
}

}  // namespace
}  // namespace zezido::host
