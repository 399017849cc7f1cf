// Unicode helpers for the texts the program reads: configuration lines, command
// words and JSON keys. All texts are UTF-8; bytes that are not valid UTF-8 are
// kept as they are unless a function says otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

// One decoded code point and the number of bytes it took. An invalid or cut
// sequence decodes as U+FFFD with a length of 1, so callers step past one bad byte.
struct decodedCodePoint {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};
decodedCodePoint decodeCodePoint(std::string_view text, std::size_t at);

// Appends the UTF-8 encoding of codePoint to out.
void appendCodePoint(std::string& out, char32_t codePoint);

// True for the characters with the Unicode White_Space property.
bool isUnicodeSpace(char32_t codePoint);

// How many columns text takes on a terminal: one per character (the
// program's texts hold no wide or combining ones), an invalid byte one.
std::size_t shownWidth(std::string_view text);

// text without White_Space characters at either end.
std::string_view trimSpace(std::string_view text);

// ASCII lower-casing: A-Z become a-z, every other byte stays.
char lowerAscii(char c);
std::string lowerAscii(std::string_view text);

// Unicode simple lower-casing; invalid bytes become U+FFFD.
std::string toLowerUnicode(std::string_view text);

// Equality under Unicode simple case folding (so "K" with the Kelvin sign
// equals "k", and the long s equals "s").
bool equalFold(std::string_view a, std::string_view b);

// Errno's description in lower case, as the program's error texts quote it.
std::string errnoText(int errnum);

// The cause errno errnum stands for, as the program's messages for people
// give it: in Portuguese for the usual ones ("endereço de origem
// indisponível"), else errnoText's words.
std::string causeText(int errnum);

// A signal's description in lower case ("killed", "terminated").
std::string signalText(int signal);

// text with every control character (C0, DEL and the C1 range U+0080 to
// U+009F) and every byte that is not valid UTF-8 written as visible escapes,
// one \xNN per byte (\x1b, \xc2\x9b), so that text from a server can neither
// forge a log line nor drive the terminal. Everything else stays as it is.
std::string visibleText(std::string_view text);

// text in double quotes as error messages show it: quotes, backslashes,
// control characters and invalid bytes escaped.
std::string quoteText(std::string_view text);

}  // namespace tavrel
