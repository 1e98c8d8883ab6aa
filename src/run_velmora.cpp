// Process entry: either the Streamlink sidecar or the desktop application.
#include <string>
#include <vector>

namespace velmora {
int run_main(int argc, char** argv);
}

int main(int argc, char** argv) { return velmora::run_main(argc, argv); }
