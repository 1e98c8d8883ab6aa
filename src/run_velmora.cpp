// Process entry: either the Streamlink command line (for the live recorder,
// which runs this executable as its child) or the desktop application.
#include <filesystem>
#include <string>
#include <vector>

#include "app/sidecar.h"

namespace velmora {
int run_main(int argc, char** argv);
}

namespace {

// The folder of this executable, without asking Qt (sidecar mode creates no Qt object).
std::string executable_dir(const char* argv0) {
  std::error_code error;
#ifndef _WIN32
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return self.parent_path().string();
#endif
  if (!argv0) return {};
  const auto absolute = std::filesystem::absolute(argv0, error);
  return error ? std::string() : absolute.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (const auto streamlink_arguments = velmora::streamlink_sidecar_arguments(arguments)) {
    return velmora::run_streamlink_sidecar(executable_dir(argc > 0 ? argv[0] : nullptr), *streamlink_arguments);
  }
  return velmora::run_main(argc, argv);
}
