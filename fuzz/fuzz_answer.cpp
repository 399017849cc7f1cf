// Whatever a server answers, the record taken from it (whole or in part) is
// written as valid JSON and reads back as the same record: every text the
// reader gives is valid UTF-8.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "update/push_result.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  tavrel::pushResult result;
  tavrel::decodeJsonObject(body, tavrel::pushResultFields(result));

  tavrel::jsonWriter out(false);
  tavrel::writePushResult(out, result);
  if (!nlohmann::json::accept(out.text())) std::abort();

  tavrel::pushResult back;
  if (!tavrel::decodeJsonObject(out.text(), tavrel::pushResultFields(back))) std::abort();
  if (!(back == result)) std::abort();

  // The quoting alone: any bytes become one valid JSON string.
  if (!nlohmann::json::accept(tavrel::quoteJson(body))) std::abort();
  return 0;
}
