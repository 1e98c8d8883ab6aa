/*
 * Lets the executable stand in for the Streamlink command line. The sidecar switch is taken out of
 * the arguments, the Streamlink program is looked up, and the remaining arguments are passed to
 * it. On Windows it runs as a child process whose exit code is handed on; elsewhere it replaces
 * this process, so a successful start never returns.
 */
#include "app/sidecar.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#ifdef _WIN32
#include <QProcess>
#include <QStringList>
#else
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace velmora {
namespace {

#ifdef _WIN32
constexpr char STREAMLINK_NAME[] = "streamlink.exe";
constexpr char PATH_SEPARATOR = ';';
#else
constexpr char STREAMLINK_NAME[] = "streamlink";
constexpr char PATH_SEPARATOR = ':';
#endif

bool is_program(const std::filesystem::path& path) {
  // With an error code the check does not throw, so a path that cannot be examined simply counts
  // as no program.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
#ifdef _WIN32
  return true;
#else
  return ::access(path.c_str(), X_OK) == 0;
#endif
}

}  // namespace

std::optional<std::vector<std::string>> streamlink_sidecar_arguments(const std::vector<std::string>& arguments) {
  auto found = std::find(arguments.begin(), arguments.end(), std::string(STREAMLINK_SIDECAR_SWITCH));
  if (found == arguments.end()) return std::nullopt;
  // For "a, switch, b, switch" the result is "a, b, switch": a later switch is passed on as an
  // ordinary argument.
  std::vector<std::string> rest(arguments.begin(), found);
  rest.insert(rest.end(), std::next(found), arguments.end());
  return rest;
}

std::string find_streamlink(const std::string& executable_dir) {
  if (!executable_dir.empty()) {
    const auto beside = std::filesystem::path(executable_dir) / STREAMLINK_NAME;
    if (is_program(beside)) return beside.string();
  }
  const char* search_path = std::getenv("PATH");
  if (!search_path) return {};
  const std::string path_list = search_path;
  size_t start = 0;
  // For "/a:/b" the pieces start at 0 and 3; the next start, 6, lies past the length 5 and ends
  // the loop. Empty pieces are skipped.
  while (start <= path_list.size()) {
    size_t end = path_list.find(PATH_SEPARATOR, start);
    if (end == std::string::npos) end = path_list.size();
    const std::string folder = path_list.substr(start, end - start);
    if (!folder.empty()) {
      const auto candidate = std::filesystem::path(folder) / STREAMLINK_NAME;
      if (is_program(candidate)) return candidate.string();
    }
    start = end + 1;
  }
  return {};
}

int run_streamlink_sidecar(const std::string& executable_dir, const std::vector<std::string>& arguments) {
  const std::string program = find_streamlink(executable_dir);
  if (program.empty()) {
    std::fprintf(stderr, "velmora: Streamlink is not installed (looked beside the program and on the search path)\n");
    return 127;
  }
#ifdef _WIN32
  QStringList list;
  for (const auto& argument : arguments) list << QString::fromLocal8Bit(argument.c_str());
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedChannels);
  process.setInputChannelMode(QProcess::ForwardedInputChannel);
  process.start(QString::fromLocal8Bit(program.c_str()), list);
  if (!process.waitForStarted(-1)) {
    std::fprintf(stderr, "velmora: Streamlink could not be started\n");
    return 127;
  }
  process.waitForFinished(-1);
  // A crashed child has no meaningful exit code, so 1 is reported.
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : 1;
#else
  std::vector<char*> argv;
  // execv wants writable char pointers, so name and copies hold the text that argv points into and
  // must not change once it is filled.
  std::string name = program;
  argv.push_back(name.data());
  std::vector<std::string> copies = arguments;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Replacing the process discards text still buffered in stdio, so it is written out first.
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  // Reached only when execv failed.
  std::fprintf(stderr, "velmora: Streamlink could not be started: %s\n", std::strerror(errno));
  return 127;
#endif
}

}  // namespace velmora
