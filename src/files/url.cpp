/*
 * Splits URLs into parts and offsets, and reads times and delays out of single header lines.
 * parseUrl does the splitting for validation, redaction, suffixing and origin comparison; it takes
 * any text and reports no error, so urlFault is what decides whether a URL will do. Its offsets
 * index the original text, which lets callers cut and rejoin that text instead of rebuilding it
 * from the parts. The header readers strip the name through headerValue and return none for what
 * they cannot read. Nothing is kept between calls.
 */
#include "files/url.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <vector>

#include "files/text.h"

namespace tavrel {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a header line named name (any letter case), blanks and line
// end taken off; none for another header.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  // name must be in lower case, as only the line is lowered, and must carry its colon, which keeps
  // "date:" from matching a longer header name that begins with "Date".
  if (line.size() < name.size() || lowerAscii(line.substr(0, name.size())) != name) return std::nullopt;
  std::string_view value = line.substr(name.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n')) {
    value.remove_suffix(1);
  }
  return value;
}

// The whole number that text is, at most digits long; none for anything else.
std::optional<int> number(std::string_view text, std::size_t digits) {
  // The length limit also bounds the sum below: callers pass 2 or 4, so value stays far inside
  // int. Signs and blanks fail the digit test.
  if (text.empty() || text.size() > digits || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// Counts from zero, as tm_mon does: "Nov" gives 10. Letter case must match.
std::optional<int> monthNumbered(std::string_view name) {
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::size_t i = 0; i < months.size(); ++i) {
    if (months[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

// The words of text, split at blanks (and, with dashes, at '-' too).
std::vector<std::string_view> words(std::string_view text, bool dashes) {
  // Runs of separators yield no empty words, so the two blanks in "Nov  6" do not shift the later
  // fields. The words point into text.
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto separator = [dashes](char c) { return c == ' ' || (dashes && c == '-'); };
    while (at < text.size() && separator(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !separator(text[at])) ++at;
    if (at > start) found.push_back(text.substr(start, at - start));
  }
  return found;
}

}  // namespace

urlParts parseUrl(std::string_view url) {
  urlParts parts;
  parts.scheme = urlScheme(url);
  const std::size_t marker = url.find("://");
  // A scheme without "://" does not move the start: for "host:8080/x" urlScheme says "host", but
  // the authority begins at 0, and host and port are read from there.
  parts.authorityStart = parts.scheme.empty() || marker == std::string_view::npos ? 0 : marker + 3;
  parts.authorityEnd = std::min(url.find_first_of("/?#", parts.authorityStart), url.size());
  std::string_view host = url.substr(parts.authorityStart, parts.authorityEnd - parts.authorityStart);
  // The last '@' counts, so one inside a password stays in the user info: in user:p@ss@host the
  // host is "host".
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
    parts.userInfoEnd = parts.authorityStart + at;
    host.remove_prefix(at + 1);
  }
  // Brackets are handled first because an IPv6 address has colons of its own: [::1]:8080 gives
  // host [::1] and port 8080. Without a closing bracket the whole rest becomes the host, which
  // urlFault refuses.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    const std::string_view rest = close == std::string_view::npos ? "" : host.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') parts.port = rest.substr(1);
    host = host.substr(0, close == std::string_view::npos ? host.size() : close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    parts.port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  parts.host = lowerAscii(host);
  parts.pathEnd = std::min(url.find_first_of("?#", parts.authorityEnd), url.size());
  parts.path = std::string(url.substr(parts.authorityEnd, parts.pathEnd - parts.authorityEnd));
  return parts;
}

std::optional<std::string> urlFault(std::string_view url) {
  // Without the cast, bytes of 0x80 and above would be negative where char is signed and would
  // pass for control characters.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; })) {
    return "tem espaço ou caractere de controle";
  }
  const urlParts parts = parseUrl(url);
  // The marker must directly follow the scheme: "http:host" has the right scheme and is still
  // refused.
  if ((parts.scheme != "http" && parts.scheme != "https") || url.substr(parts.scheme.size(), 3) != "://") {
    return "não começa com http:// ou https://";
  }
  if (parts.host.empty() || parts.host == "[]" || (parts.host.front() == '[' && parts.host.back() != ']')) {
    return "não tem servidor";
  }
  if (!parts.port.empty()) {
    const bool digits = parts.port.size() <= 5 && std::all_of(parts.port.begin(), parts.port.end(), isDigit);
    if (!digits || std::stoi(parts.port) == 0 || std::stoi(parts.port) > 65535) return "porta inválida";
  }
  return std::nullopt;
}

std::string connectionPort(const urlParts& parts) {
  if (!parts.port.empty()) return parts.port;
  return parts.scheme == "https" ? "443" : "80";
}

std::string urlScheme(std::string_view url) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  if (url.empty() || !isAlpha(url[0])) return "";
  for (std::size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return lowerAscii(url.substr(0, i));
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

std::string redactUrl(std::string_view url) {
  const urlParts parts = parseUrl(url);
  if (parts.scheme.empty() || parts.userInfoEnd == std::string_view::npos) return std::string(url);
  const std::string_view userInfo = url.substr(parts.authorityStart, parts.userInfoEnd - parts.authorityStart);
  const std::size_t colon = userInfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  // Cuts at the first colon of the user info, so user:a:b@host becomes user:***@host. userInfoEnd
  // is the position of the '@', which is therefore kept.
  return std::string(url.substr(0, parts.authorityStart + colon + 1)) + "***" +
         std::string(url.substr(parts.userInfoEnd));
}

std::string withPathSuffix(std::string_view url, std::string_view suffix) {
  const std::size_t cut = parseUrl(url).pathEnd;
  const bool slash = cut > 0 && url[cut - 1] == '/';
  return std::string(url.substr(0, cut)) + (slash ? "" : "/") + std::string(suffix) + std::string(url.substr(cut));
}

std::optional<std::int64_t> retryAfterSeconds(std::string_view headerLine) {
  const std::optional<std::string_view> value = headerValue(headerLine, "retry-after:");
  // Ten digits or more are refused, not clamped.
  if (!value || value->empty() || value->size() > 9 || !std::all_of(value->begin(), value->end(), isDigit)) {
    return std::nullopt;
  }
  std::int64_t seconds = 0;
  for (char c : *value) seconds = seconds * 10 + (c - '0');
  return seconds;
}

namespace {

// The Unix second of an HTTP date, in any of its three forms.
std::optional<std::int64_t> httpDate(std::string_view value) {
  // Day, month, year and time, wherever each form puts them.
  std::optional<int> day, month, year;
  std::string_view time;
  // Splitting at dashes too gives the first two date forms the same six words; the third has five
  // and no zone name.
  const std::vector<std::string_view> parts = words(value, true);
  if (parts.size() == 6 && parts[5] == "GMT" && !parts[0].empty() && parts[0].back() == ',') {
    // "Sun, 06 Nov 1994 08:49:37 GMT" and "Sunday, 06-Nov-94 08:49:37 GMT"
    day = number(parts[1], 2);
    month = monthNumbered(parts[2]);
    year = number(parts[3], 4);
    // Two-digit years turn at 70: 69 becomes 2069, 70 becomes 1970 and 94 becomes 1994.
    if (year && parts[3].size() == 2) *year += *year < 70 ? 2000 : 1900;
    time = parts[4];
  } else if (const std::vector<std::string_view> asc = words(value, false); asc.size() == 5) {
    // "Sun Nov  6 08:49:37 1994"
    month = monthNumbered(asc[1]);
    day = number(asc[2], 2);
    time = asc[3];
    year = number(asc[4], 4);
  }
  // The length test must come before time[2] and time[5] are read.
  if (!day || !month || !year || time.size() != 8 || time[2] != ':' || time[5] != ':') return std::nullopt;
  const std::optional<int> hour = number(time.substr(0, 2), 2), minute = number(time.substr(3, 2), 2),
                           second = number(time.substr(6, 2), 2);
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (!hour || !minute || !second || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::tm broken{};
  broken.tm_year = *year - 1900;
  broken.tm_mon = *month;
  broken.tm_mday = *day;
  broken.tm_hour = *hour;
  broken.tm_min = *minute;
  broken.tm_sec = *second;
  // timegm takes the fields as UTC, where mktime would apply the machine's time zone.
  return static_cast<std::int64_t>(::timegm(&broken));
}

}  // namespace

std::optional<std::int64_t> httpDateSeconds(std::string_view headerLine) {
  const std::optional<std::string_view> value = headerValue(headerLine, "date:");
  return value ? httpDate(*value) : std::nullopt;
}

// A delay in seconds is a single word and yields none here, so a line is accepted by
// retryAfterSeconds or by this function, not by both.
std::optional<std::int64_t> retryAfterDate(std::string_view headerLine) {
  const std::optional<std::string_view> value = headerValue(headerLine, "retry-after:");
  return value ? httpDate(*value) : std::nullopt;
}

bool sameOrigin(std::string_view a, std::string_view b) {
  const urlParts one = parseUrl(a), other = parseUrl(b);
  return !one.scheme.empty() && one.scheme == other.scheme && one.host == other.host &&
         connectionPort(one) == connectionPort(other);
}

// CR and LF are among the refused bytes, so a value cannot end its header line early. Bytes from
// 0x80 up and an empty value pass.
bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

}  // namespace tavrel
