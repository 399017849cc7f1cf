// Any state file text decodes to a record whose written form is valid JSON and
// valid UTF-8, and reads back as the same record.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "files/state_file.h"
#include "files/text.h"

namespace {

bool validUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const tavrel::decodedCodePoint r = tavrel::decodeCodePoint(text, at);
    if (!r.valid) return false;
    at += r.length;
  }
  return true;
}

// Writing replaces invalid bytes by U+FFFD, so the record read back is the
// record with its texts cleaned the same way.
std::string cleaned(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const tavrel::decodedCodePoint r = tavrel::decodeCodePoint(text, at);
    tavrel::appendCodePoint(out, r.codePoint);
    at += r.length;
  }
  return out;
}

void clean(std::optional<tavrel::pushResult>& result) {
  if (!result) return;
  for (std::string* text : {&result->IP, &result->List, &result->Label, &result->Error}) *text = cleaned(*text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrel::state record;
  tavrel::decodeState(std::string_view(reinterpret_cast<const char*>(data), size), record);
  record.Version = "1.1.0";
  const std::string written = tavrel::encodeState(record);
  if (!validUtf8(written) || !nlohmann::json::accept(written)) std::abort();
  if (written.back() != '}') std::abort();

  tavrel::state back;
  if (!tavrel::decodeState(written, back)) std::abort();
  clean(record.V4);
  clean(record.V6);
  if (!(back == record)) std::abort();
  if (tavrel::encodeState(back) != written) std::abort();
  return 0;
}
