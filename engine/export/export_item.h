#pragma once
// exportItem: the one entry through which export runs and measured previews convert one item.
// It checks the request, routes it to its converter in a fixed order, and returns the output
// bytes; a failed or cancelled export returns nothing.
//
// A format this build cannot write fails with kConverterUnavailableMessage at its step of the
// routing.
//
// Thread rules: runs on the calling thread (a job thread, never the workspace strand); keeps no
// state between calls. The cancel token may fire from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/export/export_types.h"
#include "engine/image/collaborators.h"
#include "engine/settings/settings.h"

namespace zezido {

// How an export may use the machine. The defaults are what the workspace uses.
struct ExportOptions {
  // Threads the video and audio codecs and the scaler may use; 0 gives them one per core. A
  // caller running several exports at once gives each a share of the cores.
  int threads = 0;
};

inline constexpr std::string_view kConverterUnavailableMessage =
    "This output is not available in this build of Zezido.";

// Fails (EngineError) with the routing messages, any converter's messages, AbortError
// "Cancelled" when `signal` fired between steps, or AbortError "Conversion has been canceled."
// when it fired while a transcode ran.
ConversionOutput exportItem(const ExportItem& item, const ConversionSettings& settings,
                            const ExportProgress& onProgress = {},
                            const CancelToken& signal = CancelToken());
// The same with `options` (exportItem uses the defaults).
ConversionOutput exportItemWith(const ExportItem& item, const ConversionSettings& settings,
                                const ExportOptions& options, const ExportProgress& onProgress = {},
                                const CancelToken& signal = CancelToken());

}  // namespace zezido
