// The JSON form of the settings model (rules at the top of settings.h).

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "engine/common/error.h"
#include "engine/settings/settings.h"
#include "engine/settings/settings_fields.h"

namespace zezido {
namespace {

using nlohmann::json;

// Builds every refusal in one shape, for example: Invalid settings field "width": expected a
// number. It is marked noreturn, so each check below can call it and then carry on as if the value
// were valid; no reader code runs after a refusal.
[[noreturn]] void refuse(std::string_view record, std::string_view key, std::string_view what) {
  fail("Invalid " + std::string(record) + " field \"" + std::string(key) +
       "\": " + std::string(what) + ".");
}

// Gives the record-level message, such as "Invalid settings: expected a JSON object." for a
// top-level array. It names no field, because there is no key yet.
void requireObject(const json& in, std::string_view record) {
  if (!in.is_object()) fail("Invalid " + std::string(record) + ": expected a JSON object.");
}

// Whole doubles travel as integers so that 1080 stays 1080 on the page; everything else as a
// real with enough digits to read back the same double.
json numberJson(double value) {
  // Every integer up to 2^53 in size is exact in a double, so the cast to int64 loses nothing.
  // 1080.0 goes out as 1080, while 607.5, larger whole values, NaN and infinities stay reals.
  constexpr double kExactLimit = 9007199254740992.0;  // 2^53
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) <= kExactLimit) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

// ---- one value, by type ---------------------------------------------------------------------

struct Reader {
  std::string_view record;
  std::string_view key;

  // Any JSON number is taken, integer and unsigned included, so 640 and 640.0 read the same.
  void read(const json& in, double& out) const {
    if (!in.is_number()) refuse(record, key, "expected a number");
    out = in.get<double>();
  }
  // Three JSON number kinds reach here. Unsigned values above the int64 maximum are refused. Reals
  // must be finite, whole and at most 9e18 in size, a bound below 2^63, so the cast cannot
  // overflow: 2.0 reads as 2, and 1.5 is refused as not whole. Strings, booleans and null fall to
  // the last branch.
  void read(const json& in, std::int64_t& out) const {
    if (in.is_number_unsigned()) {
      if (in.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        refuse(record, key, "number out of range");
      }
      out = static_cast<std::int64_t>(in.get<std::uint64_t>());
    } else if (in.is_number_integer()) {
      out = in.get<std::int64_t>();
    } else if (in.is_number_float()) {
      const double value = in.get<double>();
      if (!std::isfinite(value) || value != std::floor(value) || std::fabs(value) > 9.0e18) {
        refuse(record, key, "expected a whole number");
      }
      out = static_cast<std::int64_t>(value);
    } else {
      refuse(record, key, "expected a whole number");
    }
  }
  // Reads through the 64-bit path first, then narrows. 1e12 is a whole real, so it passes the
  // 64-bit checks and is refused here as out of range for int.
  void read(const json& in, int& out) const {
    std::int64_t wide = 0;
    read(in, wide);
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
      refuse(record, key, "number out of range");
    }
    out = static_cast<int>(wide);
  }
  void read(const json& in, bool& out) const {
    if (!in.is_boolean()) refuse(record, key, "expected true or false");
    out = in.get<bool>();
  }
  void read(const json& in, std::string& out) const {
    if (!in.is_string()) refuse(record, key, "expected a text");
    out = in.get<std::string>();
  }
  // Enums travel as words, and parseWord decides the spelling; the tests show "MP4" refused where
  // "mp4" is taken. The unknown word is quoted back in the message.
  template <class Enum>
  requires std::is_enum_v<Enum>
  void read(const json& in, Enum& out) const {
    if (!in.is_string()) refuse(record, key, "expected a word");
    const auto word = in.get<std::string>();
    const std::optional<Enum> value = parseWord<Enum>(word);
    if (!value) refuse(record, key, "unknown value \"" + word + "\"");
    out = *value;
  }
  // Clears first so nothing from an earlier value remains. Elements go through the int reader, so
  // a bad element is reported under the list's own key, and order and repeats are kept as given.
  void read(const json& in, std::vector<int>& out) const {
    if (!in.is_array()) refuse(record, key, "expected a list of numbers");
    out.clear();
    for (const json& element : in) {
      int value = 0;
      read(element, value);
      out.push_back(value);
    }
  }
  // Only the outer shape is checked: each element must be an object. Its contents are copied
  // through without being looked at.
  void read(const json& in, std::vector<json>& out) const {
    if (!in.is_array()) refuse(record, key, "expected a list of objects");
    out.clear();
    for (const json& element : in) {
      if (!element.is_object()) refuse(record, key, "expected a list of objects");
      out.push_back(element);
    }
  }
  // Nested records go through their own from_json below, so their refusals name the nested record
  // (outputBackground, colorEdit) rather than the enclosing settings.
  void read(const json& in, OutputBackground& out) const { out = in.get<OutputBackground>(); }
  void read(const json& in, ColorEdit& out) const { out = in.get<ColorEdit>(); }
};

// The writing side mirrors Reader overload for overload. Only doubles pass through numberJson, so
// whole-valued reals come out as integers.
json valueJson(double value) { return numberJson(value); }
json valueJson(std::int64_t value) { return value; }
json valueJson(int value) { return value; }
json valueJson(bool value) { return value; }
// Enums are written as the same words Reader parses, so both directions share one mapping.
template <class Enum>
requires std::is_enum_v<Enum> json valueJson(Enum value) { return std::string(wordOf(value)); }
json valueJson(const std::vector<int>& value) { return value; }
json valueJson(const std::vector<json>& value) { return json(value); }
json valueJson(const OutputBackground& value) { return value; }
json valueJson(const ColorEdit& value) { return value; }

// A fixed-shape record: every listed key must be there, no other key may be.
class StrictObject {
 public:
  // Refuses a non-object at once. It keeps a reference to the input and a view of the record name,
  // so both must outlive this object.
  StrictObject(const json& in, std::string_view record) : in_(in), record_(record) {
    requireObject(in, record);
  }
  template <class T>
  void required(std::string_view key, T& out) {
    known_.emplace_back(key);
    const auto found = in_.find(std::string(key));
    if (found == in_.end()) refuse(record_, key, "missing");
    Reader{record_, key}.read(*found, out);
  }
  // Absent when missing or null.
  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    known_.emplace_back(key);
    out.reset();
    const auto found = in_.find(std::string(key));
    if (found == in_.end() || found->is_null()) return;
    T value{};
    Reader{record_, key}.read(*found, value);
    out = std::move(value);
  }
  // Compares against the keys registered so far, so it has to be the last call on an object. Each
  // input key is matched by a linear search of the registered names.
  void refuseUnknownKeys() const {
    for (const auto& [key, value] : in_.items()) {
      (void)value;
      if (std::find(known_.begin(), known_.end(), key) == known_.end()) {
        refuse(record_, key, "unknown field");
      }
    }
  }

 private:
  const json& in_;
  std::string_view record_;
  std::vector<std::string> known_;
};

// Reads a settings object. With `cleared`, a null value lists the field there (a patch);
// without it, null is absent (a record).
void readSettings(const json& in, ConversionSettings& out, std::vector<SettingsField>* cleared,
                  std::string_view record) {
  // Starts from an empty record, so every field absent from the input ends up absent rather than
  // keeping the caller's old value.
  requireObject(in, record);
  out = ConversionSettings{};
  std::size_t known = 0;
  // Each settings field is visited with its enum, its key and a pointer to its optional member.
  // `known` counts the input keys that matched a field, nulls included.
  settings_detail::visitSettingsFields([&](SettingsField field, std::string_view key, auto member) {
    const auto found = in.find(std::string(key));
    if (found == in.end()) return;
    ++known;
    if (found->is_null()) {
      if (cleared) cleared->push_back(field);
      return;
    }
    // The member is an optional while Reader reads the plain type, so the value is read into its
    // value_type first and stored only after the read succeeds.
    typename std::remove_reference_t<decltype(out.*member)>::value_type value{};
    Reader{record, key}.read(*found, value);
    out.*member = std::move(value);
  });
  // Keys of a JSON object are unique, so when every key matched a field nothing is unknown.
  // Otherwise some key is not a field, and the second pass finds and refuses it:
  // {"width":null,"colour":"red"} counts 1 of 2 and fails on "colour".
  if (known == in.size()) return;
  for (const auto& entry : in.items()) {
    const std::string& key = entry.key();
    bool isField = false;
    settings_detail::visitSettingsFields(
        [&](SettingsField, std::string_view name, auto) { isField = isField || name == key; });
    if (!isField) refuse(record, key, "unknown field");
  }
}

// Writes only the fields that are present, so absent stays absent while a present zero or false is
// still written.
json writeSettings(const ConversionSettings& settings) {
  json out = json::object();
  settings_detail::visitSettingsFields([&](SettingsField, std::string_view key, auto member) {
    const auto& value = settings.*member;
    if (value) out[std::string(key)] = valueJson(*value);
  });
  return out;
}

}  // namespace

// ---- settings and patches -------------------------------------------------------------------

void to_json(nlohmann::json& json, const ConversionSettings& settings) {
  json = writeSettings(settings);
}

void from_json(const nlohmann::json& json, ConversionSettings& settings) {
  readSettings(json, settings, nullptr, "settings");
}

// Values are written first. Each cleared field then gets null unless its key already holds a
// value, so a value wins over a clear of the same field; a field with an empty name is skipped.
void to_json(nlohmann::json& json, const SettingsPatch& patch) {
  json = writeSettings(patch.values);
  for (SettingsField field : patch.cleared) {
    const std::string key(fieldName(field));
    if (!key.empty() && !json.contains(key)) json[key] = nullptr;
  }
}

void from_json(const nlohmann::json& json, SettingsPatch& patch) {
  // readSettings only appends to the cleared list, so the list is emptied here first.
  patch.cleared.clear();
  readSettings(json, patch.values, &patch.cleared, "settings patch");
}

// ---- nested records -------------------------------------------------------------------------

void to_json(nlohmann::json& json, const OutputBackground& background) {
  json = {{"color", background.color}, {"transparent", background.transparent}};
}

void from_json(const nlohmann::json& json, OutputBackground& background) {
  // Both keys are required and no others are allowed, so {"color":"#000000"} is refused with
  // transparent reported missing.
  StrictObject object(json, "outputBackground");
  object.required("color", background.color);
  object.required("transparent", background.transparent);
  object.refuseUnknownKeys();
}

void to_json(nlohmann::json& json, const ColorEdit& edit) {
  // Tolerance and feather go through numberJson, so a feather of 0 comes out as the integer 0.
  json = {{"mode", valueJson(edit.mode)},
          {"source", edit.source},
          {"replacement", edit.replacement},
          {"tolerance", numberJson(edit.tolerance)},
          {"feather", numberJson(edit.feather)}};
}

void from_json(const nlohmann::json& json, ColorEdit& edit) {
  StrictObject object(json, "colorEdit");
  object.required("mode", edit.mode);
  object.required("source", edit.source);
  object.required("replacement", edit.replacement);
  object.required("tolerance", edit.tolerance);
  object.required("feather", edit.feather);
  object.refuseUnknownKeys();
}

void to_json(nlohmann::json& json, const TargetFrame& frame) {
  json = {{"width", frame.width}, {"height", frame.height}, {"fit", valueJson(frame.fit)}};
}

void from_json(const nlohmann::json& json, TargetFrame& frame) {
  StrictObject object(json, "target frame");
  object.required("width", frame.width);
  object.required("height", frame.height);
  object.required("fit", frame.fit);
  object.refuseUnknownKeys();
}

void to_json(nlohmann::json& json, const ItemFacts& item) {
  // Duration and cursor are always written. The audio, bitrate, frame-rate, input-format and
  // sequence facts are written only when present. durationSeconds and cursorSeconds travel as
  // "duration" and "cursor".
  json = nlohmann::json::object();
  json["kind"] = valueJson(item.kind);
  json["width"] = item.width;
  json["height"] = item.height;
  json["duration"] = numberJson(item.durationSeconds);
  json["audio"] = item.audio;
  if (item.audioRate) json["audioRate"] = *item.audioRate;
  if (item.audioChannels) json["audioChannels"] = *item.audioChannels;
  if (item.audioBitrate) json["audioBitrate"] = *item.audioBitrate;
  if (item.videoBitrate) json["videoBitrate"] = *item.videoBitrate;
  if (item.frameRate) json["frameRate"] = numberJson(*item.frameRate);
  if (item.inputFormat) json["inputFormat"] = *item.inputFormat;
  json["cursor"] = numberJson(item.cursorSeconds);
  if (item.sequenceSeconds) json["sequenceSeconds"] = numberJson(*item.sequenceSeconds);
}

// The facts are a view of the larger item record, so keys that are not facts are ignored here.
void from_json(const nlohmann::json& json, ItemFacts& item) {
  StrictObject object(json, "item");
  object.required("kind", item.kind);
  object.required("width", item.width);
  object.required("height", item.height);
  object.required("duration", item.durationSeconds);
  object.required("audio", item.audio);
  object.optional("audioRate", item.audioRate);
  object.optional("audioChannels", item.audioChannels);
  object.optional("audioBitrate", item.audioBitrate);
  object.optional("videoBitrate", item.videoBitrate);
  object.optional("frameRate", item.frameRate);
  object.optional("inputFormat", item.inputFormat);
  // The cursor is read as an optional, so a missing or null cursor becomes 0 seconds instead of a
  // refusal.
  std::optional<double> cursor;
  object.optional("cursor", cursor);
  item.cursorSeconds = cursor.value_or(0);
  object.optional("sequenceSeconds", item.sequenceSeconds);
}

void to_json(nlohmann::json& json, const EncodeCapabilities& capabilities) {
  json = {{"h264", capabilities.h264},
          {"vp9", capabilities.vp9},
          {"aac", capabilities.aac},
          {"opus", capabilities.opus}};
}

// All four flags are required; a missing one is refused, not taken as false.
void from_json(const nlohmann::json& json, EncodeCapabilities& capabilities) {
  StrictObject object(json, "capabilities");
  object.required("h264", capabilities.h264);
  object.required("vp9", capabilities.vp9);
  object.required("aac", capabilities.aac);
  object.required("opus", capabilities.opus);
  object.refuseUnknownKeys();
}

void to_json(nlohmann::json& json, const InitialSettings& initial) {
  // The settings object is nested through the ConversionSettings to_json above. The notice key
  // appears only when there is a notice.
  json = {{"settings", initial.settings}};
  if (initial.formatNotice) json["formatNotice"] = *initial.formatNotice;
}

void to_json(nlohmann::json& json, const FormatCatalogue& catalogue) {
  json = nlohmann::json::object();
  // The placeholder exists only for per-file formats: an empty value, a fixed label, and disabled.
  // Groups are always written, as an empty array when there are none, and options keep the
  // catalogue's order.
  if (catalogue.perFileFormats) {
    json["placeholder"] = {
        {"value", ""}, {"label", std::string(kPerFileFormatsLabel)}, {"disabled", true}};
  }
  nlohmann::json groups = nlohmann::json::array();
  for (const FormatGroup& group : catalogue.groups) {
    nlohmann::json options = nlohmann::json::array();
    for (const FormatChoice& choice : group.choices) {
      options.push_back({{"value", valueJson(choice.format)}, {"label", choice.label}});
    }
    groups.push_back({{"label", group.label}, {"options", std::move(options)}});
  }
  json["groups"] = std::move(groups);
}

// ---- words ----------------------------------------------------------------------------------

#define ZEZIDO_WORD_JSON(Enum)                                                \
  void to_json(nlohmann::json& json, Enum value) { json = valueJson(value); } \
  void from_json(const nlohmann::json& json, Enum& value) {                   \
    Reader{"word", #Enum}.read(json, value);                                  \
  }

// Each listed enum gets a to_json and a from_json in this namespace, where nlohmann finds them by
// argument-dependent lookup. Reading uses the record "word" and the enum's name as key, giving for
// example: Invalid word field "OutputFormat": unknown value "jpeg".
ZEZIDO_WORD_JSON(OutputFormat)
ZEZIDO_WORD_JSON(ResizeMode)
ZEZIDO_WORD_JSON(FrameFit)
ZEZIDO_WORD_JSON(IconFit)
ZEZIDO_WORD_JSON(VideoBitrateMode)
ZEZIDO_WORD_JSON(AudioPreset)
ZEZIDO_WORD_JSON(GifLoop)
ZEZIDO_WORD_JSON(ImageMode)
ZEZIDO_WORD_JSON(FramePosition)
ZEZIDO_WORD_JSON(ColorEditMode)
ZEZIDO_WORD_JSON(ItemKind)
#undef ZEZIDO_WORD_JSON

}  // namespace zezido
