#include "files/config.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <optional>

#include "files/os.h"
#include "files/paths.h"
#include "files/text.h"

namespace tavrel {

namespace {

// period_seconds: an optional sign and decimal digits, the rest ignored ("45s"
// reads as 45). No number when nothing matches or it overflows 64 bits.
std::optional<std::int64_t> leadingInteger(std::string_view value) {
  std::size_t at = 0;
  bool negative = false;
  if (at < value.size() && (value[at] == '+' || value[at] == '-')) negative = value[at++] == '-';
  const std::size_t digitsStart = at;
  // Accumulate as a negative number so the most negative value fits too.
  std::int64_t number = 0;
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at) {
    const int digit = value[at] - '0';
    if (number < (lowest + digit) / 10) return std::nullopt;
    number = number * 10 - digit;
  }
  if (at == digitsStart) return std::nullopt;
  if (negative) return number;
  if (number == lowest) return std::nullopt;
  return -number;
}

void applyLine(config& cfg, std::string_view line, std::chrono::seconds periodFloor) {
  line = trimSpace(line);
  if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') return;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return;
  const std::string key = toLowerUnicode(trimSpace(line.substr(0, equals)));
  const std::string_view value = trimSpace(line.substr(equals + 1));

  if (key == "url") {
    if (!value.empty()) cfg.url = value;
  } else if (key == "token") {
    cfg.token = value;
  } else if (key == "period_seconds") {
    constexpr std::int64_t maxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    const std::optional<std::int64_t> seconds = leadingInteger(value);
    if (seconds && *seconds >= periodFloor.count() && *seconds <= maxSeconds) {
      cfg.period = std::chrono::seconds(*seconds);
    }
  }
}

}  // namespace

config parseConfig(std::string_view text, std::chrono::seconds periodFloor) {
  config cfg{defaultUrl(), "", defaultPeriod};
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.size() > maxConfigLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    applyLine(cfg, line, periodFloor);
  }
  return cfg;
}

error loadConfig(config& cfg, std::chrono::seconds periodFloor) {
  return loadConfigFrom(configPath(), cfg, periodFloor);
}

error loadConfigFrom(const std::string& path, config& cfg, std::chrono::seconds periodFloor) {
  fileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    cfg = {defaultUrl(), "", defaultPeriod};
    return "abrindo " + path + ": " + osError("open", path, errno);
  }
  std::string text;
  if (readAll(fd.get(), text, path)) {
    // A read error ends the reading: only the complete lines before it count.
    const std::size_t lastNewline = text.rfind('\n');
    text.resize(lastNewline == std::string::npos ? 0 : lastNewline + 1);
  }
  cfg = parseConfig(text, periodFloor);
  if (cfg.token.empty()) return "config.ini: token vazio";
  return {};
}

}  // namespace tavrel
