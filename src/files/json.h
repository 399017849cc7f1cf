// The program's one set of JSON rules, used for the state file, the status
// line and the server's answer.
//
// Reading: the whole text must be one JSON value (a leading byte-order mark
// fails); object members are applied in document order, each to the field
// whose key equals it, else to one whose key equals it but for letter case;
// unknown keys are skipped, null leaves a field as it was, and a value of the
// wrong type (for integers: a fraction, an exponent, or beyond 64 bits) leaves
// its field and fails the decoding while the other members are still taken.
// Invalid UTF-8 inside strings reads as U+FFFD.
//
// Writing: members in the order given, strings escaped so that the output is
// safe to embed in HTML (\u003c, \u003e, \u0026) and every invalid byte
// becomes \ufffd.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrel {

struct jsonField;
using jsonFields = std::vector<jsonField>;

// Where one member of an object goes. A nested object is given by a function
// that makes the nested record present and returns its fields; it is called
// only when the member holds an object.
struct jsonField {
  std::string_view key;
  std::variant<bool*, std::optional<bool>*, std::int64_t*, std::string*, std::function<jsonFields()>> slot;
};

// Decodes text into fields. Returns false when the text is not exactly one JSON
// value, is neither an object nor null, or a member did not fit its field;
// why, when given, then receives the reason in words for people.
bool decodeJsonObject(std::string_view text, const jsonFields& fields, std::string* why = nullptr);

// Builds JSON text in the indented (two blanks a level) or the compact form.
// Neither form ends with a line break.
class jsonWriter {
 public:
  explicit jsonWriter(bool indented) : indented_(indented) {}

  jsonWriter& beginObject();
  jsonWriter& endObject();
  jsonWriter& key(std::string_view name);
  jsonWriter& boolean(bool value);
  jsonWriter& integer(std::int64_t value);
  jsonWriter& string(std::string_view value);
  jsonWriter& null();

  const std::string& text() const { return out_; }

 private:
  bool indented_;
  std::string out_;
  std::vector<int> memberCounts_;  // one entry per open object
};

// value as a quoted, escaped JSON string. Public for tests and the fuzzers.
std::string quoteJson(std::string_view value);

}  // namespace tavrel
