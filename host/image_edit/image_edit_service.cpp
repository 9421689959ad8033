/*
 * Finds and calls the image edit service that the bridge forwards page requests to.
 * configuredImageEditService takes the address from an environment variable, or otherwise from a
 * JSON settings file in the user's config folder. parseImageEditAddress accepts only plain http
 * addresses made of a host name, an optional port and a path. forwardToImageEditService sends one
 * blocking HTTP/1.1 request per call and copies back the status, content type, body and x-zezido-
 * headers; any failure becomes a 502 JSON answer.
 */
#include "host/image_edit/image_edit_service.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace zezido::host {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// An empty value counts as unset, the same as a missing one.
std::optional<std::string> processEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A missing file, unparsable JSON (parsing runs with exceptions off), a missing or non-string
// "url", or a rejected address all give nullopt; "operator" is optional and used only when it is a
// string.
std::optional<ImageEditService> fromSettingsFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  const nlohmann::json settings = nlohmann::json::parse(in, nullptr, false);
  if (!settings.is_object() || !settings.contains("url") || !settings["url"].is_string()) {
    return std::nullopt;
  }
  std::optional<ImageEditService> service =
      parseImageEditAddress(settings["url"].get<std::string>());
  if (service && settings.contains("operator") && settings["operator"].is_string()) {
    service->operatorName = settings["operator"].get<std::string>();
  }
  return service;
}

// The caller sets timedOut itself; this answer always leaves it unset.
ForwardedAnswer unreachable() {
  ForwardedAnswer answer;
  answer.status = 502;
  answer.contentType = "application/json";
  const std::string body = nlohmann::json{{"error", kUnreachableServiceMessage}}.dump();
  answer.body.assign(body.begin(), body.end());
  return answer;
}

// The prefix is matched case-insensitively, and a name must be longer than the prefix:
// "X-Zezido-Job" passes, "x-zezido-" alone does not.
bool isZezidoHeader(std::string_view name) {
  constexpr std::string_view kPrefix = "x-zezido-";
  if (name.size() <= kPrefix.size()) return false;
  for (std::size_t k = 0; k < kPrefix.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(name[k])) != kPrefix[k]) return false;
  }
  return true;
}

}  // namespace

std::optional<ImageEditService> parseImageEditAddress(std::string_view address) {
  constexpr std::string_view kScheme = "http://";
  if (!address.starts_with(kScheme)) return std::nullopt;
  address.remove_prefix(kScheme.size());
  ImageEditService service;
  const std::size_t slash = address.find('/');
  std::string_view authority = address.substr(0, slash);
  service.path = slash == std::string_view::npos ? "/" : std::string(address.substr(slash));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  const std::size_t colon = authority.rfind(':');
  // An authority with ']' skips port parsing and then fails the character check below, so
  // bracketed IPv6 literals are rejected.
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    int value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole port text must parse as a number from 1 to 65535: "host:" and "host:80x" are both
    // rejected.
    if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      return std::nullopt;
    }
    service.port = value;
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  // Only letters, digits, dots and hyphens may remain in the host.
  for (char c : authority) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return std::nullopt;
  }
  // The path may hold no spaces, control characters or '#'.
  for (char c : service.path) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '#') return std::nullopt;
  }
  service.host = std::string(authority);
  return service;
}

// A set variable wins over the file: if its address is invalid, the result is nullopt and the file
// is not read. A missing operator variable gives an empty operator name.
std::optional<ImageEditService> configuredImageEditService(const EnvironmentLookup& environment) {
  const EnvironmentLookup lookup = environment ? environment : processEnvironment;
  if (const std::optional<std::string> address = lookup(kImageEditUrlVariable)) {
    std::optional<ImageEditService> service = parseImageEditAddress(*address);
    if (service) service->operatorName = lookup(kImageEditOperatorVariable).value_or("");
    return service;
  }
  std::filesystem::path folder;
  // XDG_CONFIG_HOME is tried first, then HOME/.config; with neither set, nothing is configured.
  if (const std::optional<std::string> config = lookup("XDG_CONFIG_HOME")) {
    folder = *config;
  } else if (const std::optional<std::string> home = lookup("HOME")) {
    folder = std::filesystem::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  return fromSettingsFile(folder / "zezido" / "image-edit.json");
}

ForwardedAnswer forwardToImageEditService(const ImageEditService& service,
                                          const ForwardedRequest& request,
                                          std::chrono::milliseconds limit) {
  try {
    net::io_context io;
    beast::tcp_stream stream(io);
    tcp::resolver resolver(io);
    stream.expires_after(limit);
    stream.connect(resolver.resolve(service.host, std::to_string(service.port)));

    http::request<http::vector_body<std::uint8_t>> out;
    // Every method other than POST is sent as GET.
    out.method(request.method == "POST" ? http::verb::post : http::verb::get);
    out.target(service.path);
    out.version(11);
    // The Host header always includes the port, even when it is 80.
    out.set(http::field::host, service.host + ":" + std::to_string(service.port));
    out.set(http::field::cache_control, "no-store");
    if (!request.contentType.empty()) out.set(http::field::content_type, request.contentType);
    out.body() = request.body;
    // Sets Content-Length from the copied request body.
    out.prepare_payload();
    http::write(stream, out);

    beast::flat_buffer buffer;
    http::response_parser<http::vector_body<std::uint8_t>> parser;
    // A response body over 64 MiB fails the read and ends as the 502 answer.
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream, buffer, parser);
    auto& in = parser.get();

    ForwardedAnswer answer;
    answer.status = static_cast<int>(in.result_int());
    answer.contentType = std::string(in[http::field::content_type]);
    answer.body = std::move(in.body());
    // Apart from the content type, only x-zezido- headers are passed back to the page.
    for (const auto& field : in) {
      if (isZezidoHeader(field.name_string())) {
        answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
    }
    // A shutdown error is ignored because the answer is already complete.
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return answer;
  } catch (const beast::system_error& error) {
    ForwardedAnswer answer = unreachable();
    answer.timedOut = error.code() == beast::error::timeout;
    return answer;
  } catch (const std::exception&) {
    return unreachable();
  }
}

}  // namespace zezido::host
