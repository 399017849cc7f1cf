// Any configuration text gives a usable period: at least 30 s, a whole number
// of seconds, and never an empty URL.
#include <cstdlib>

#include "files/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tavrel::config cfg = tavrel::parseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (cfg.period < tavrel::minimumPeriod) std::abort();
  if (cfg.period.count() % 1'000'000'000 != 0) std::abort();
  if (cfg.url.empty()) std::abort();
  if (cfg.token.find('\n') != std::string::npos) std::abort();
  return 0;
}
