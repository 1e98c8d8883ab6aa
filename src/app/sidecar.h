#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The switch that turns the executable into the Streamlink command line.
inline constexpr char STREAMLINK_SIDECAR_SWITCH[] = "--streamlink-sidecar";

// When `arguments` (without the program name) hold the sidecar switch at any
// position, the arguments for Streamlink: all of them with only the first
// occurrence of the switch removed. Absent otherwise.
std::optional<std::vector<std::string>> streamlink_sidecar_arguments(const std::vector<std::string>& arguments);

// The Streamlink program to run: "streamlink" beside `executable_dir`, else on
// the search path; empty when none is installed. Uses no Qt object.
std::string find_streamlink(const std::string& executable_dir);

// Runs Streamlink with `arguments`, sharing our standard streams, and gives its
// exit code. On Unix the process becomes Streamlink (same id, so a tree
// termination aimed at us reaches it). Prints a message and gives 127 when
// Streamlink is not installed. Touches no data directory.
int run_streamlink_sidecar(const std::string& executable_dir, const std::vector<std::string>& arguments);

}  // namespace velmora
