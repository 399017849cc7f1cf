// Preloaded into a program under test: moves its wall clock by the number of
// seconds written in the file named by TAVREL_TEST_CLOCK_SHIFT, read afresh at
// every call, so that a test can set the clock back or forward under a running
// agent without touching the machine's clock. With TAVREL_TEST_CLOCK_SHIFT_BOOT
// set, the boot clock moves too, as after a suspend of that length; the
// monotonic clock never moves.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>

namespace {

long long shiftSeconds() {
  const char* path = std::getenv("TAVREL_TEST_CLOCK_SHIFT");
  if (path == nullptr) return 0;
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return 0;
  long long seconds = 0;
  if (std::fscanf(file, "%lld", &seconds) != 1) seconds = 0;
  std::fclose(file);
  return seconds;
}

// Where a 32-bit system's time_t is widened to 64 bits (_TIME_BITS=64), the
// C library's clock_gettime is its __clock_gettime64, and so is this one.
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
constexpr const char* clockGettimeName = "__clock_gettime64";
#else
constexpr const char* clockGettimeName = "clock_gettime";
#endif

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
  using clockFunction = int (*)(clockid_t, timespec*);
  static const auto real = reinterpret_cast<clockFunction>(::dlsym(RTLD_NEXT, clockGettimeName));
  const int result = real(clock, now);
  static const bool suspend = std::getenv("TAVREL_TEST_CLOCK_SHIFT_BOOT") != nullptr;
  if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE ||
                      (suspend && clock == CLOCK_BOOTTIME))) {
    now->tv_sec += static_cast<time_t>(shiftSeconds());
  }
  return result;
}
