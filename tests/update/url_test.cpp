#include "update/url.h"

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

TEST(Url, TokenGoesOnlyToTheSameHostOrASubdomain) {
  EXPECT_TRUE(isDomainOrSubdomain("api.example", "api.example"));
  EXPECT_TRUE(isDomainOrSubdomain("v2.API.example", "api.example"));
  EXPECT_FALSE(isDomainOrSubdomain("evilapi.example", "api.example"));
  EXPECT_FALSE(isDomainOrSubdomain("example", "api.example"));
  EXPECT_TRUE(isDomainOrSubdomain("127.0.0.1", "127.0.0.1"));
  EXPECT_FALSE(isDomainOrSubdomain("1.127.0.0.1", "127.0.0.1"));
  EXPECT_FALSE(isDomainOrSubdomain("[::1]", "localhost"));
}

TEST(Url, HeaderValuesRefuseControlCharacters) {
  EXPECT_TRUE(isValidHeaderValue("abc\tdef \xC3\xA9"));
  EXPECT_FALSE(isValidHeaderValue("abc\r\nX-Evil: 1"));
  EXPECT_FALSE(isValidHeaderValue(std::string("a\0b", 3)));
  EXPECT_FALSE(isValidHeaderValue("a\x7F"));
}

}  // namespace
}  // namespace tavrel
