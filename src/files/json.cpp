#include "files/json.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>

#include "files/text.h"

namespace tavrel {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at text[at], if there is one.
std::optional<int> escapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hexValue(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isNumberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Brings text into the form the parser accepts while keeping its meaning under
// our rules: each byte that is not valid UTF-8 becomes U+FFFD, and so does a
// \u escape of an unpaired surrogate inside a string. A number beyond the
// range of a double, which the parser would refuse outright, becomes another
// number with a fraction: no field takes one, so it is a type error where it
// fills a field and is skipped in a member that fills none.
std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (!inString && (c == '-' || (c >= '0' && c <= '9'))) {
      std::size_t end = at;
      while (end < text.size() && isNumberByte(text[end])) ++end;
      const std::string number(text.substr(at, end - at));
      const double value = std::strtod(number.c_str(), nullptr);
      out += std::isinf(value) ? std::string("0.5") : number;
      at = end;
      continue;
    }
    if (inString && c == '\\' && at + 1 < text.size()) {
      const std::optional<int> unit = escapedUnit(text, at);
      if (unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
        const std::optional<int> low = escapedUnit(text, at + 6);
        if (*unit <= 0xDBFF && low && *low >= 0xDC00 && *low <= 0xDFFF) {
          out.append(text.substr(at, 12));
          at += 12;
        } else {
          out += "\\ufffd";
          at += 6;
        }
        continue;
      }
      out.append(text.substr(at, 2));
      at += 2;
      continue;
    }
    if (c == '"') inString = !inString;
    const decodedCodePoint r = decodeCodePoint(text, at);
    if (r.valid) {
      out.append(text.substr(at, r.length));
    } else {
      appendCodePoint(out, U'\uFFFD');
    }
    at += r.length;
  }
  return out;
}

// Applies parse events to the fields of the object being decoded; everything
// below a member that is not decoded (an unknown key, an array) is skipped.
class fieldDecoder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit fieldDecoder(const jsonFields& root) : root_(root) {}

  bool failed() const { return typeError_ || rootNotObject_; }
  // Why it failed, in words for people.
  std::string fault() const {
    if (rootNotObject_) return "não é um objeto JSON";
    if (typeError_) return "o membro " + quoteJson(mistyped_) + " não tem o tipo esperado";
    return "JSON inválido perto do byte " + std::to_string(errorAt_);
  }

  bool null() override {
    take();
    return true;
  }
  bool boolean(bool value) override { return store<bool>(value); }
  bool number_integer(number_integer_t value) override { return store<std::int64_t>(value); }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return mismatch();
    }
    return store<std::int64_t>(static_cast<std::int64_t>(value));
  }
  bool number_float(number_float_t, const string_t&) override { return mismatch(); }
  bool string(string_t& value) override { return store<std::string>(std::move(value)); }
  bool binary(binary_t&) override { return mismatch(); }

  bool start_object(std::size_t) override {
    if (frames_.empty() && depthSkipped_ == 0 && !rootSeen_) {
      rootSeen_ = true;
      frames_.push_back(root_);
      return true;
    }
    const std::optional<const jsonField*> slot = take();
    if (slot && *slot && depthSkipped_ == 0) {
      if (auto* open = std::get_if<std::function<jsonFields()>>(&(*slot)->slot)) {
        frames_.push_back((*open)());
        return true;
      }
      typeError_ = true;
    }
    ++depthSkipped_;
    return true;
  }
  bool end_object() override {
    if (depthSkipped_ > 0) {
      --depthSkipped_;
    } else {
      frames_.pop_back();
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (!rootSeen_) rootNotObject_ = rootSeen_ = true;
    const std::optional<const jsonField*> slot = take();
    if (slot && *slot) typeError_ = true;
    ++depthSkipped_;
    return true;
  }
  bool end_array() override {
    --depthSkipped_;
    return true;
  }
  bool key(string_t& name) override {
    if (depthSkipped_ > 0) return true;
    pending_ = find(frames_.back(), name);
    hasPending_ = true;
    if (!typeError_) mistyped_ = name;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    errorAt_ = position;
    return false;
  }

 private:
  // The field that the value now arriving belongs to: none outside a decoded
  // object, nullptr for a skipped member.
  std::optional<const jsonField*> take() {
    if (!rootSeen_) {
      rootSeen_ = true;  // a scalar at the top: only null is an object's stand-in
      return std::nullopt;
    }
    if (depthSkipped_ > 0 || !hasPending_) return std::nullopt;
    hasPending_ = false;
    return pending_;
  }

  template <typename T, typename V>
  bool store(V&& value) {
    const bool atRoot = !rootSeen_;
    const std::optional<const jsonField*> slot = take();
    if (atRoot) {
      rootNotObject_ = true;
      return true;
    }
    if (!slot || *slot == nullptr) return true;
    if (T* const* target = std::get_if<T*>(&(*slot)->slot)) {
      **target = std::forward<V>(value);
      return true;
    }
    if constexpr (std::is_same_v<T, bool>) {
      // A member that may be absent takes a boolean too.
      if (std::optional<bool>* const* maybe = std::get_if<std::optional<bool>*>(&(*slot)->slot)) {
        **maybe = std::forward<V>(value);
        return true;
      }
    }
    typeError_ = true;
    return true;
  }

  bool mismatch() {
    const bool atRoot = !rootSeen_;
    const std::optional<const jsonField*> slot = take();
    if (atRoot) rootNotObject_ = true;
    if (slot && *slot) typeError_ = true;
    return true;
  }

  static const jsonField* find(const jsonFields& fields, std::string_view name) {
    for (const jsonField& field : fields) {
      if (field.key == name) return &field;
    }
    for (const jsonField& field : fields) {
      if (equalFold(field.key, name)) return &field;
    }
    return nullptr;
  }

  const jsonFields& root_;
  std::vector<jsonFields> frames_;
  int depthSkipped_ = 0;
  bool rootSeen_ = false;
  bool rootNotObject_ = false;
  bool typeError_ = false;
  std::string mistyped_;      // the key of the last member met, until one has the wrong type
  std::size_t errorAt_ = 0;   // where the text stopped being JSON
  bool hasPending_ = false;
  const jsonField* pending_ = nullptr;
};

void appendEscaped(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t at = 0; at < value.size();) {
    const decodedCodePoint r = decodeCodePoint(value, at);
    at += r.length;
    if (!r.valid) {
      out += "\\ufffd";
      continue;
    }
    switch (r.codePoint) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (r.codePoint < 0x20) {
          out += "\\u00";
          out += hex[r.codePoint >> 4];
          out += hex[r.codePoint & 0xF];
        } else {
          appendCodePoint(out, r.codePoint);
        }
    }
  }
  out += '"';
}

}  // namespace

bool decodeJsonObject(std::string_view text, const jsonFields& fields, std::string* why) {
  const auto fail = [why](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return false;
  };
  if (text.empty()) return fail("está vazio");
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail("começa com uma marca de ordem de bytes");
  // The parser takes a NUL byte for the end of the text; JSON allows none
  // anywhere, not even inside a string.
  if (text.find('\0') != std::string_view::npos) return fail("tem um byte nulo");
  const std::string clean = sanitize(text);
  if (!nlohmann::json::accept(clean)) {
    // Parsed again, into nothing, only to find where it breaks.
    const jsonFields none;
    fieldDecoder finder(none);
    (void)nlohmann::json::sax_parse(clean, &finder);
    return fail(finder.fault());
  }
  fieldDecoder decoder(fields);
  if (!nlohmann::json::sax_parse(clean, &decoder) || decoder.failed()) return fail(decoder.fault());
  return true;
}

std::string quoteJson(std::string_view value) {
  std::string out;
  appendEscaped(out, value);
  return out;
}

jsonWriter& jsonWriter::beginObject() {
  out_ += '{';
  memberCounts_.push_back(0);
  return *this;
}

jsonWriter& jsonWriter::endObject() {
  const int members = memberCounts_.back();
  memberCounts_.pop_back();
  if (indented_ && members > 0) {
    out_ += '\n';
    out_.append(2 * memberCounts_.size(), ' ');
  }
  out_ += '}';
  return *this;
}

jsonWriter& jsonWriter::key(std::string_view name) {
  if (memberCounts_.back()++ > 0) out_ += ',';
  if (indented_) {
    out_ += '\n';
    out_.append(2 * memberCounts_.size(), ' ');
  }
  appendEscaped(out_, name);
  out_ += indented_ ? ": " : ":";
  return *this;
}

jsonWriter& jsonWriter::boolean(bool value) {
  out_ += value ? "true" : "false";
  return *this;
}

jsonWriter& jsonWriter::integer(std::int64_t value) {
  out_ += std::to_string(value);
  return *this;
}

jsonWriter& jsonWriter::string(std::string_view value) {
  appendEscaped(out_, value);
  return *this;
}

jsonWriter& jsonWriter::null() {
  out_ += "null";
  return *this;
}

}  // namespace tavrel
