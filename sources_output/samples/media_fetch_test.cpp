/*
 * Tests the media fetch rules end to end over a real loopback socket. ScriptedServer replays one
 * raw HTTP response per connection on its own thread, HttpTransport requests it, and the test
 * compares the name, type and size from fetchMedia, or its printed error, with table-driven cases.
 * Further tests call cleanFileName and responseFileName directly, cancel a stalled body, and run
 * the catalogue loader through OwnOriginTransport and through a stalled server under a time limit.
 * The last test checks that the sample folder holds every file the catalogue and scenarios load
 * from it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string>
#include <thread>

#include "engine/common/error.h"
#include "sources_output/samples/catalogue.h"
#include "sources_output/samples/http_transport.h"
#include "sources_output/samples/media_fetch.h"

namespace zezido::samples {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A loopback HTTP server answering every request with one scripted raw response. `stallAfterHead`
// sends the head and then holds the connection open without a body until the server stops.
class ScriptedServer {
 public:
  // Members are initialized in declaration order, and thread_ is declared last, so serve() starts
  // only after acceptor_ is bound. Port 0 lets the system pick a free port, which origin() reads
  // back.
  explicit ScriptedServer(std::string response, bool stallAfterHead = false)
      : response_(std::move(response)),
        stall_(stallAfterHead),
        acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        thread_([this] { serve(); }) {}
  ~ScriptedServer() {
    // stopping_ must be set before the poke connects. Otherwise serve() could accept the poke, see
    // false, and block in accept again, and join would never return. The stall loop also watches
    // this flag, so a stalled server ends here too.
    stopping_ = true;
    boost::system::error_code ignored;
    // Wake the accept with one last connection of our own.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  // Tests append a path to this, such as "/a.mp4".
  std::string origin() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::string lastRequest() {
    // serve() writes lastRequest_ on the server thread, so the copy is taken under the same mutex.
    std::lock_guard lock(mutex_);
    return lastRequest_;
  }

 private:
  // Handles one connection at a time. It reads the request head up to the blank line, records it,
  // and writes the whole scripted response whatever was asked. It may then stall, and it shuts the
  // socket down. If the head cannot be read, the connection is dropped without an answer.
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      // After stopping_ is set, the accepted connection is the destructor's poke, and it is
      // dropped unanswered.
      if (error || stopping_) return;
      asio::streambuf head;
      asio::read_until(socket, head, "\r\n\r\n", error);
      if (error) continue;
      {
        std::lock_guard lock(mutex_);
        lastRequest_.assign(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
      }
      asio::write(socket, asio::buffer(response_), error);
      while (stall_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The shutdown marks the end of a body that declares no length, which the client reads until
      // close.
      socket.shutdown(tcp::socket::shutdown_both, error);
    }
  }

  std::string response_;
  bool stall_;
  // Written by the test thread and read by the server thread, hence atomic.
  std::atomic<bool> stopping_{false};
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::string lastRequest_;
  std::thread thread_;
};

// Each header in `headers` must end with "\r\n". For example, response("200 OK", "", "12345")
// yields "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n12345". With
// declareLength false, the body ends only when the server closes.
std::string response(std::string statusLine, std::string headers, std::string body,
                     bool declareLength = true) {
  std::string out = "HTTP/1.1 " + statusLine + "\r\n" + headers;
  if (declareLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n" + body;
  return out;
}

// EngineError is caught first so that its printed form ("Error: …" or "AbortError: Cancelled") is
// compared. If nothing throws, the sentinel text cannot match any expected message.
std::string messageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EngineError& error) {
    return error.printed();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no failure)";
}

// type is empty where the response's type was generic.
struct Outcome {
  std::string name;
  std::string type;
  std::size_t size;
};

TEST(MediaFetchTest, NameAndTypeFollowTheResponse) {
  struct Case {
    const char* what;
    std::string headers;
    std::string path;
    Outcome expected;
  };
  // Every case serves the five-byte body "12345", so size is always 5. "clip.MP4" is kept because
  // its extension is matched lower-cased, "shot..." loses its dots before ".png", the empty
  // segment of "/x/" becomes "linked-media", the query after "?" is ignored, and a Windows-style
  // quoted path keeps only its last segment.
  const std::vector<Case> cases = {
      {"octet-stream keeps an accepted name", "Content-Type: application/octet-stream\r\n",
       "/media/clip.MP4", {"clip.MP4", "", 5}},
      {"a generic type with no header at all keeps it too", "", "/a/b/song.ogg", {"song.ogg", "", 5}},
      {"a known type adds its extension to an unaccepted name", "Content-Type: audio/mpeg\r\n",
       "/files/clip.bin", {"clip.bin.mp3", "audio/mpeg", 5}},
      {"the type is read before its parameters, in any case",
       "Content-Type:  Video/MP4 ; codecs=avc1\r\n", "/v/take", {"take.mp4", "video/mp4", 5}},
      {"trailing dots go before the added extension", "Content-Type: image/png\r\n", "/x/shot...",
       {"shot.png", "image/png", 5}},
      {"a name of nothing becomes linked-media", "Content-Type: image/gif\r\n", "/x/",
       {"linked-media.gif", "image/gif", 5}},
      {"the path's last segment is percent-decoded", "Content-Type: image/jpeg\r\n",
       "/p/My%20photo.jpg?size=2", {"My photo.jpg", "image/jpeg", 5}},
      {"filename* wins over filename and the address",
       "Content-Type: video/webm\r\nContent-Disposition: attachment; filename=\"plain.webm\"; "
       "filename*=UTF-8''caf%C3%A9%20clip.webm\r\n",
       "/download?id=7", {"café clip.webm", "video/webm", 5}},
      {"a quoted filename loses its folders",
       "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
       "filename=\"C:\\\\Users\\\\me\\\\take.wav\"\r\n",
       "/d", {"take.wav", "", 5}},
  };
  // Each case gets a fresh server and transport, so every request opens its own connection to its
  // own scripted response.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(response("200 OK", c.headers, "12345"));
    HttpTransport transport;
    const FetchedMedia media = fetchMedia(transport, server.origin() + c.path, kFetchLimitBytes, {});
    EXPECT_EQ(media.name, c.expected.name);
    EXPECT_EQ(media.mimeType, c.expected.type);
    ASSERT_TRUE(media.bytes);
    EXPECT_EQ(media.bytes->size(), c.expected.size);
  }
}

TEST(MediaFetchTest, RequestsCarryNoCredentialsAndAskForNoCache) {
  ScriptedServer server(response("200 OK", "Content-Type: image/png\r\n", "x"));
  HttpTransport transport;
  fetchMedia(transport, server.origin() + "/fixtures/a.png", kFetchLimitBytes, {});
  const std::string request = server.lastRequest();
  // rfind with position 0 is a starts-with test, so the request line must come first and carry the
  // exact path.
  EXPECT_EQ(request.rfind("GET /fixtures/a.png HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Cache-Control: no-cache"), std::string::npos) << request;
  EXPECT_EQ(request.find("Cookie"), std::string::npos) << request;
  EXPECT_EQ(request.find("Referer"), std::string::npos) << request;
}

TEST(MediaFetchTest, RefusalsCarryTheirMessages) {
  // EngineError of kind Error prints with the "Error: " prefix, which is why every expected text
  // below starts with it.
  const std::string tooLarge = "Error: This file would exceed the 100 MB workspace limit.";
  const std::string unsupported =
      "Error: This link did not return a supported image, audio, or video file. Use a direct link "
      "to the file, not a streaming or web page link.";
  const std::string cannotOpen =
      "Error: Could not open this link. Use a direct HTTPS file URL that allows access from other "
      "sites, or save the file and choose it in Zezido.";
  // 99.5 MB of the session budget in use: 512 KiB of room left.
  const std::int64_t room = kFetchLimitBytes - 104'333'312;
  // One byte past the room: 524,288 + 1 = 524,289 bytes.
  const std::string overRoom(static_cast<std::size_t>(room) + 1, 'a');
  struct Case {
    const char* what;
    std::string raw;
    std::int64_t room;
    std::string expected;
  };
  // These cases cover status refusals, missing or generic bodies, the room limit checked both
  // against a declared length and while reading, and transport failures (a redirect, a body
  // shorter than its Content-Length), which all surface as cannotOpen.
  const std::vector<Case> cases = {
      {"not found", response("404 Not Found", "Content-Type: text/html\r\n", "<p>no</p>"),
       kFetchLimitBytes, "Error: The file host returned HTTP 404. Check the link and try again."},
      {"server error", response("503 Service Unavailable", "", ""), kFetchLimitBytes,
       "Error: The file host returned HTTP 503. Check the link and try again."},
      {"partial content",
       response("206 Partial Content", "Content-Type: video/mp4\r\nContent-Range: bytes 0-4/99\r\n",
                "12345"),
       kFetchLimitBytes,
       "Error: The link only returned part of the media file. Use a direct link to the complete "
       "file."},
      {"no body", response("204 No Content", "Content-Type: video/mp4\r\n", "", false),
       kFetchLimitBytes, "Error: The link did not return a media file."},
      {"a generic response without an accepted extension",
       response("200 OK", "Content-Type: application/octet-stream\r\n", "12345"), kFetchLimitBytes,
       unsupported},
      {"a web page", response("200 OK", "Content-Type: text/html; charset=utf-8\r\n", "<html>"),
       kFetchLimitBytes, unsupported},
      {"an empty body", response("200 OK", "Content-Type: audio/mpeg\r\n", ""), kFetchLimitBytes,
       "Error: The linked file is empty."},
      {"no room left at all", response("200 OK", "Content-Type: audio/mpeg\r\n", "1"), 0,
       tooLarge},
      {"declared length over the room",
       "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
           std::to_string(room + 1) + "\r\nConnection: close\r\n\r\n",
       room, tooLarge},
      {"a body without a declared length passes the room while reading",
       response("200 OK", "Content-Type: video/mp4\r\n", overRoom, false), room, tooLarge},
      {"a chunked body passes the room while reading",
       "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [&] {
             // Splits overRoom into 4096-byte chunks, each preceded by its hex size. 524,289 bytes
             // give 128 chunks of "1000" plus one chunk of "1", then the zero-size terminator.
             std::string chunks;
             for (std::size_t at = 0; at < overRoom.size(); at += 4096) {
               const std::size_t n = std::min<std::size_t>(4096, overRoom.size() - at);
               char size[16];
               std::snprintf(size, sizeof size, "%zx\r\n", n);
               chunks += size + overRoom.substr(at, n) + "\r\n";
             }
             return chunks + "0\r\n\r\n";
           }(),
       room, tooLarge},
      {"a redirect is refused",
       response("302 Found", "Location: http://127.0.0.1:1/elsewhere.mp4\r\n", ""),
       kFetchLimitBytes, cannotOpen},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 100\r\n\r\n12",
       kFetchLimitBytes, cannotOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.raw);
    HttpTransport transport;
    // The path "/media/clip?x" has no accepted extension, so only the refusal being tested can
    // decide the message.
    EXPECT_EQ(messageOf([&] {
                fetchMedia(transport, server.origin() + "/media/clip?x", c.room, {});
              }),
              c.expected);
  }
  // A body exactly as long as the room is accepted.
  ScriptedServer exact(response("200 OK", "Content-Type: video/mp4\r\n",
                                std::string(static_cast<std::size_t>(room), 'b'), false));
  // A body of exactly `room` bytes with no declared length is accepted, so the limit is inclusive.
  // This transport is reused for the address loop below.
  HttpTransport transport;
  EXPECT_EQ(fetchMedia(transport, exact.origin() + "/clip.mp4", room, {}).bytes->size(),
            static_cast<std::size_t>(room));
  // Addresses that cannot be requested at all.
  for (const std::string address : {"https://example.com/a.gif", "ftp://example.com/a.gif",
                                     "http://127.0.0.1:1/nothing-listens.mp4"}) {
    // Two non-http schemes and a loopback port with no listener must all fail as cannotOpen, so a
    // connection failure reads the same to the user as a refused address.
    SCOPED_TRACE(address);
    EXPECT_EQ(messageOf([&] { fetchMedia(transport, address, kFetchLimitBytes, {}); }), cannotOpen);
  }
}

// The 250-character name is cut to 200 characters, which drops ".mp4" entirely. Multibyte letters
// such as "é" pass through unchanged.
TEST(MediaFetchTest, FileNamesAreCleaned) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a\x01\x02z.mp4", "az.mp4"},
      {"name \t/\\\x1f.mp4", "name.mp4"},  // the white space and slashes before a run go too
      {"left \xe2\x80\xae" "4pm.exe", "left4pm.exe"},  // U+202E
      {"iso\xe2\x81\xa6late\xe2\x81\xa9.gif", "isolate.gif"},  // U+2066, U+2069
      {"c1\xc2\x85" "control.wav", "c1control.wav"},  // U+0085
      {"folder/sub\\file.mp4", "folder-sub-file.mp4"},
      {"  padded.png  ", "padded.png"},
      {std::string(250, 'x') + ".mp4", std::string(200, 'x')},
      {"\xc3\xa9t\xc3\xa9.mp3", "\xc3\xa9t\xc3\xa9.mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanFileName(c.in), c.out);
  }
  // An undecodable filename* value is taken as it is; so is an undecodable path segment.
  EXPECT_EQ(responseFileName("attachment; filename*=UTF-8''bad%ZZname.mp4", "/x"),
            "bad%ZZname.mp4");
  // "%zz" is malformed, so the whole segment stays raw, including the otherwise valid "%25".
  EXPECT_EQ(responseFileName(std::nullopt, "http://h/a/50%25%zz.mp4"), "50%25%zz.mp4");
  // An empty quoted filename falls back to the address path's last segment.
  EXPECT_EQ(responseFileName("inline; filename=\"\"", "http://h/dir/from-path.ogg"),
            "from-path.ogg");
}

TEST(MediaFetchTest, CancellingStopsAStalledRead) {
  // The server sends the head and 2 of the 1000 declared bytes, then holds the connection. Only
  // the cancel from the other thread after 100 ms can end the read. The server is destroyed after
  // the join, which releases the stall.
  ScriptedServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 1000\r\n\r\n12", true);
  HttpTransport transport;
  CancelSource cancel;
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.cancel();
  });
  EXPECT_EQ(messageOf([&] {
              fetchMedia(transport, server.origin() + "/a.mp4", kFetchLimitBytes, cancel.token());
            }),
            "AbortError: Cancelled");
  canceller.join();
}

// ---- The catalogue and its loader

std::optional<ServedFile> servedFixture(std::string_view path) {
  // Only this path is served: three bytes with type audio/mpeg. Any other path yields nullopt,
  // which the failure test expects to surface as HTTP 404 for "flower".
  if (path == "/fixtures/music.mp3") {
    return ServedFile{std::make_shared<const Bytes>(Bytes{'I', 'D', '3'}), "audio/mpeg"};
  }
  return std::nullopt;
}

TEST(CatalogueSampleTest, LoadsFromTheOwnOriginUnderTheSampleName) {
  // This transport answers the given origin from servedFixture without opening a socket. The
  // loaded name comes from the sample id plus the served type's extension.
  OwnOriginTransport transport("http://127.0.0.1:5", servedFixture);
  const LoadedSample loaded =
      loadCatalogueSample(transport, "music", "http://127.0.0.1:5", kFetchLimitBytes, {});
  EXPECT_EQ(loaded.name, "music.mp3");
  EXPECT_EQ(loaded.mimeType, "audio/mpeg");
  EXPECT_EQ(loaded.bytes->size(), 3u);
}

// Each failure reaches the caller as a SampleError whose text is the sample's title followed by
// the fetch message. "music" with a room of 2 fails because its body is 3 bytes.
TEST(CatalogueSampleTest, FailuresNameTheSample) {
  OwnOriginTransport transport("http://127.0.0.1:5", servedFixture);
  struct Case {
    std::string id;
    std::int64_t room;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no-such-sample", kFetchLimitBytes, "Choose a sample file from the list."},
      // The external sample stays outside the page's content policy.
      {"maximus", kFetchLimitBytes,
       "Could not add Are You Not Entertained? · Tenor. Could not open this link. Use a direct "
       "HTTPS file URL that allows access from other sites, or save the file and choose it in "
       "Zezido."},
      {"flower", kFetchLimitBytes,
       "Could not add Windowsill plant · MP4. The file host returned HTTP 404. Check the link and "
       "try again."},
      {"music", 2, "Could not add Tabla loop · MP3. This file would exceed the 100 MB workspace limit."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    try {
      loadCatalogueSample(transport, c.id, "http://127.0.0.1:5", c.room, {});
      // Reached only if nothing threw. An exception other than SampleError escapes and fails the
      // test on its own.
      ADD_FAILURE() << "loaded";
    } catch (const SampleError& error) {
      EXPECT_EQ(std::string(error.what()), c.expected);
    }
  }
}

// The 200 ms limit expires during the stalled body and is reported as "took too long" with the
// sample's title, not as a cancel.
TEST(CatalogueSampleTest, TheTimeLimitEndsAStalledSample) {
  ScriptedServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 1000\r\n\r\n12", true);
  HttpTransport transport;
  try {
    loadCatalogueSample(transport, "city-traffic", server.origin(), kFetchLimitBytes, {},
                        std::chrono::milliseconds(200));
    ADD_FAILURE() << "loaded";
  } catch (const SampleError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Loading City towers at night · MP4 took too long. Try again or choose another "
              "sample.");
  }
  // The caller's own cancel is not a timeout.
  CancelSource closing;
  // A token cancelled before the call must come back as AbortError, so only the loader's own time
  // limit is turned into the timeout message.
  closing.cancel();
  EXPECT_EQ(messageOf([&] {
              loadCatalogueSample(transport, "city-traffic", server.origin(), kFetchLimitBytes,
                                  closing.token());
            }),
            "AbortError: Cancelled");
}

TEST(CatalogueSampleTest, EverySampleFileShipsInTheSampleFolder) {
  // ZEZIDO_FIXTURES_DIR is supplied to the test build. Samples with a url live elsewhere and are
  // skipped.
  const std::filesystem::path folder = std::filesystem::path(ZEZIDO_FIXTURES_DIR);
  for (const Sample& sample : sampleCatalogue()) {
    SCOPED_TRACE(std::string(sample.id));
    if (!sample.url.empty()) continue;
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / sample.filename));
  }
  // These are the files scenarios.cpp fetches that the catalogue does not list.
  for (const char* scenarioFile : {"city-buses.mp4", "city-traffic-stream.mp4", "sample-image-1.jpg"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / scenarioFile)) << scenarioFile;
  }
}

}  // namespace
}  // namespace zezido::samples
