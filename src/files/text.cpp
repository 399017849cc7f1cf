#include "files/text.h"

#include <clocale>
#include <cstring>
#include <cwctype>
#include <locale.h>

namespace tavrel {

decodedRune decodeRune(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const decodedRune invalid{U'\uFFFD', 1, false};
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length;
  char32_t rune;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, rune = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, rune = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, rune = lead & 0x07, minimum = 0x10000;
  } else {
    return invalid;
  }
  if (at + length > text.size()) return invalid;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return invalid;
    rune = (rune << 6) | (next & 0x3F);
  }
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return invalid;
  return {rune, length, true};
}

void appendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

bool isUnicodeSpace(char32_t rune) {
  switch (rune) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const decodedRune r = decodeRune(text, begin);
    if (!r.valid || !isUnicodeSpace(r.rune)) break;
    begin += r.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const decodedRune r = decodeRune(text, start);
    if (!r.valid || start + r.length != end || !isUnicodeSpace(r.rune)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

// glibc's C.UTF-8 locale carries the Unicode simple case mappings.
locale_t unicodeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

char32_t lowerRune(char32_t rune) {
  if (rune < 0x80) return (rune >= 'A' && rune <= 'Z') ? rune + 32 : rune;
  const locale_t locale = unicodeLocale();
  if (locale == nullptr) return rune;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(rune), locale));
}

char32_t foldRune(char32_t rune) {
  if (rune < 0x80) return lowerRune(rune);
  const locale_t locale = unicodeLocale();
  if (locale == nullptr) return rune;
  return lowerRune(static_cast<char32_t>(towupper_l(static_cast<wint_t>(rune), locale)));
}

}  // namespace

std::string toLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const decodedRune r = decodeRune(text, at);
    appendRune(out, lowerRune(r.rune));
    at += r.length;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const decodedRune ra = decodeRune(a, i);
    const decodedRune rb = decodeRune(b, j);
    if (ra.valid != rb.valid) return false;
    if (ra.valid ? foldRune(ra.rune) != foldRune(rb.rune) : a[i] != b[j]) return false;
    i += ra.length;
    j += rb.length;
  }
  return i == a.size() && j == b.size();
}

namespace {

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

std::string errnoText(int errnum) { return lowerFirst(std::strerror(errnum)); }

std::string signalText(int signal) { return lowerFirst(::strsignal(signal)); }

std::string quoteText(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const decodedRune r = decodeRune(text, at);
    const auto byte = static_cast<unsigned char>(text[at]);
    at += r.length;
    if (r.valid && r.rune == '\n') {
      out += "\\n";
    } else if (r.valid && r.rune == '\r') {
      out += "\\r";
    } else if (r.valid && r.rune == '\t') {
      out += "\\t";
    } else if (!r.valid || r.rune < 0x20 || r.rune == 0x7F) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else {
      if (r.rune == '"' || r.rune == '\\') out += '\\';
      appendRune(out, r.rune);
    }
  }
  out += '"';
  return out;
}

}  // namespace tavrel
