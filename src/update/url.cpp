/*
 * Takes URLs, host names and header lines apart by hand, on views of the caller's text and without
 * any state. Input that does not fit the expected form gives an empty, false or unchanged result
 * rather than an error. Letter case is folded for ASCII only.
 */
#include "update/url.h"

#include <algorithm>

#include "files/text.h"

namespace tavrel {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool equalAsciiFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// A rough test: a leading bracket marks an IPv6 literal, and any run of digits and dots counts as
// an address, even "1.2".
bool looksLikeIp(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return isDigit(c) || c == '.'; });
}

}  // namespace

std::string urlScheme(std::string_view url) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  if (url.empty() || !isAlpha(url[0])) return "";
  for (std::size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') {
      return lowerAscii(url.substr(0, i));
    }
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

std::string redactUrl(std::string_view url) {
  const std::size_t authorityStart = url.find("//");
  if (authorityStart == std::string_view::npos || urlScheme(url).empty()) return std::string(url);
  const std::size_t from = authorityStart + 2;
  // Ending the authority here keeps an at sign in the path or query from being taken for the end
  // of a password.
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", from), url.size());
  const std::string_view authority = url.substr(from, authorityEnd - from);
  // The last at sign and, below, the first colon bound the password, so one that itself contains
  // either character is hidden whole.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string shown(url.substr(0, from + colon + 1));
  shown += "***";
  shown += url.substr(from + at);
  return shown;
}

bool isDomainOrSubdomain(std::string_view host, std::string_view parent) {
  if (equalAsciiFold(host, parent)) return true;
  if (looksLikeIp(host) || looksLikeIp(parent) || parent.empty()) return false;
  // The dot must stand right before the suffix: "a.example.org" matches "example.org",
  // "badexample.org" does not. The size test also keeps the index from wrapping below zero.
  return host.size() > parent.size() + 1 && host[host.size() - parent.size() - 1] == '.' &&
         equalAsciiFold(host.substr(host.size() - parent.size()), parent);
}

std::optional<std::int64_t> retryAfterSeconds(std::string_view headerLine) {
  constexpr std::string_view name = "retry-after:";
  if (headerLine.size() < name.size() || lowerAscii(headerLine.substr(0, name.size())) != name) return std::nullopt;
  std::string_view value = headerLine.substr(name.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n')) {
    value.remove_suffix(1);
  }
  // At most nine digits, so the sum below stays under 1,000,000,000 and cannot overflow. A sign, a
  // date or an empty value fails here.
  if (value.empty() || value.size() > 9 || !std::all_of(value.begin(), value.end(), isDigit)) return std::nullopt;
  std::int64_t seconds = 0;
  for (char c : value) seconds = seconds * 10 + (c - '0');
  return seconds;
}

bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters,
    // so UTF-8 text would be refused.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

}  // namespace tavrel
