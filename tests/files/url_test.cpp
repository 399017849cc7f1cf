#include "files/url.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(Url, SchemeAndRedaction) {
  EXPECT_EQ(urlScheme("HTTPS://h/x"), "https");
  EXPECT_EQ(urlScheme("h.example/update.php"), "");
  EXPECT_EQ(urlScheme("localhost:80/x"), "localhost");
  EXPECT_EQ(urlScheme("1http://x"), "");
  EXPECT_EQ(redactUrl("https://ana:s3cret@h.example:8443/u?x=1"), "https://ana:***@h.example:8443/u?x=1");
  EXPECT_EQ(redactUrl("https://ana@h/u"), "https://ana@h/u");
  EXPECT_EQ(redactUrl("https://h/u?a=b:c@d"), "https://h/u?a=b:c@d");
  EXPECT_EQ(redactUrl("https://a:b:c@h"), "https://a:***@h");
}

TEST(Url, AFaultIsFoundBeforeAnyRequest) {
  const struct {
    const char* url;
    std::optional<std::string> fault;
  } cases[] = {
      {"https://allowlist.example/update.php", std::nullopt},
      {"HTTP://h:8080/u?x=1", std::nullopt},
      {"https://[::1]:443/u", std::nullopt},
      {"https://user:pw@h/u", std::nullopt},
      {"htps//host /update.php", "tem espaço ou caractere de controle"},
      {"https://h/u\tx", "tem espaço ou caractere de controle"},
      {"htps://host/update.php", "não começa com http:// ou https://"},
      {"host/update.php", "não começa com http:// ou https://"},
      {"https:/host/update.php", "não começa com http:// ou https://"},
      {"ftp://host/x", "não começa com http:// ou https://"},
      {"https:///update.php", "não tem servidor"},
      {"https://[::1/u", "não tem servidor"},
      {"https://h:http/u", "porta inválida"},
      {"https://h:70000/u", "porta inválida"},
      {"https://h:0/u", "porta inválida"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlFault(c.url), c.fault) << c.url;
}

// Where a token given for the server's URL may go: its scheme, host and
// port alone.
TEST(Url, TheTokenGoesOnlyToTheSameSchemeHostAndPort) {
  const struct {
    const char* target;
    bool same;
  } cases[] = {
      {"https://api.example/other?x=1", true},
      {"https://API.example:443/update.php", true},
      {"https://api.example:8443/update.php", false},
      {"http://api.example/update.php", false},
      {"https://v2.api.example/update.php", false},
      {"https://evilapi.example/update.php", false},
      {"https://api.example.evil/update.php", false},
      {"/update.php", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOrigin(c.target, "https://api.example/update.php"), c.same) << c.target;
  EXPECT_TRUE(sameOrigin("http://[::1]:8080/a", "http://[::1]:8080/b"));
  EXPECT_TRUE(sameOrigin("http://127.0.0.1/a", "http://127.0.0.1:80/b"));
  EXPECT_FALSE(sameOrigin("http://127.0.0.1:8080/a", "http://localhost:8080/a"));
}

TEST(Url, HeaderValuesRefuseControlCharacters) {
  EXPECT_TRUE(isValidHeaderValue("abc\tdef \xC3\xA9"));
  EXPECT_FALSE(isValidHeaderValue("abc\r\nX-Evil: 1"));
  EXPECT_FALSE(isValidHeaderValue(std::string("a\0b", 3)));
  EXPECT_FALSE(isValidHeaderValue("a\x7F"));
}

TEST(Url, RetryAfterInSecondsOrAsADate) {
  const struct {
    std::string line;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Retry-After: 120\r\n", 120},
      {"retry-after:5", 5},
      {"RETRY-AFTER: \t 0 \r\n", 0},
      {"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\n", std::nullopt},
      {"Retry-After: -5\r\n", std::nullopt},
      {"Retry-After: \r\n", std::nullopt},
      {"Retry-After: 9999999999\r\n", std::nullopt},
      {"X-Retry-After: 5\r\n", std::nullopt},
      {"Retry-Afte", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retryAfterSeconds(c.line), c.seconds) << c.line;
  // The date form, in each of the forms an HTTP date takes.
  const struct {
    std::string line;
    std::optional<std::int64_t> at;
  } dates[] = {
      {"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\n", 1445412480},
      {"retry-after: Wednesday, 21-Oct-15 07:28:00 GMT", 1445412480},
      {"Retry-After: Wed Oct 21 07:28:00 2015", 1445412480},
      {"Retry-After: 120\r\n", std::nullopt},
      {"Date: Wed, 21 Oct 2015 07:28:00 GMT\r\n", std::nullopt},
      {"Retry-After: Wed, 32 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& c : dates) EXPECT_EQ(retryAfterDate(c.line), c.at) << c.line;
}

}  // namespace
}  // namespace tavrel
