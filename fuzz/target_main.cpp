// One libFuzzer entry; the build names the check it runs (VELMORA_FUZZ_CHECK).
#include <cstddef>
#include <cstdint>

#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  VELMORA_FUZZ_CHECK(QByteArrayView(data, static_cast<qsizetype>(size)));
  return 0;
}
