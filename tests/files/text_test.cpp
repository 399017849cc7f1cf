#include "files/text.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(TrimSpace, RemovesEveryUnicodeWhiteSpaceButNotTheByteOrderMark) {
  const struct {
    std::string in, out;
  } cases[] = {
      {" \t\v\f\r\n a b \n", "a b"},
      {"\xC2\x85x\xC2\xA0", "x"},                          // U+0085, U+00A0
      {"\xE3\x80\x80x\xE2\x80\xAF\xE2\x80\x8A", "x"},      // U+3000, U+202F, U+200A
      {"\xE2\x80\xA8x\xE2\x80\xA9\xE1\x9A\x80", "x"},      // U+2028, U+2029, U+1680
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                  // BOM stays
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                  // zero-width space is not White_Space
      {"\x85x\x85", "\x85x\x85"},                          // a lone byte is not U+0085
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

TEST(LowerAndFold, FollowUnicodeSimpleMappings) {
  EXPECT_EQ(toLowerUnicode("STATUS"), "status");
  EXPECT_EQ(toLowerUnicode("\xC3\x89TAT"), "\xC3\xA9tat");         // ÉTAT
  EXPECT_EQ(toLowerUnicode("TO\xE2\x84\xAA" "EN"), "token");        // Kelvin sign lowers to k
  EXPECT_EQ(toLowerUnicode("a\xFF"), "a\xEF\xBF\xBD");             // invalid byte becomes U+FFFD
  EXPECT_TRUE(equalFold("expires_at", "EXPIRES_AT"));
  EXPECT_TRUE(equalFold("list", "li\xC5\xBFt"));                    // long s folds to s
  EXPECT_TRUE(equalFold("ok", "O\xE2\x84\xAA"));                    // Kelvin sign folds to k
  EXPECT_FALSE(equalFold("ok", "oks"));
  EXPECT_FALSE(equalFold("ip", "i\xFF"));
}

TEST(QuoteText, EscapesWhatCannotBeShownPlainly) {
  EXPECT_EQ(quoteText("a\"b\\c\nd\x01\xFF\xC3\xA9"), "\"a\\\"b\\\\c\\nd\\x01\\xff\xC3\xA9\"");
}

TEST(VisibleText, EscapesControlsAndInvalidBytesOnly) {
  const struct {
    std::string in, shown;
  } cases[] = {
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"x\n2026-01-01T00:00:00Z  INFO   push v4 OK", "x\\x0a2026-01-01T00:00:00Z  INFO   push v4 OK"},
      {std::string("a\0\t\x7f\r", 5), "a\\x00\\x09\\x7f\\x0d"},
      // C1 controls: CSI (U+009B) drives a terminal like ESC [ does.
      {"\xC2\x9B" "31m \xC2\x80\xC2\x9F", "\\xc2\\x9b31m \\xc2\\x80\\xc2\\x9f"},
      // A raw 0x9B is no UTF-8, and neither is a cut sequence.
      {"a\x9B" "b \xE2\x82", "a\\x9bb \\xe2\\x82"},
      // Letters beyond ASCII stay, U+00A0 (just past the C1 range) too.
      {"\xC3\xA9 \xC2\xA0 <b> \xE2\x82\xAC", "\xC3\xA9 \xC2\xA0 <b> \xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(visibleText(c.in), c.shown) << c.shown;
  EXPECT_EQ(quoteText("\xC2\x9B"), "\"\\xc2\\x9b\"");
}

}  // namespace
}  // namespace tavrel
