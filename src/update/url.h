// Pure helpers for the update URL and its answer, with no network behind them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// The URL's scheme in lower case, or "" when it has none ("host/path").
std::string urlScheme(std::string_view url);

// The URL as it may be shown: a password in it becomes "***" (user:***@host).
std::string redactUrl(std::string_view url);

// True when host is parent or a subdomain of it (letter case ignored); an IP
// address only matches itself.
bool isDomainOrSubdomain(std::string_view host, std::string_view parent);

// The delay of a "Retry-After: <seconds>" header line (any letter case, with or
// without its line end); none for another header or a date.
std::optional<std::int64_t> retryAfterSeconds(std::string_view headerLine);

// True when value may stand in an HTTP header: no byte below 32 but tab, no DEL.
bool isValidHeaderValue(std::string_view value);

}  // namespace tavrel
