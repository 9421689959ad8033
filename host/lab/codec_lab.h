#pragma once
// The codec lab's commands: the diagnostic page asks the engine which codecs this machine can
// encode and decode, probes a file it uploaded (or the generated test clip), and runs a real,
// verified conversion of it, with progress and cancel. They call the same engine functions the
// workspace uses (checkCodecSupport, probeMedia, makeSyntheticClip, transcodeMedia) and share
// the host's capability cache and media store; the lab keeps no workspace and subscribes to no
// event (the session's one event stream belongs to the workspace page), so progress is asked for.
//
// Bytes: an uploaded file or test clip is held once under an opaque file id until the page
// releases it; an output is published in the media store ("/media/<id>", with Range) under the
// download name "zezido-output.<format>" until the page releases it.
//
// Thread rules: every command runs on a bridge worker; lab_convert blocks its worker for the
// whole conversion, and lab_cancel_conversion (on another worker) reaches inside it. Thread-safe.
// Call cancelAll() before the host's server stops, so that no conversion holds it up; destroy
// the lab after the server has stopped.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/common/bytes.h"
#include "engine/probe/capabilities.h"
#include "host/bridge/commands.h"
#include "host/bridge/media_store.h"

namespace zezido::host {

// The lab's input limit: whole files in memory, as the page says ("this lab limits inputs to
// 100 MB").
inline constexpr std::size_t kLabInputLimitBytes = 104'857'600;
inline constexpr std::string_view kLabInputTooLarge =
    "Please use a file smaller than 100 MB for this memory-buffered prototype.";

class CodecLab {
 public:
  // Adds the lab_* commands to `commands`. The table, store and cache must outlive the lab.
  CodecLab(CommandTable& commands, MediaStore& media, Capabilities& capabilities);
  ~CodecLab();
  CodecLab(const CodecLab&) = delete;
  CodecLab& operator=(const CodecLab&) = delete;

  // Cancels every running conversion (they end with "Conversion has been canceled.").
  void cancelAll();

  // For tests: files and outputs the lab holds now.
  std::size_t heldFiles() const;
  std::size_t heldOutputs() const;

 private:
  struct File {
    std::string name;
    SharedBytes bytes;
  };
  struct Running;

  void addCommands();
  std::string keepFile(std::string name, SharedBytes bytes);
  File fileOf(const std::string& fileId) const;
  std::shared_ptr<Running> startRunning(const std::string& conversionId);
  void endRunning(const std::string& conversionId);
  void cancelConversion(const std::string& conversionId);

  CommandTable& commands_;
  MediaStore& media_;
  Capabilities& capabilities_;

  mutable std::mutex mutex_;  // guards everything below; never held across engine work
  std::map<std::string, File> files_;
  std::set<std::string> outputs_;  // media ids the lab published
  std::map<std::string, std::shared_ptr<Running>> running_;
  // Cancels that arrived before their conversion did (the page's two requests may cross); a
  // conversion that starts under such an id is cancelled at once. The oldest are forgotten.
  std::deque<std::string> cancelledEarly_;
};

}  // namespace zezido::host
