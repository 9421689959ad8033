#pragma once
// The native media plugin ("native-media"): the bridge to a phone's own media engine (picking
// clips, exporting with the device's encoders, sharing, saving to Photos). Its commands are
// addressed as "plugin:native-media|<command>", each with one argument `payload` (a JSON value)
// that the plugin forwards to the engine under a method name.
//
// The desktop has no such engine. Its handle, NativeMedia, answers the platform query with
// {"available": false} and refuses every other method with kNativeMediaUnavailable, so the page's
// native paths stay idle and it converts with its own engine.
//
// The page may call only the commands of the permission set (kPagePermittedNativeCommands, just
// get_platform): the others are not in the page's command table, so the bridge refuses them
// before they reach the plugin.

#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "host/bridge/commands.h"

namespace zezido::host {

inline constexpr std::string_view kNativeMediaPlugin = "native-media";
inline constexpr std::string_view kNativeMediaPrefix = "plugin:native-media|";
inline constexpr std::string_view kNativeMediaUnavailable =
    "Native mobile media is available only on iOS and Android";

// One command of the plugin: its name after the prefix and the engine method it forwards to.
struct NativeMediaCommand {
  std::string_view command;
  std::string_view method;
  std::string_view resultShape;  // the page's TypeScript type of the answer
  std::string_view summary;
};

// The plugin's command contract, in the order the page's client lists its operations.
inline constexpr std::array<NativeMediaCommand, 12> kNativeMediaCommands{{
    {"get_platform", "platform", "NativePlatform",
     "the device's media engine: `{available: false}` on the desktop"},
    {"pick_media", "pickMedia", "NativePickResult", "picks clips and photos on the device"},
    {"load_fixture", "loadFixture", "NativeSource",
     "the engine's test clip or photo (`{kind}`), or a sample file (`{base64, name}`)"},
    {"thumbnail", "thumbnail", "NativeThumbnail", "a still of a source or export as a data URL"},
    {"read_media", "readMedia", "NativeMediaBytes", "a source's or export's bytes in Base64"},
    {"export_clip", "exportClip", "NativeExport",
     "exports a clip (MP4 or M4A) or a photo with the device's encoders"},
    {"cancel_export", "cancelExport", "NativeCancelAnswer", "asks the running export to stop"},
    {"release_export", "releaseExport", "unknown", "forgets an export"},
    {"store_export", "storeExport", "NativeExport", "keeps bytes made elsewhere as an export"},
    {"preview_media", "previewMedia", "unknown", "shows a source or export natively"},
    {"share_export", "shareExport", "NativeShareAnswer", "opens the share sheet"},
    {"save_to_photos", "saveToPhotos", "unknown", "saves exports to Photos"},
}};

// The commands the page may call: the platform query only.
inline constexpr std::array<std::string_view, 1> kPagePermittedNativeCommands{"get_platform"};

// "plugin:native-media|<command>".
std::string nativeMediaCommandName(std::string_view command);

// The desktop handle of the plugin. Stateless and thread-safe; the commands run on bridge
// workers and answer at once.
class NativeMedia {
 public:
  // Answers an engine method: "platform" → {"available": false}; every other method (known or
  // not) fails with EngineError kNativeMediaUnavailable.
  nlohmann::ordered_json call(std::string_view method, const nlohmann::json& payload) const;
};

// Adds to `table` the plugin commands named in `permitted` (command names after the prefix),
// each forwarding its `payload` to `plugin` under its method name. `plugin` must outlive the
// table's use.
void addNativeMediaCommands(CommandTable& table, const NativeMedia& plugin,
                            std::span<const std::string_view> permitted =
                                kPagePermittedNativeCommands);

}  // namespace zezido::host
