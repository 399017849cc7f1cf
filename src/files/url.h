// The program's one reader of URLs and of the answer's headers, pure helpers
// with no network behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// A URL's parts as the program reads them: scheme://userinfo@host:port/path?query#fragment.
struct urlParts {
  std::string scheme;         // lower case; "" when it has none ("host/path")
  std::string host;           // lower case, without user or port; an IPv6 address keeps its brackets
  std::string port;           // as written; "" when none is
  std::string path;           // from the end of the authority to the query or fragment
  std::size_t authorityStart = 0, authorityEnd = 0;  // where the authority lies in the text
  std::size_t userInfoEnd = std::string_view::npos;  // where its '@' is; npos without one
  std::size_t pathEnd = 0;    // where the query or fragment begins (or the end)
};
urlParts parseUrl(std::string_view url);

// Why url cannot be the server's or a monitor's URL, in a few words: no
// http:// or https:// at its start, a space or control character in it, no
// host, a port that is no port; none when it will do. What libcurl alone
// can tell is found when the request is made.
std::optional<std::string> urlFault(std::string_view url);

// The port a URL's connection goes to: its own, else its scheme's (80, 443).
std::string connectionPort(const urlParts& parts);

// The URL's scheme in lower case, or "" when it has none ("host/path").
std::string urlScheme(std::string_view url);

// The URL as it may be shown: a password in it becomes "***" (user:***@host).
std::string redactUrl(std::string_view url);

// url with /suffix added to its path, before any query or fragment.
std::string withPathSuffix(std::string_view url, std::string_view suffix);

// True when the two URLs lead to the same scheme, host (letter case
// ignored) and port (a default one spelt or not): where a token given for
// one may go.
bool sameOrigin(std::string_view a, std::string_view b);

// The delay of a "Retry-After: <seconds>" header line (any letter case, with or
// without its line end); none for another header or a date.
std::optional<std::int64_t> retryAfterSeconds(std::string_view headerLine);
// The Unix second of a "Retry-After: <HTTP date>" header line (RFC 9110
// 10.2.3), in any of the forms httpDateSeconds reads; none otherwise.
std::optional<std::int64_t> retryAfterDate(std::string_view headerLine);

// The Unix second of a "Date:" header line, in any of the three forms an HTTP
// recipient reads (RFC 9110 5.6.7: "Sun, 06 Nov 1994 08:49:37 GMT", the
// obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994");
// none for another header or a date that cannot be read.
std::optional<std::int64_t> httpDateSeconds(std::string_view headerLine);

// True when value may stand in an HTTP header: no byte below 32 but tab, no DEL.
bool isValidHeaderValue(std::string_view value);

}  // namespace tavrel
