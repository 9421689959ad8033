#include "host/linux/window_rules.h"

#include <glib.h>

#include <nlohmann/json.hpp>

#include "host/linux/gobject_ptr.h"

namespace zezido::host::gtk {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Follows our origin with nothing that could change the host or port.
bool isOwnOriginAddress(std::string_view uri, std::string_view origin) {
  if (!startsWith(uri, origin)) return false;
  const std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string plainName(std::string_view suggested) {
  std::string name(suggested);
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

}  // namespace

bool isPageAddress(std::string_view uri, std::string_view origin) {
  if (origin.empty()) return false;
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  constexpr std::string_view kBlob = "blob:";
  if (startsWith(uri, kBlob)) {
    const std::string_view inner = uri.substr(kBlob.size());
    return startsWith(inner, origin) && inner.size() > origin.size() && inner[origin.size()] == '/';
  }
  return isOwnOriginAddress(uri, origin);
}

bool isLabAddress(std::string_view uri, std::string_view origin) {
  if (origin.empty() || !isOwnOriginAddress(uri, origin)) return false;
  std::string_view rest = uri.substr(origin.size());
  rest = rest.substr(0, rest.find('#'));
  if (startsWith(rest, "/")) rest.remove_prefix(1);
  if (!startsWith(rest, "?")) return false;  // another path, or no query
  std::string_view query = rest.substr(1);
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    if (pair.substr(0, pair.find('=')) == "lab") return true;
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return false;
}

std::string freeDownloadPath(const std::string& folder, std::string_view suggestedName,
                             const std::function<bool(const std::string&)>& taken) {
  const std::string name = plainName(suggestedName);
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::string candidate = base + name;
  if (!taken(candidate)) return candidate;

  // "clip.mp4" → "clip (2).mp4"; a leading dot starts a name, not an extension (".profile (2)").
  const std::size_t dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0;
  const std::string stem = hasExtension ? name.substr(0, dot) : name;
  const std::string extension = hasExtension ? name.substr(dot) : std::string();
  for (unsigned number = 2;; ++number) {
    candidate = base + stem + " (" + std::to_string(number) + ")" + extension;
    if (!taken(candidate)) return candidate;
  }
}

std::vector<std::string> pathsFromUris(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    GCharPtr path(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
    if (path) paths.emplace_back(path.get());
  }
  return paths;
}

std::vector<std::string> splitTestDropList(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string_view entry = list.substr(0, colon);
    if (!entry.empty()) paths.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return paths;
}

std::optional<std::string> testWorkspaceSummary(std::string_view delivery) {
  const nlohmann::json parsed = nlohmann::json::parse(delivery, nullptr, false);
  if (!parsed.is_object() || parsed.value("event", "") != "zezido-workspace") return std::nullopt;
  try {
    const nlohmann::json& state = parsed.at("payload").at("state");
    const nlohmann::json& derived = parsed.at("payload").at("derived");
    nlohmann::json summary;
    summary["items"] = nlohmann::json::array();
    nlohmann::json current = nullptr;
    for (const nlohmann::json& item : state.at("items")) {
      summary["items"].push_back(item.at("name"));
      if (item.at("id") == derived.at("currentItem")) current = item.at("name");
    }
    summary["selected"] = state.at("selected").size();
    summary["current"] = current;
    summary["batchEditor"] = derived.at("batchEditor").get<bool>();
    summary["filesDialog"] = state.at("showFiles").get<bool>();
    summary["busy"] = state.at("busy").get<bool>();
    summary["message"] = state.at("message").get<std::string>();
    // The preview panel: "ready" once a measured preview made for the item as it stands is
    // shown, "pending" before, null without a panel.
    const auto panel = derived.find("previewPanel");
    if (panel != derived.end() && panel->is_object()) {
      const bool ready = panel->value("current", false) && !panel->value("loading", false);
      summary["preview"] = ready ? "ready" : "pending";
    } else {
      summary["preview"] = nullptr;
    }
    // The titles in the Layers section shown now, null without one.
    const auto layers = derived.find("layersEditor");
    if (layers != derived.end() && layers->is_object()) {
      summary["layers"] = nlohmann::json::array();
      for (const nlohmann::json& row : layers->at("layers")) summary["layers"].push_back(row.at("title"));
    } else {
      summary["layers"] = nullptr;
    }
    return summary.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace zezido::host::gtk
