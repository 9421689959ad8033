/*
 * Exercises the loopback bridge end to end: each test starts a real Host on a random port and
 * talks to it through httplib's client, or through raw sockets when a test must send slow,
 * malformed or oversized traffic. The BridgeTest fixture owns the host and caches the session
 * cookie. session() spends the one-time key from pageAddress(), so every helper that adds the
 * cookie goes through it, and a test that spends the key by hand stores the cookie in cookie_
 * itself. The tests cover the key exchange, the host, origin and cookie checks, command argument
 * checks, uploads, media ranges, event stream replacement, and the limits on heads, bodies and
 * connections. WindowModeBridgeTest reruns the fixture with windowMode set.
 */
#include "host/bridge/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "host/host.h"

namespace zezido::host {
namespace {

using Headers = httplib::Headers;

// A real host on a random loopback port, driven through httplib's client like the page would.
class BridgeTest : public ::testing::Test {
 protected:
  // windowMode defaults to false, so plain BridgeTest tests run in serve mode under a private
  // "z<hex>.localhost" name, while WindowModeBridgeTest passes true. Port 0 lets each fixture take
  // a free port, so tests never share one.
  explicit BridgeTest(bool windowMode = false)
      : host_(HostOptions{.port = 0, .windowMode = windowMode}) {}

  // Connects to 127.0.0.1 under the host's name (serve mode: "z<hex>.localhost").
  httplib::Client client() {
    const std::string name = host_.hostName();
    httplib::Client c(name, host_.port());
    c.set_hostname_addr_map({{name, "127.0.0.1"}});
    // A long read timeout keeps event-stream readers and big uploads from being dropped by the
    // client before the server answers; tests that need a tighter bound set their own.
    c.set_read_timeout(60, 0);
    return c;
  }

  // Exchanges the one-time key and answers the session cookie ("zezido_session=<secret>").
  std::string session() {
    // The key works once, so the cookie is cached: a second exchange would get 403 and no
    // Set-Cookie.
    if (!cookie_.empty()) return cookie_;
    const std::string address = host_.pageAddress();
    // pageAddress() is origin + "/?key=K", so dropping the origin's length leaves the path
    // "/?key=K" to request.
    auto res = client().Get(address.substr(host_.origin().size()));
    EXPECT_TRUE(res);
    const std::string setCookie = res->get_header_value("Set-Cookie");
    // Keeps only the name=value pair: "zezido_session=S; HttpOnly; SameSite=Strict; Path=/"
    // becomes "zezido_session=S", the form a Cookie header carries.
    cookie_ = setCookie.substr(0, setCookie.find(';'));
    return cookie_;
  }

  Headers withSession(Headers headers = {}) {
    // Headers keeps duplicate names, so emplace adds this Cookie beside any the caller passed
    // instead of replacing it.
    headers.emplace("Cookie", session());
    return headers;
  }

  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& type = "application/json") {
    // Every POST carries our own origin, since the bridge refuses POSTs without Origin; uploads
    // pass application/octet-stream instead of the JSON default.
    return client().Post(path.c_str(), withSession({{"Origin", host_.origin()}}), body,
                         type.c_str());
  }

  static nlohmann::json errorOf(const httplib::Result& res) {
    // Refusals and failed commands answer {"error":{"kind":…,"message":…}}; parse throws on a
    // non-JSON body, which fails the test.
    auto body = nlohmann::json::parse(res->body);
    EXPECT_TRUE(body.contains("error"));
    return body["error"];
  }

  Host host_;
  std::string cookie_;
};

TEST_F(BridgeTest, RequestsWithoutTheSessionCookieAreRefused) {
  auto c = client();
  // Each request lacks a valid session: no cookie at all, a wrong key, or a cookie value the
  // server never issued; the POST is refused although its Origin is right.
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
  // The refused page_ready never ran its command, so the host is still not ready.
  EXPECT_FALSE(host_.pageReady());
}

TEST_F(BridgeTest, FirstNavigationExchangesTheKeyForAStrictHttpOnlyCookie) {
  auto c = client();
  // rfind(prefix, 0) == 0 is a starts-with test, used the same way throughout.
  const std::string firstPath = host_.pageAddress().substr(host_.origin().size());
  ASSERT_EQ(firstPath.rfind("/?key=", 0), 0u);

  auto res = c.Get(firstPath);
  ASSERT_TRUE(res);
  // The 303 sends the browser on to "/" while setting the cookie, so the page ends up at an
  // address without the key.
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/");
  const std::string setCookie = res->get_header_value("Set-Cookie");
  EXPECT_EQ(setCookie.rfind("zezido_session=", 0), 0u);
  for (const char* attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/"}) {
    EXPECT_NE(setCookie.find(attribute), std::string::npos) << attribute;
  }
  // substr(6) skips "/?key=" and leaves the bare key; the cookie value must not contain it.
  EXPECT_EQ(setCookie.find(firstPath.substr(6)), std::string::npos);  // the key is not the secret
  // Stored so later withSession() calls reuse this cookie instead of spending the key a second
  // time.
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

// A window the app opens itself gets a key of its own: its first load starts the session without
// any cookie, keeps its query, and the key then is spent like the first one.
TEST_F(BridgeTest, AFreshKeyOpensAFurtherWindowOnceWithoutTheCookie) {
  auto c = client();
  const std::string first = host_.pageAddress().substr(host_.origin().size());
  // Spending the first window's key here shows that the fresh key below works on its own.
  ASSERT_EQ(c.Get(first)->status, 303);  // the first window's key is spent

  const std::string address = host_.freshPageAddress("/?lab=1");
  // The fresh key is appended after the given query, so "/?lab=1" becomes "/?lab=1&key=K2".
  ASSERT_EQ(address.rfind(host_.origin() + "/?lab=1&key=", 0), 0u) << address;
  const std::string path = address.substr(host_.origin().size());
  // Compares the text after "key=" (4 characters) in both paths: each fresh address carries a new
  // key.
  EXPECT_NE(path.substr(path.find("key=") + 4), first.substr(first.find("key=") + 4));

  auto lab = c.Get(path);
  ASSERT_TRUE(lab);
  EXPECT_EQ(lab->status, 303);
  EXPECT_EQ(lab->get_header_value("Location"), "/?lab=1");
  const std::string setCookie = lab->get_header_value("Set-Cookie");
  EXPECT_EQ(setCookie.rfind("zezido_session=", 0), 0u);
  // Uses the cookie from this exchange directly; the fixture's session() was never called in this
  // test.
  auto page = c.Get("/?lab=1", {{"Cookie", setCookie.substr(0, setCookie.find(';'))}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  auto again = c.Get(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  // With a bare "/" there is no query to keep, so the key becomes the first query word.
  EXPECT_EQ(host_.freshPageAddress("/").rfind(host_.origin() + "/?key=", 0), 0u);
}

TEST_F(BridgeTest, EveryPageResponseCarriesTheSecurityPolicyWithOurOrigin) {
  auto c = client();
  // "/no/such/path" falls back to the start page with 200, so the policy must appear on that
  // fallback too.
  for (const char* path : {"/", "/index.html", "/no/such/path"}) {
    auto res = c.Get(path, withSession());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << path;
    const std::string csp = res->get_header_value("Content-Security-Policy");
    // The policy depends on the origin: connect-src lists the exact origin beside 'self' and ipc:.
    EXPECT_EQ(csp, contentSecurityPolicy(host_.origin()));
    EXPECT_NE(csp.find("connect-src 'self' ipc: " + host_.origin() + ";"), std::string::npos);
    EXPECT_NE(csp.find("script-src 'self' 'wasm-unsafe-eval'"), std::string::npos);
  }
  // The test expects the image-edit path to fall back here as an asset path does when no service
  // is configured, giving the start page's body.
  auto unknown = c.Get("/api/zezido/image-edit", withSession());
  auto start = c.Get("/index.html", withSession());
  EXPECT_EQ(unknown->body, start->body);
}

TEST_F(BridgeTest, ServeModeLivesAtAPrivateNameBelowLocalhost) {
  const std::string name = host_.hostName();
  // The name is "z", 32 lowercase hex digits and ".localhost"; "z.localhost" has 11 characters, so
  // the whole name has 43.
  ASSERT_EQ(name.size(), std::string("z.localhost").size() + 32) << name;
  EXPECT_EQ(name.front(), 'z');
  EXPECT_TRUE(name.ends_with(".localhost"));
  EXPECT_EQ(name.substr(1, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(host_.origin(), "http://" + name + ":" + std::to_string(host_.port()));
  EXPECT_EQ(host_.pageAddress().rfind(host_.origin() + "/?key=", 0), 0u);

  // A second host in the same process gets another name and its own free port.
  Host other(HostOptions{.port = 0});
  EXPECT_NE(other.hostName(), name) << "the name is fresh for every run";
}

TEST_F(BridgeTest, RequestsForAnotherHostAreRefusedEvenWithTheCookie) {
  const std::string port = std::to_string(host_.port());
  const std::string name = host_.hostName();
  std::string upper = name;
  // An upper-cased copy of our own name; its refusal shows the Host comparison is exact, not
  // case-insensitive.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each entry differs from "<name>:<port>" in one way: another host, our loopback address, a
  // wrong or absent port, a prefix or suffix on the name, another name below localhost, or letter
  // case.
  const std::vector<std::string> hosts{"localhost:" + port,
                                       "127.0.0.1:" + port,
                                       "evil.example:" + port,
                                       "evil.example",
                                       "127.0.0.1:1",
                                       "127.0.0.1",
                                       name,
                                       name + ":1",
                                       "x" + name + ":" + port,
                                       name + ".evil.example:" + port,
                                       "zdeadbeef.localhost:" + port,
                                       upper + ":" + port};
  for (const std::string& hostHeader : hosts) {
    auto c = client();
    // The explicit Host header replaces the one the client would send, so the cookie is valid
    // while the address is not.
    auto res = c.Get("/index.html", withSession({{"Host", hostHeader}}));
    ASSERT_TRUE(res) << hostHeader;
    EXPECT_EQ(res->status, 403) << hostHeader;
    EXPECT_EQ(errorOf(res)["message"], "Request refused: unknown host");
  }
}

TEST_F(BridgeTest, PostsFromAnotherOriginOrWithoutOriginAreRefused) {
  std::atomic<int> runs{0};
  // A command that only counts its runs, so the test can show that refused POSTs never reached it.
  host_.commands().add({.name = "count", .resultShape = "null", .run = [&](const CommandCall&) {
                          ++runs;
                          return CommandResult{};
                        }});
  const std::string port = std::to_string(host_.port());
  for (const std::string& origin : std::vector<std::string>{
           "http://evil.example", "http://localhost:" + port, "null", "http://127.0.0.1:" + port,
           "https://" + host_.hostName() + ":" + port, "http://" + host_.hostName()}) {
    auto res =
        client().Post("/ipc/count", withSession({{"Origin", origin}}), "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << origin;
  }
  // withSession() adds no Origin, so this POST lacks the header altogether.
  auto noOrigin = client().Post("/ipc/count", withSession(), "{}", "application/json");
  ASSERT_TRUE(noOrigin);
  EXPECT_EQ(noOrigin->status, 403);
  EXPECT_EQ(runs, 0);

  // Only the exact origin runs the command, and only once.
  auto same = post("/ipc/count", "{}");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(runs, 1);
}

TEST_F(BridgeTest, CommandsOffTheTableAndBadArgumentsNeverRun) {
  std::atomic<int> runs{0};
  // token is required; count carries a third field, and the "{}" case fails only on token, so
  // count may be left out.
  host_.commands().add({.name = "typed",
                        .args = {{"token", ArgType::kString}, {"count", ArgType::kInteger, true}},
                        .resultShape = "{ok}",
                        .run = [&](const CommandCall&) {
                          ++runs;
                          return CommandResult{{{"ok", true}}, nullptr};
                        }});

  // A name off the table is refused with 403, while bad arguments to a listed command get 422.
  auto unknown = post("/ipc/write_anything", "{}");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 403);
  EXPECT_EQ(errorOf(unknown)["message"], "Command `write_anything` is not allowed");
  // Serve mode only: a window-mode host does not offer uploads (see WindowModeBridgeTest).

  const std::pair<std::string, std::string> cases[] = {
      {"{}", "invalid args `token` for command `typed`: missing required key token"},
      {R"({"token": 1})",
       "invalid args `token` for command `typed`: expected a string, got a number"},
      {R"({"token": "t", "count": 1.5})",
       "invalid args `count` for command `typed`: expected an integer, got a number"},
      {"[1]",
       "invalid args for command `typed`: expected an object of named arguments, got a list"},
      {"{not json", "invalid args for command `typed`: the body is not JSON"},
  };
  // Each body fails the argument check in a different way; the message names the argument where
  // there is one, and the command never runs.
  for (const auto& [body, message] : cases) {
    auto res = post("/ipc/typed", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << body;
    EXPECT_EQ(errorOf(res)["kind"], "Error");
    EXPECT_EQ(errorOf(res)["message"], message);
  }
  EXPECT_EQ(runs, 0);

  // count 2 is an integer, so the check passes; the result object is written compactly as
  // {"ok":true}.
  auto ok = post("/ipc/typed", R"({"token": "t", "count": 2})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":true})");
  EXPECT_EQ(runs, 1);
}

TEST_F(BridgeTest, UploadedSourcesReadBackAsRawBytesAndFailuresCarryTheMessage) {
  // Nine bytes including a NUL and 0xff; the explicit length keeps the NUL, where a C string would
  // end, so the round trip shows binary data passes unchanged.
  const std::string content("\x00\x01zezido\xff", 9);
  auto uploaded =
      post("/ipc/upload_source_file?name=" + httplib::detail::encode_query_param("my clip.mp4"),
           content, "application/octet-stream");
  ASSERT_TRUE(uploaded);
  ASSERT_EQ(uploaded->status, 200) << uploaded->body;
  // Checks that the body starts with the token key, so the order of keys in the answer is fixed.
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
  // Once released, the token no longer reads: the command fails with 422 and the full error body
  // is compared.
  auto released = post("/ipc/read_source_file", tokenArgs);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->status, 422);
  EXPECT_EQ(released->body,
            R"({"error":{"kind":"Error","message":"Original location is unavailable"}})");

  // One byte over kSourceFileLimitBytes is enough to be refused.
  auto tooBig = post("/ipc/upload_source_file?name=big.bin",
                     std::string(kSourceFileLimitBytes + 1, 'x'), "application/octet-stream");
  ASSERT_TRUE(tooBig);
  EXPECT_EQ(tooBig->status, 422);
  EXPECT_EQ(errorOf(tooBig)["message"], "Source file exceeds 100 MB");
}

TEST_F(BridgeTest, PageReadyNotifiesTheHost) {
  std::atomic<int> calls{0};
  host_.onPageReady([&] { ++calls; });
  // page_ready accepts an empty body, and its null result is sent as the JSON text "null".
  auto res = post("/ipc/page_ready", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "null");
  host_.waitForPageReady();
  EXPECT_EQ(calls, 1);
  host_.onPageReady([&] { ++calls; });  // already ready: called at once
  EXPECT_EQ(calls, 2);
}

// Each subscriber reads the stream on its own thread until it ends, keeping the first delivery.
TEST_F(BridgeTest, OneEventStreamPerSessionTheNewestStaysAndCommandsStillAnswer) {
  // The cookie is taken once on this thread and copied into each reader, so every stream belongs
  // to one session.
  const std::string cookie = session();
  constexpr int kSubscribers = 20;  // more than there are command workers
  struct Reader {
    std::thread thread;
    std::atomic<bool> connected{false};
    std::atomic<bool> ended{false};
    std::string received;
  };
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < kSubscribers; ++i) {
    auto reader = std::make_unique<Reader>();
    Reader& r = *reader;
    // r refers to a Reader on the heap owned by a unique_ptr; moving the pointer into readers
    // leaves the Reader where it is, so the thread's reference stays valid.
    r.thread = std::thread([&, cookie] {
      std::string buffer;
      // Returning true keeps reading and false closes after the first whole "data: …\n\n" frame;
      // Get returns when either the server ends the stream or the callback stops it.
      client().Get("/events", {{"Cookie", cookie}}, [&](const char* data, std::size_t size) {
        buffer.append(data, size);
        // The server's ": connected" comment line marks the subscription as live.
        if (buffer.find(": connected\n\n") != std::string::npos) r.connected = true;
        const auto start = buffer.find("data: ");
        if (start == std::string::npos || buffer.find("\n\n", start) == std::string::npos)
          return true;
        // 6 skips "data: "; the length runs up to the blank line that ends the frame.
        r.received = buffer.substr(start + 6, buffer.find("\n\n", start) - start - 6);
        return false;  // one delivery is enough
      });
      r.ended = true;
    });
    while (!r.connected && !r.ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(r.connected) << "stream " << i;
    readers.push_back(std::move(reader));
  }
  // Every stream but the newest has been ended by the server.
  for (int i = 0; i + 1 < kSubscribers; ++i) readers[i]->thread.join();
  // Polls until the hub counts only one subscriber before emitting, so no replaced stream can
  // still receive.
  while (host_.events().subscriberCount() != 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(readers.back()->ended);

  // Commands answer while the stream is open.
  auto ready = post("/ipc/page_ready", "");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);

  std::vector<Source> dropped{{"11111111-2222-4333-8444-555555555555", "drop.mp4"}};
  // ordered_json keeps token before name, matching the exact string the newest reader must see.
  host_.events().emitOrdered("zezido-source-drop", nlohmann::ordered_json(dropped));
  readers.back()->thread.join();
  EXPECT_EQ(
      readers.back()->received,
      R"({"event":"zezido-source-drop","payload":[{"token":"11111111-2222-4333-8444-555555555555","name":"drop.mp4"}]})");
  // The older readers ended before the event and so saw no data.
  for (int i = 0; i + 1 < kSubscribers; ++i) EXPECT_TRUE(readers[i]->received.empty()) << i;
}

TEST_F(BridgeTest, ASessionCookieAmongPlantedOnesOfTheSameNameStillCounts) {
  const std::string ours = session();  // "zezido_session=<secret>"
  std::string many;
  // 100 planted pairs named zezido_session, each 64 copies of a letter cycling a to z; none equals
  // ours.
  for (int i = 0; i < 100; ++i) many += "zezido_session=" + std::string(64, 'a' + i % 26) + "; ";
  struct Case {
    std::vector<std::string> cookieHeaders;
    int status;
  };
  // The session counts when any zezido_session pair in any Cookie line equals ours, wherever it
  // sits and however many share the name, with empty or valueless pairs skipped; planted values
  // alone, or ours nested as a value ("zezido_session=zezido_session=S"), give 403.
  const Case cases[] = {
      {{"zezido_session=forged; " + ours}, 200},
      {{ours + "; zezido_session=forged"}, 200},
      {{"zezido_session=; other=1; " + ours + "; zezido_session"}, 200},
      {{"zezido_session=forged", ours}, 200},  // two Cookie lines
      {{ours, "zezido_session=forged"}, 200},
      {{many + ours}, 200},
      {{"zezido_session=forged; zezido_session=" + std::string(64, '0')}, 403},
      {{"zezido_session=forged", "zezido_session=" + ours}, 403},
      {{many}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cookieHeaders.front().substr(0, 60));
    Headers headers{{"Origin", host_.origin()}};
    // Each line becomes its own Cookie header, since Headers keeps duplicates.
    for (const std::string& line : c.cookieHeaders) headers.emplace("Cookie", line);
    auto res = client().Post("/ipc/page_ready", headers, "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
}

// Raw loopback connections for the tests that misbehave on purpose.
class RawSocket {
 public:
  explicit RawSocket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Movable so std::vector can grow; the source is set to -1 so only one destructor closes the
  // descriptor.
  RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a connection the server closed into an error return instead
      // of a SIGPIPE that would end the test process; partial writes loop on the rest.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      // Zero or a negative result means the connection failed or is gone, which callers read as
      // being cut off.
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // True if something (an answer, or the end of the connection) waits to be read.
  bool readable(int timeoutMs) const {
    pollfd p{fd_, POLLIN, 0};
    // poll reports POLLIN both for data and for end of file, so this also fires when the server
    // closes; a timeout of 0 checks without waiting.
    return ::poll(&p, 1, timeoutMs) > 0;
  }
  // True once the server has closed the connection (reading what it sent first).
  bool closedByServer(int timeoutMs) {
    char buffer[4096];
    // Drains whatever arrived before the close; returns false if the connection stays open and
    // quiet for timeoutMs.
    while (readable(timeoutMs)) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
    return false;
  }
  // The answer's status line and body (by Content-Length), or empty after timeoutMs.
  std::pair<std::string, std::string> readAnswer(int timeoutMs) {
    std::string data;
    char buffer[4096];
    for (;;) {
      const std::size_t headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const std::size_t at = data.find("Content-Length: ");
        const std::size_t length =
            at == std::string::npos || at > headEnd ? 0 : std::stoul(data.substr(at + 16));
        // Returns once the head and the declared body are in; any bytes after that stay unread.
        if (data.size() >= headEnd + 4 + length) {
          return {data.substr(0, data.find("\r\n")), data.substr(headEnd + 4, length)};
        }
      }
      // An empty pair on timeout or close is how tests show that no answer came.
      if (!readable(timeoutMs)) return {};
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return {};
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

std::size_t residentBytes() {
  // VmRSS is given in kB, so "VmRSS:   123 kB" yields 123 * 1024; stoul skips the spaces and stops
  // at " kB". Without the file or the line the result is 0.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Slow request heads and idle connections take no thread the page needs: they are cut off at the
// head deadline, and past the connection cap the oldest of them make room for new ones.
TEST_F(BridgeTest, SlowAndIdleConnectionsDoNotStallThePage) {
  std::atomic<int> runs{0};
  host_.commands().add({.name = "count", .resultShape = "null", .run = [&](const CommandCall&) {
                          ++runs;
                          return CommandResult{};
                        }});
  // The key is spent before the flood of connections opens, so the page already holds its cookie.
  session();
  const auto started = std::chrono::steady_clock::now();

  constexpr int kSlow = 16;
  std::vector<RawSocket> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back(host_.port());
    ASSERT_TRUE(slow.back().ok());
    slow.back().send("GET / HTTP/1.1\r\n");
  }
  std::atomic<bool> done{false};
  std::vector<bool> slowCut(kSlow, false);
  // Each second adds a header line to every slow head not yet cut; with kHeadDeadline at 5 s the
  // server should close them well before the 12 rounds end, and a failed send marks one as cut.
  std::thread slowloris([&] {  // one more header line per second on each, until cut off
    for (int second = 0; second < 12 && !done; ++second) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (int i = 0; i < kSlow; ++i) {
        if (!slowCut[i] && !slow[i].send("X-Slow-" + std::to_string(second) + ": 1\r\n")) {
          slowCut[i] = true;
        }
      }
    }
  });

  // Far more than BridgeOptions' default maxConnections of 256, so the page's connections only get
  // in if the server closes older ones that never showed the session.
  constexpr int kIdle = 1500;
  std::vector<RawSocket> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(host_.port());
    ASSERT_TRUE(idle.back().ok()) << i;
  }

  // The page's commands answer all along, each on a fresh connection.
  int answered = 0;
  // For 8 s, past the head deadline, a command is posted every 200 ms on a new connection, and
  // each must connect and answer within 5 s despite the slow and idle sockets.
  while (std::chrono::steady_clock::now() - started < std::chrono::seconds(8)) {
    auto c = client();
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    auto res =
        c.Post("/ipc/count", withSession({{"Origin", host_.origin()}}), "{}", "application/json");
    ASSERT_TRUE(res) << "a command did not answer within 5 s after " << answered;
    EXPECT_EQ(res->status, 200);
    ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Every answered request ran the command exactly once.
  EXPECT_EQ(runs, answered);

  // Every slow head was cut off by its deadline; idle connections are closed too.
  for (int i = 0; i < kSlow; ++i) EXPECT_TRUE(slow[i].closedByServer(5000)) << "slow " << i;
  done = true;
  slowloris.join();
  // Samples every hundredth idle socket; each must be closed already or close within 5 s.
  for (int i = 0; i < kIdle; i += 100) EXPECT_TRUE(idle[i].closedByServer(5000)) << "idle " << i;
}

TEST_F(BridgeTest, AHeadOverTheSizeCapIsCutOffWithoutAnAnswer) {
  const std::string cookie = session();
  RawSocket socket(host_.port());
  ASSERT_TRUE(socket.ok());
  std::string head = "GET / HTTP/1.1\r\nHost: " + host_.hostName() + ":" +
                     std::to_string(host_.port()) + "\r\nCookie: " + cookie + "\r\n";
  while (head.size() <= kMaxHeadBytes) head += "X-Padding: " + std::string(1000, 'p') + "\r\n";
  socket.send(head + "\r\n");  // may fail part-way once the server has closed
  // No status line arrives: the server closes without answering.
  EXPECT_TRUE(socket.readAnswer(5000).first.empty());
  EXPECT_TRUE(socket.closedByServer(5000));
}

// A client that sends its whole body before it reads (as HTTP clients do) still gets the refusal
// when the sending outlasts a quiet spell's worth of time: the server keeps draining while bytes
// keep coming, and only then closes.
TEST_F(BridgeTest, ARefusedUploadThatKeepsSendingStillGetsItsAnswer) {
  const std::string cookie = session();
  // One byte over the limit, so the head alone decides the refusal while the client still pushes
  // its body.
  constexpr std::size_t kDeclared = kSourceFileLimitBytes + 1;
  RawSocket socket(host_.port());
  ASSERT_TRUE(socket.ok());
  ASSERT_TRUE(socket.send("POST /ipc/upload_source_file?name=big.bin HTTP/1.1\r\nHost: " +
                          host_.hostName() + ":" + std::to_string(host_.port()) +
                          "\r\nOrigin: " + host_.origin() + "\r\nCookie: " + cookie +
                          "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          std::to_string(kDeclared) + "\r\n\r\n"));
  // About 4 s of steady sending, in slices far shorter than the quiet spell.
  const std::string slice(256 * 1024, 'x');
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  std::size_t sent = 0;
  // Sends 256 KiB every 50 ms for about 4 s, some 80 slices or 20 MiB, staying below the declared
  // length; a failed send means the server closed while bytes were still coming.
  while (std::chrono::steady_clock::now() < until && sent + slice.size() < kDeclared) {
    ASSERT_TRUE(socket.send(slice)) << "the server closed after " << sent << " bytes";
    sent += slice.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Reads only after sending, as an ordinary client does; the refusal must still be waiting on the
  // socket.
  auto [status, body] = socket.readAnswer(10000);
  EXPECT_EQ(status, "HTTP/1.1 422 Unprocessable Entity");
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(nlohmann::json::parse(body)["error"]["message"], "Source file exceeds 100 MB");
}

// An upload over the command's limit is refused as it arrives, never buffered whole.
TEST_F(BridgeTest, BodiesOverTheCommandsLimitAreRefusedBeforeTheyArriveWhole) {
  const std::string cookie = session();
  // Declares 1 GiB, far over both limits, sent 1 MiB at a time.
  constexpr std::size_t kDeclared = 1024ull * 1024 * 1024;
  const std::string chunk(1024 * 1024, 'x');
  struct Case {
    std::string command;
    bool chunked;
    std::string message;
  };
  const Case cases[] = {
      {"upload_source_file?name=big.bin", false, "Source file exceeds 100 MB"},
      {"upload_source_file?name=big.bin", true, "Source file exceeds 100 MB"},
      {"page_ready", false,
       "invalid args for command `page_ready`: the body is larger than " +
           std::to_string(kDefaultMaxBodyBytes) + " bytes"},
      {"page_ready", true,
       "invalid args for command `page_ready`: the body is larger than " +
           std::to_string(kDefaultMaxBodyBytes) + " bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (c.chunked ? " (chunked)" : " (Content-Length)"));
    const std::size_t residentBefore = residentBytes();
    RawSocket socket(host_.port());
    ASSERT_TRUE(socket.ok());
    std::string head = "POST /ipc/" + c.command + " HTTP/1.1\r\nHost: " + host_.hostName() + ":" +
                       std::to_string(host_.port()) + "\r\nOrigin: " + host_.origin() +
                       "\r\nCookie: " + cookie + "\r\nContent-Type: application/octet-stream\r\n";
    // Two framings: a declared length the server can check from the head, or chunks whose total it
    // learns only by counting.
    head += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                      : "Content-Length: " + std::to_string(kDeclared) + "\r\n\r\n";
    ASSERT_TRUE(socket.send(head));
    std::size_t sent = 0;
    // Sends until the server has something to read back (its answer or a close) or a send fails,
    // so sent shows how far the server let the body get.
    while (sent < kDeclared && !socket.readable(0)) {
      std::ostringstream size;
      // Each chunk is its size in hex, CRLF, the data and CRLF; 1 MiB is written "100000".
      size << std::hex << chunk.size();
      const bool written =
          c.chunked ? socket.send(size.str() + "\r\n" + chunk + "\r\n") : socket.send(chunk);
      if (!written) break;
      sent += chunk.size();
    }
    auto [status, body] = socket.readAnswer(10000);
    EXPECT_EQ(status, "HTTP/1.1 422 Unprocessable Entity");
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(nlohmann::json::parse(body)["error"]["message"], c.message);
    EXPECT_LT(sent, kDeclared / 2) << "the server read on far past the limit";
    if (!c.chunked) {
      // With a declared length the refusal can come from the head alone, so the bound here is
      // tighter than for chunks.
      EXPECT_LT(sent, 64u * 1024 * 1024) << "a declared length over the limit is refused at once";
    }
    const std::size_t residentAfter = residentBytes();
    // A buffered body would raise resident memory by roughly what was sent; the bound allows up to
    // half the declared size.
    EXPECT_LT(residentAfter, residentBefore + kDeclared / 2) << "the body was buffered";
  }
  // The session still works.
  auto ready = post("/ipc/page_ready", "");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
}

TEST_F(BridgeTest, MediaAnswersRangeRequests) {
  Bytes bytes(1000);
  // Byte values repeat every 251 positions, so a range starting at the wrong offset reads
  // different content.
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
    // A 416 carries no part of the file, so body and media headers are checked only for the other
    // cases.
    if (c.status != 416) {
      EXPECT_EQ(res->body, c.body);
      EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
      EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
      // Sent as "out%20clip.mp4"; httplib's client decodes percent-escapes in header values.
      EXPECT_EQ(res->get_header_value("Content-Disposition"),
                "inline; filename*=UTF-8''out clip.mp4");
    }
  }

  // Once released, the id no longer resolves and the same address answers 404.
  host_.media().release(id);
  auto gone = client().Get(address, withSession());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

TEST_F(BridgeTest, APortInUseIsNotShared) {
  try {
    // A second host on the first host's port must throw EngineError from its constructor; reaching
    // the next line means it listened.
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

TEST_F(WindowModeBridgeTest, TheWindowLoadsTheLoopbackAddress) {
  // In window mode the name is the loopback address itself, so the origin and the Host check use
  // 127.0.0.1.
  EXPECT_EQ(host_.hostName(), "127.0.0.1");
  EXPECT_EQ(host_.origin(), "http://127.0.0.1:" + std::to_string(host_.port()));
  auto page = client().Get("/", withSession());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST_F(WindowModeBridgeTest, UploadsAreNotOfferedInWindowMode) {
  // The same upload that serve mode accepts is refused as not allowed here, with the command-table
  // message.
  auto res = post("/ipc/upload_source_file?name=a.txt", "abc", "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(errorOf(res)["message"], "Command `upload_source_file` is not allowed");
}

}  // namespace
}  // namespace zezido::host
