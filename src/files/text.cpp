/*
 * Decodes and re-encodes UTF-8 one code point at a time, and builds trimming, case folding,
 * escaping and width counting on that, next to the wording for errno values and signals. The
 * scanning functions share one loop: decode at an offset, act on the result, advance by its
 * length, which is at least 1, so malformed input cannot stall them. Invalid bytes come back
 * flagged, and the caller decides whether to stop at, replace, compare or escape them. The case
 * mappings share one locale handle, made on first use and kept from then on.
 */
#include "files/text.h"

#include <cerrno>

#include <clocale>
#include <cstring>
#include <cwctype>
#include <locale.h>

namespace tavrel {

// at must be below text.size(), since the lead byte is read unchecked. A failure consumes one byte
// only, so a good character after a broken lead is still found: in E2 41 the E2 is invalid and the
// next call decodes 'A'.
decodedCodePoint decodeCodePoint(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const decodedCodePoint invalid{U'\uFFFD', 1, false};
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length;
  char32_t codePoint;
  char32_t minimum;
  // C0 and C1 could only begin overlong forms of ASCII, and leads above F4 only values past
  // U+10FFFF, so none of them is accepted. A stray continuation byte (80 to BF) ends up as invalid
  // too.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return invalid;
  }
  // Must come before the loop, which reads length - 1 further bytes without a bounds check.
  if (at + length > text.size()) return invalid;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return invalid;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC, the
    // euro sign.
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  // minimum refuses overlong forms: E0 80 AF would give U+002F, below the 0x800 that three bytes
  // must reach. F4 90 80 80 passes the lead test but gives 0x110000, so the upper bound is needed
  // as well.
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return invalid;
  return {codePoint, length, true};
}

void appendCodePoint(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

bool isUnicodeSpace(char32_t codePoint) {
  switch (codePoint) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return codePoint >= 0x2000 && codePoint <= 0x200A;
  }
}

// The result is a view into text's own bytes and lives no longer than they do. An invalid byte
// counts as content and stops the trimming on its side.
std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const decodedCodePoint r = decodeCodePoint(text, begin);
    if (!r.valid || !isUnicodeSpace(r.codePoint)) break;
    begin += r.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const decodedCodePoint r = decodeCodePoint(text, start);
    // The decoded character must end exactly at end. In "x", space, 80 the step back lands on the
    // space, which is one byte long and stops short of the stray 80, so nothing is cut.
    if (!r.valid || start + r.length != end || !isUnicodeSpace(r.codePoint)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = lowerAscii(c);
  return lowered;
}

namespace {

// glibc's C.UTF-8 locale carries the Unicode simple case mappings.
locale_t unicodeLocale() {
  // Only the character-type category is loaded, and the process's global locale stays untouched.
  // The handle is null when the system lacks this locale; characters beyond ASCII then keep their
  // case.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

char32_t lowerCodePoint(char32_t codePoint) {
  if (codePoint < 0x80) return static_cast<char32_t>(lowerAscii(static_cast<char>(codePoint)));
  const locale_t locale = unicodeLocale();
  if (locale == nullptr) return codePoint;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(codePoint), locale));
}

// Going to upper case and then to lower brings together letters that share a capital: final sigma
// U+03C2 becomes U+03A3, then U+03C3, the same as an ordinary sigma. Lower-casing alone would
// leave the two apart.
char32_t foldCodePoint(char32_t codePoint) {
  if (codePoint < 0x80) return lowerCodePoint(codePoint);
  const locale_t locale = unicodeLocale();
  if (locale == nullptr) return codePoint;
  return lowerCodePoint(static_cast<char32_t>(towupper_l(static_cast<wint_t>(codePoint), locale)));
}

}  // namespace

std::string toLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const decodedCodePoint r = decodeCodePoint(text, at);
    // An invalid byte grows from one byte to the three of U+FFFD, so the size reserved above is a
    // starting point, not a limit.
    appendCodePoint(out, lowerCodePoint(r.codePoint));
    at += r.length;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const decodedCodePoint ra = decodeCodePoint(a, i);
    const decodedCodePoint rb = decodeCodePoint(b, j);
    // Needed because a genuine U+FFFD and an invalid byte decode to the same code point. When both
    // are invalid, the raw bytes are compared instead.
    if (ra.valid != rb.valid) return false;
    if (ra.valid ? foldCodePoint(ra.codePoint) != foldCodePoint(rb.codePoint) : a[i] != b[j]) return false;
    i += ra.length;
    j += rb.length;
  }
  // Both texts must be used up, or a prefix would equal the longer text. The offsets advance
  // separately because equal letters can differ in length: the Kelvin sign takes three bytes, "k"
  // one.
  return i == a.size() && j == b.size();
}

namespace {

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = lowerAscii(text[0]);
  return text;
}

}  // namespace

// lowerFirst takes its text as a std::string, so the message is copied before a later strerror
// call can overwrite the library's buffer.
std::string errnoText(int errnum) { return lowerFirst(std::strerror(errnum)); }

std::string causeText(int errnum) {
  switch (errnum) {
    case ENOENT: return "não existe";
    case EACCES:
    case EPERM: return "sem permissão";
    case ENOTDIR: return "uma parte do caminho não é um diretório";
    case EISDIR: return "é um diretório";
    case ELOOP: return "links simbólicos demais no caminho";
    case ENOSPC: return "disco cheio";
    case EDQUOT: return "cota de disco esgotada";
    case EROFS: return "sistema de arquivos somente leitura";
    case EMFILE:
    case ENFILE: return "descritores de arquivo esgotados";
    case ENOMEM: return "memória insuficiente";
    // EWOULDBLOCK has the same value on Linux, so it is covered here and a case of its own would
    // not compile.
    case EAGAIN: return "recurso temporariamente indisponível";
    case EADDRNOTAVAIL: return "endereço de origem indisponível";
    case EAFNOSUPPORT: return "família de endereços não suportada neste host";
    case ENETUNREACH: return "rede inalcançável";
    case EHOSTUNREACH: return "sem rota até o servidor";
    case ECONNREFUSED: return "conexão recusada";
    case ECONNRESET: return "conexão interrompida pelo servidor";
    case ETIMEDOUT: return "tempo esgotado";
    case ENETDOWN: return "rede fora do ar";
    default: return errnoText(errnum);
  }
}

std::string signalText(int signal) { return lowerFirst(::strsignal(signal)); }

namespace {

// A byte as \xNN, in lower-case hexadecimal.
void appendByteEscape(std::string& out, unsigned char byte) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\x";
  out += hex[byte >> 4];
  out += hex[byte & 0xF];
}

}  // namespace

namespace {

// C0 and C1 controls and DEL: what a terminal acts on instead of showing.
bool isControl(char32_t codePoint) { return codePoint < 0x20 || codePoint == 0x7F || (codePoint >= 0x80 && codePoint <= 0x9F); }

}  // namespace

std::string visibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const decodedCodePoint r = decodeCodePoint(text, at);
    if (!r.valid || isControl(r.codePoint)) {
      for (std::size_t i = 0; i < r.length; ++i) appendByteEscape(out, static_cast<unsigned char>(text[at + i]));
    } else {
      out.append(text.substr(at, r.length));
    }
    at += r.length;
  }
  return out;
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const decodedCodePoint r = decodeCodePoint(text, at);
    const std::string_view bytes = text.substr(at, r.length);
    at += r.length;
    if (r.valid && r.codePoint == '\n') {
      out += "\\n";
    } else if (r.valid && r.codePoint == '\r') {
      out += "\\r";
    } else if (r.valid && r.codePoint == '\t') {
      out += "\\t";
    } else if (!r.valid || isControl(r.codePoint)) {
      for (char byte : bytes) appendByteEscape(out, static_cast<unsigned char>(byte));
    } else {
      // Doubling the backslash keeps a backslash followed by "n" in the text apart from an escaped
      // line feed.
      if (r.codePoint == '"' || r.codePoint == '\\') out += '\\';
      appendCodePoint(out, r.codePoint);
    }
  }
  out += '"';
  return out;
}

// Counts decoding steps, not bytes: "não" is four bytes long and gives 3.
std::size_t shownWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t at = 0; at < text.size(); at += decodeCodePoint(text, at).length) ++width;
  return width;
}

}  // namespace tavrel
