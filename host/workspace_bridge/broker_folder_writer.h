#pragma once
// The save loop's folder writer over the host's export-folder broker, in process: the output
// buffer is handed to the broker as it is (no text encoding, no copy), which creates the file,
// writes it and flushes it to stable storage.
//
// Thread-safe (the broker serialises its writes). `directories` must outlive the writer.

#include <optional>
#include <string>

#include "host/export_directories.h"
#include "sources_output/destinations/save_loop.h"

namespace zezido::host {

class BrokerFolderWriter final : public destinations::FolderWriter {
 public:
  explicit BrokerFolderWriter(ExportDirectories& directories) : directories_(directories) {}

  // Host failures come out as EngineError carrying the broker's plain message.
  std::optional<std::string> write(const std::string& token, const std::string& name,
                                   const SharedBytes& bytes,
                                   destinations::ConflictPolicy policy) override {
    return directories_.write(token, name, bytes, policy);
  }

 private:
  ExportDirectories& directories_;
};

}  // namespace zezido::host
