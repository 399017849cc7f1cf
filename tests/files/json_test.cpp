#include "files/json.h"

#include <gtest/gtest.h>

#include "update/push_result.h"

namespace tavrel {
namespace {

struct sample {
  bool flag = false;
  std::int64_t number = 0;
  std::string text;
  std::optional<pushResult> nested;

  jsonFields fields() {
    return {{"flag", &flag},
            {"number", &number},
            {"text", &text},
            {"nested", [this] {
               if (!nested) nested.emplace();
               return pushResultFields(*nested);
             }}};
  }
};

TEST(JsonReader, DecodesByTheProgramsRules) {
  const struct {
    std::string text;
    bool ok;
    bool flag;
    std::int64_t number;
    std::string str;
  } cases[] = {
      {R"({"flag":true,"number":-5,"text":"a"})", true, true, -5, "a"},
      {"null", true, false, 0, ""},
      {" \n{} \t", true, false, 0, ""},
      {"[]", false, false, 0, ""},
      {"42", false, false, 0, ""},
      {"\"x\"", false, false, 0, ""},
      {"", false, false, 0, ""},
      {R"({"flag":true)", false, false, 0, ""},
      {R"({"flag":true} x)", false, false, 0, ""},
      {R"({"flag":true}{})", false, false, 0, ""},
      {"\xEF\xBB\xBF{\"flag\":true}", false, false, 0, ""},
      {R"({"flag":"true","number":5})", false, false, 5, ""},
      {R"({"FLAG":true,"Number":7})", true, true, 7, ""},
      {R"({"flag":true,"Flag":false})", true, false, 0, ""},          // document order
      {R"({"Flag":false,"flag":true})", true, true, 0, ""},
      {R"({"unknown":[1,{"flag":true}],"flag":false})", true, false, 0, ""},
      {R"({"number":1.0})", false, false, 0, ""},
      {R"({"number":1e3})", false, false, 0, ""},
      {R"({"number":9223372036854775807})", true, false, INT64_MAX, ""},
      {R"({"number":-9223372036854775808})", true, false, INT64_MIN, ""},
      {R"({"number":9223372036854775808,"text":"kept"})", false, false, 0, "kept"},
      {R"({"number":null,"text":null})", true, false, 0, ""},
      {R"({"text":5})", false, false, 0, ""},
      {R"({"flag":[true]})", false, false, 0, ""},
      {R"({"text":"a\u003cb\u00e9\ud83d\ude00"})", true, false, 0, "a<b\xC3\xA9\xF0\x9F\x98\x80"},
      {"{\"text\":\"a\xFF" "b\"}", true, false, 0, "a\xEF\xBF\xBD" "b"},
      {R"({"text":"\ud800x"})", true, false, 0, "\xEF\xBF\xBDx"},
      // Nothing but white space after the value, a NUL byte included.
      {std::string("{\"flag\":true}\0junk", 16), false, false, 0, ""},
      {std::string("{\"flag\":true}\0", 14), false, false, 0, ""},
      {std::string("{\"text\":\"a\0b\"}", 14), false, false, 0, ""},
      // Numbers beyond a double: a type error for their field, skipped elsewhere.
      {R"({"x":1e400,"flag":true})", true, true, 0, ""},
      {R"({"x":[-1e400],"flag":true})", true, true, 0, ""},
      {R"({"number":1e400,"text":"kept"})", false, false, 0, "kept"},
      {R"({"text":-1E+999,"flag":true})", false, true, 0, ""},
  };
  for (const auto& c : cases) {
    sample s;
    EXPECT_EQ(decodeJsonObject(c.text, s.fields()), c.ok) << c.text;
    EXPECT_EQ(s.flag, c.flag) << c.text;
    EXPECT_EQ(s.number, c.number) << c.text;
    EXPECT_EQ(s.text, c.str) << c.text;
  }
}

TEST(JsonReader, FillsNestedRecordsAndLeavesThemAbsentOnNull) {
  sample s;
  EXPECT_TRUE(decodeJsonObject(R"({"nested":{"OK":true,"ip":"1.2.3.4","ttl":9}})", s.fields()));
  ASSERT_TRUE(s.nested);
  EXPECT_TRUE(s.nested->OK);
  EXPECT_EQ(s.nested->IP, "1.2.3.4");

  sample absent;
  EXPECT_TRUE(decodeJsonObject(R"({"nested":null})", absent.fields()));
  EXPECT_FALSE(absent.nested);
  EXPECT_FALSE(decodeJsonObject(R"({"nested":42,"flag":true})", absent.fields()));
  EXPECT_FALSE(absent.nested);
  EXPECT_TRUE(absent.flag);
}

TEST(JsonReader, SurvivesDeepNesting) {
  const std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  sample s;
  EXPECT_TRUE(decodeJsonObject(deep, s.fields()));
}

TEST(JsonWriter, EscapesStrings) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1b\x1f", R"("\u0001\u001b\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\x7F\xC3\xA9\xF0\x9F\x98\x80", "\"\x7F\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF\xC3", R"("a\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is three bad bytes
  };
  for (const auto& c : cases) EXPECT_EQ(quoteJson(c.in), c.out);
}

TEST(JsonWriter, IndentedAndCompactForms) {
  jsonWriter indented(true);
  indented.beginObject().key("a").integer(-1).key("b").beginObject().key("c").boolean(true).endObject();
  indented.key("d").beginObject().endObject().key("e").null().endObject();
  EXPECT_EQ(indented.text(), "{\n  \"a\": -1,\n  \"b\": {\n    \"c\": true\n  },\n  \"d\": {},\n  \"e\": null\n}");

  jsonWriter compact(false);
  compact.beginObject().key("a").string("x").key("b").beginObject().key("c").boolean(false).endObject().endObject();
  EXPECT_EQ(compact.text(), R"({"a":"x","b":{"c":false}})");
}

}  // namespace
}  // namespace tavrel
