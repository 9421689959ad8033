/*
 * Makes one plain HTTP GET per opened response and lets the caller pull the body in pieces.
 * HttpResponse owns its io_context, socket, buffer and parser. start resolves, connects, writes
 * the request and reads the header, and readChunk then reads body bytes into a fresh 64 KiB
 * buffer. Each step starts one asynchronous operation whose handler writes into local variables,
 * and wait drives the io_context in 50 ms slices until that handler has run or the token is
 * cancelled.
 */
#include "sources_output/samples/http_transport.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "engine/common/error.h"

namespace zezido::samples {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr std::size_t kChunkBytes = 64 * 1024;

struct Address {
  std::string host;
  std::string port;
  std::string target;
};

Address parseAddress(std::string_view address) {
  constexpr std::string_view kScheme = "http://";
  if (address.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), address.begin(),
                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(b)) == a; })) {
    throw RequestFailed("only http addresses can be requested");
  }
  std::string_view rest = address.substr(kScheme.size());
  const std::size_t pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  std::string target(pathStart == std::string_view::npos ? "/" : rest.substr(pathStart));
  target = target.substr(0, target.find('#'));
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  // An '@' marks user information in the authority, which is refused with the same message as a
  // missing host.
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    throw RequestFailed("no host in the address");
  }
  Address out;
  const std::size_t colon = authority.rfind(':');
  // The last ':' splits off the port only when no ']' follows it. So "[::1]:8080" gives "[::1]"
  // and "8080", while "[::1]" alone keeps port 80; the brackets are stripped afterwards.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
  } else {
    out.host = authority;
    out.port = "80";
  }
  if (out.host.size() > 2 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  out.target = std::move(target);
  return out;
}

class HttpResponse final : public MediaResponse {
 public:
  // The parser has no body limit because the caller enforces its own size limit chunk by chunk.
  HttpResponse() : socket_(io_) { parser_.body_limit(boost::none); }

  void start(const std::string& address, const CancelToken& cancel) {
    const Address parsed = parseAddress(address);
    beast::error_code error;
    bool done = false;

    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(parsed.host, parsed.port,
                           [&](beast::error_code e, tcp::resolver::results_type found) {
                             error = e;
                             endpoints = std::move(found);
                             done = true;
                           });
    wait(done, cancel);
    if (error) throw RequestFailed("cannot resolve " + parsed.host + ": " + error.message());

    done = false;
    asio::async_connect(socket_, endpoints, [&](beast::error_code e, const tcp::endpoint&) {
      error = e;
      done = true;
    });
    wait(done, cancel);
    if (error) throw RequestFailed("cannot connect: " + error.message());

    http::request<http::empty_body> request{http::verb::get, parsed.target, 11};
    // The port appears in the Host field only when it differs from 80.
    request.set(http::field::host, parsed.port == "80" ? parsed.host
                                                       : parsed.host + ":" + parsed.port);
    request.set(http::field::user_agent, "Zezido");
    request.set(http::field::accept, "*/*");
    request.set(http::field::cache_control, "no-cache");
    request.set(http::field::pragma, "no-cache");
    // Closing after the response lets the server end a body that has no declared length by closing
    // the connection.
    request.set(http::field::connection, "close");
    done = false;
    http::async_write(socket_, request, [&](beast::error_code e, std::size_t) {
      error = e;
      done = true;
    });
    wait(done, cancel);
    if (error) throw RequestFailed("cannot send the request: " + error.message());

    done = false;
    http::async_read_header(socket_, buffer_, parser_, [&](beast::error_code e, std::size_t) {
      error = e;
      done = true;
    });
    wait(done, cancel);
    if (error) throw RequestFailed("no response: " + error.message());

    const auto& message = parser_.get();
    head_.status = static_cast<int>(message.result_int());
    // A 3xx is refused only when it carries a Location header; one without it is passed on with
    // its status.
    if (head_.status >= 300 && head_.status <= 399 && message.find(http::field::location) !=
                                                          message.end()) {
      throw RequestFailed("redirects are refused");
    }
    for (const auto& field : message) {
      head_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // Statuses whose responses carry no body at all.
    head_.hasBody = !(head_.status == 101 || head_.status == 103 || head_.status == 204 ||
                      head_.status == 205 || head_.status == 304);
  }

  const ResponseHead& head() const override { return head_; }

  std::optional<Bytes> readChunk(const CancelToken& cancel) override {
    // A bodiless status or a finished parser ends the body with nullopt.
    if (!head_.hasBody || parser_.is_done()) return std::nullopt;
    Bytes chunk(kChunkBytes);
    auto& body = parser_.get().body();
    body.data = chunk.data();
    body.size = chunk.size();
    beast::error_code error;
    bool done = false;
    http::async_read_some(socket_, buffer_, parser_, [&](beast::error_code e, std::size_t) {
      error = e;
      done = true;
    });
    wait(done, cancel);
    // need_buffer only means the 64 KiB buffer is full, which is a normal end to this read.
    if (error == http::error::need_buffer) error = {};
    if (error == http::error::end_of_stream || error == asio::error::eof) {
      // The connection closed: the end of a body without a declared length, else a cut.
      if (!parser_.is_done()) throw RequestFailed("the connection closed early");
      error = {};
    }
    if (error) throw RequestFailed("reading the body failed: " + error.message());
    // The parser writes into chunk and lowers body.size by what it wrote. For example, 1000 bytes
    // read into 65536 leave 64536, so the chunk is cut to 1000.
    chunk.resize(chunk.size() - body.size);
    // A read can yield no body bytes while the parser is not done, for instance when it consumed
    // only chunked framing. That empty chunk is still returned, which keeps the caller's loop
    // going.
    if (chunk.empty() && parser_.is_done()) return std::nullopt;
    return chunk;
  }

 private:
  // Runs the pending operation until its handler set `done`; closes the socket and throws the
  // cancellation when `cancel` fires first.
  void wait(bool& done, const CancelToken& cancel) {
    while (!done) {
      // restart is needed because run_for leaves the context stopped once it runs out of work or
      // time.
      io_.restart();
      io_.run_for(kPollInterval);
      if (!done && cancel.cancelled()) {
        beast::error_code ignored;
        // Closing the socket makes the pending operation finish with an error. Running the context
        // to completion lets that handler run now, while the locals it writes into still exist,
        // before the cancellation is thrown.
        socket_.close(ignored);
        io_.restart();
        io_.run();  // the aborted handler runs here
        cancel.throwIfCancelled();
      }
    }
  }

  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  ResponseHead head_;
};

}  // namespace

std::unique_ptr<MediaResponse> HttpTransport::open(const std::string& address,
                                                   const CancelToken& cancel) {
  // If start throws, the partly opened response is destroyed here and the error reaches the
  // caller.
  auto response = std::make_unique<HttpResponse>();
  response->start(address, cancel);
  return response;
}

}  // namespace zezido::samples
