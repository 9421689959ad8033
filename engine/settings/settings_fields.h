/*
 * Hands a caller-supplied visitor one triple per ConversionSettings field (its SettingsField tag,
 * its JSON key and a pointer to the member), in declaration order. Each member has its own
 * std::optional type, so the visitor must be generic, such as a lambda taking auto parameters, and
 * each call is instantiated for that field's type. A field added to the record or the enum but not
 * listed here is never seen by any code that walks this list.
 */
#pragma once
// Internal to engine/settings: the one list of ConversionSettings fields, walked by the patch
// merge and the JSON form so that neither can forget a field. Keep it in record order.

#include "engine/settings/settings.h"

namespace zezido::settings_detail {

// Calls f(SettingsField, std::string_view jsonKey, member pointer) once per field.
template <class F>
void visitSettingsFields(F&& f) {
  using S = ConversionSettings;
  // Each key string must spell the member's own name exactly, since the JSON form uses the
  // record's field names as its keys.
  f(SettingsField::kFormat, "format", &S::format);
  f(SettingsField::kStart, "start", &S::start);
  f(SettingsField::kEnd, "end", &S::end);
  f(SettingsField::kMute, "mute", &S::mute);
  f(SettingsField::kResizeMode, "resizeMode", &S::resizeMode);
  f(SettingsField::kWidth, "width", &S::width);
  f(SettingsField::kHeight, "height", &S::height);
  f(SettingsField::kFit, "fit", &S::fit);
  f(SettingsField::kPreventUpscale, "preventUpscale", &S::preventUpscale);
  f(SettingsField::kAspectLocked, "aspectLocked", &S::aspectLocked);
  f(SettingsField::kAspectRatio, "aspectRatio", &S::aspectRatio);
  f(SettingsField::kQuality, "quality", &S::quality);
  f(SettingsField::kWebpLossless, "webpLossless", &S::webpLossless);
  f(SettingsField::kVideoBitrateMode, "videoBitrateMode", &S::videoBitrateMode);
  f(SettingsField::kVideoBitrate, "videoBitrate", &S::videoBitrate);
  f(SettingsField::kAudioPreset, "audioPreset", &S::audioPreset);
  f(SettingsField::kAudioBitrate, "audioBitrate", &S::audioBitrate);
  f(SettingsField::kAudioSampleRate, "audioSampleRate", &S::audioSampleRate);
  f(SettingsField::kAudioChannels, "audioChannels", &S::audioChannels);
  f(SettingsField::kGifFps, "gifFps", &S::gifFps);
  f(SettingsField::kGifColors, "gifColors", &S::gifColors);
  f(SettingsField::kGifDither, "gifDither", &S::gifDither);
  f(SettingsField::kGifLoop, "gifLoop", &S::gifLoop);
  f(SettingsField::kGifRepeat, "gifRepeat", &S::gifRepeat);
  f(SettingsField::kGifZoom, "gifZoom", &S::gifZoom);
  // outputBackground and colorEdit are each passed as a single optional of a whole struct, which
  // keeps the header's rule that they are always exchanged whole.
  f(SettingsField::kOutputBackground, "outputBackground", &S::outputBackground);
  f(SettingsField::kColorEdit, "colorEdit", &S::colorEdit);
  f(SettingsField::kImageMode, "imageMode", &S::imageMode);
  f(SettingsField::kFramePosition, "framePosition", &S::framePosition);
  f(SettingsField::kFrameTime, "frameTime", &S::frameTime);
  f(SettingsField::kFrameNumber, "frameNumber", &S::frameNumber);
  f(SettingsField::kSequenceFps, "sequenceFps", &S::sequenceFps);
  f(SettingsField::kIconSizes, "iconSizes", &S::iconSizes);
  f(SettingsField::kIconFit, "iconFit", &S::iconFit);
  // Layers comes last; its elements are raw JSON objects, so the visitor sees them untyped.
  f(SettingsField::kLayers, "layers", &S::layers);
}

}  // namespace zezido::settings_detail
