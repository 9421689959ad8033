// zezido: the desktop program. Start-up order: codec worker children first (a worker is the small
// zezido-worker beside us, or, without it, this same executable started again), then the
// command-line subcommands, then the host: its context (the registries, the command table, the
// asset table and the bridge) is built on a thread with an 8 MiB stack, and then the window (or,
// with --serve, a plain wait) runs until the end. The window's toolkit lives in a plugin loaded
// only by window mode, so that the workers, the command line and serve mode start without it.

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "engine/media/ffmpeg_handles.h"
#include "engine/worker/worker_kinds.h"
#include "host/allocator.h"
#include "host/host.h"
#include "host/image_edit/image_edit_service.h"
#include "host/lab/codec_lab.h"
#include "host/platform/scripted_dialogs.h"
#include "host/window_plugin.h"
#include "host/workspace_bridge/workspace_bridge.h"

// Leaks inside third-party libraries that we cannot free (fontconfig keeps what it parsed from
// its configuration once pango drew text; x265 keeps buffers of every opened encoder). Read by
// LeakSanitizer in the sanitizer build, so that the end-to-end runs judge our own memory only;
// unused otherwise.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n"
         "leak:libfontconfig.so\n";
}

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kStartFailureStatus = 101;

constexpr std::string_view kUsage =
    "Usage: zezido [--port N]            open the Zezido window\n"
    "       zezido --serve [--port N]    serve the page on 127.0.0.1 and print its address\n"
    "              [--scripted-dialogs FILE]  (tests) pickers answer from FILE, as does\n"
    "                                    ZEZIDO_TEST_PICKS=FILE\n"
    "       zezido convert|probe ...     command-line conversion and probing\n"
    "       zezido --help\n";

struct Options {
  bool serve = false;
  bool help = false;
  int port = 0;
  std::string scriptedDialogs;  // serve mode: a script of picker answers, for tests
};

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--serve") {
      options.serve = true;
    } else if (arg == "--scripted-dialogs") {
      if (i + 1 >= argc) {
        std::fputs("zezido: --scripted-dialogs needs a file\n", stderr);
        return false;
      }
      options.scriptedDialogs = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--port" || arg.starts_with("--port=")) {
      std::string_view value;
      if (arg == "--port") {
        if (i + 1 >= argc) {
          std::fputs("zezido: --port needs a number\n", stderr);
          return false;
        }
        value = argv[++i];
      } else {
        value = arg.substr(std::strlen("--port="));
      }
      int port = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port < 1 || port > 65535) {
        std::fputs("zezido: --port needs a number from 1 to 65535\n", stderr);
        return false;
      }
      options.port = port;
    } else {
      std::fprintf(stderr, "zezido: unknown argument %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

// Builds the host on its own thread with an 8 MiB stack.
struct ContextBuild {
  zezido::host::HostOptions options;
  std::unique_ptr<zezido::host::Host> host;
  std::string error;
};

void* buildContext(void* raw) {
  auto* build = static_cast<ContextBuild*>(raw);
  try {
    build->host = std::make_unique<zezido::host::Host>(build->options);
  } catch (const std::exception& error) {
    build->error = error.what();
  } catch (...) {
    build->error = "unknown failure";
  }
  return nullptr;
}

// The workspace commands and their snapshot event, in both modes. Declared after the host so
// that it goes first, once the host's server has stopped.
// Stops the host's server (idempotent) before the bridge goes, so no command runs on it then.
struct WorkspaceDetach {
  zezido::host::Host* host;
  void operator()(zezido::host::WorkspaceBridge* bridge) const {
    host->stop();
    delete bridge;
  }
};
// Folder destinations are offered in the window, and in serve mode only when the folder panel is
// scripted (a browser has no host folder panel to show).
std::unique_ptr<zezido::host::WorkspaceBridge, WorkspaceDetach> attachWorkspace(
    zezido::host::Host& host, bool offerFolders) {
  return {new zezido::host::WorkspaceBridge(host, offerFolders
                                                      ? zezido::host::FolderDestinations::kOffered
                                                      : zezido::host::FolderDestinations::kHidden),
          WorkspaceDetach{&host}};
}

// The codec lab's commands, in both modes, over the workspace's capability cache. Declared after
// the workspace so that it goes first: its running conversions are cancelled and the server
// stopped before the lab goes.
struct LabDetach {
  zezido::host::Host* host;
  void operator()(zezido::host::CodecLab* lab) const {
    lab->cancelAll();
    host->stop();
    delete lab;
  }
};
std::unique_ptr<zezido::host::CodecLab, LabDetach> attachLab(
    zezido::host::Host& host, zezido::host::WorkspaceBridge& workspace) {
  return {new zezido::host::CodecLab(host.commands(), host.media(), workspace.capabilities()),
          LabDetach{&host}};
}

// 0 on success; otherwise the exit status, after writing the reason on standard error.
int startHost(ContextBuild& build) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_t thread{};
  const bool started = pthread_attr_setstacksize(&attributes, kContextStackBytes) == 0 &&
                       pthread_create(&thread, &attributes, buildContext, &build) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return kStartFailureStatus;
  }
  pthread_join(thread, nullptr);
  if (!build.host) {
    std::fprintf(stderr, "zezido: %s\n", build.error.c_str());
    return kStartFailureStatus;
  }
  return 0;
}

int serve(const Options& options) {
  // Block the stop signals before any thread exists, so every thread inherits the mask and only
  // sigwait below receives them.
  // A shell starts background jobs with SIGINT ignored, and an ignored signal is discarded even
  // while blocked: restore the default disposition so that sigwait receives it.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Serve mode has no native panels; the end-to-end tests script what the pickers answer.
  std::unique_ptr<zezido::host::ScriptedDialogs> scripted;
  std::string script = options.scriptedDialogs;
  if (const char* fromEnvironment = std::getenv("ZEZIDO_TEST_PICKS");
      script.empty() && fromEnvironment) {
    script = fromEnvironment;
  }
  if (!script.empty()) {
    try {
      scripted = zezido::host::ScriptedDialogs::fromFile(script);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "zezido: %s\n", error.what());
      return 2;
    }
  }

  ContextBuild build{.options = {.port = options.port,
                                 .windowMode = false,
                                 .imageEditService = zezido::host::configuredImageEditService()}};
  if (int status = startHost(build)) return status;
  if (scripted) build.host->setDialogs(scripted.get());
  const auto workspace = attachWorkspace(*build.host, scripted != nullptr);
  const auto lab = attachLab(*build.host, *workspace);

  std::printf("%s\n", build.host->pageAddress().c_str());
  std::fflush(stdout);
  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  lab->cancelAll();  // a conversion in progress would hold the server's stop up
  build.host->stop();
  build.host->setDialogs(nullptr);
  return 0;
}

// The window backend is a plugin beside the executable (host/platform/window.h), loaded first so
// that a missing one stops the launch before the host starts.
int openWindow(const Options& options, int argc, char** argv) {
  std::optional<zezido::host::WindowPlugin> window;
  try {
    window.emplace(zezido::host::WindowPlugin::besideExecutable());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "could not launch Zezido codec lab: %s\n", error.what());
    return kStartFailureStatus;
  }
  ContextBuild build{.options = {.port = options.port,
                                 .windowMode = true,
                                 .imageEditService = zezido::host::configuredImageEditService()}};
  if (int status = startHost(build)) return status;
  const auto workspace = attachWorkspace(*build.host, true);
  const auto lab = attachLab(*build.host, *workspace);
  try {
    const int status = window->run(*build.host, argc, argv);
    lab->cancelAll();
    build.host->stop();
    return status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "could not launch Zezido codec lab: %s\n", error.what());
    return kStartFailureStatus;
  }
}

}  // namespace

int main(int argc, char** argv) {
  zezido::host::limitAllocatorArenas();  // before any thread
  if (auto status = zezido::worker::runIfWorker(argc, argv)) return *status;
  if (argc >= 2) {
    const std::string_view command = argv[1];
    for (std::string_view cliCommand : {"convert", "probe", "preview", "ask", "join"}) {
      if (command == cliCommand) return zezido::cli::run(argc, argv);
    }
  }
  zezido::media::silenceFfmpegLog();
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  if (options.help) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  return options.serve ? serve(options) : openWindow(options, argc, argv);
}
