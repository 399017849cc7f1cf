/*
 * Gives the program one table of libcurl functions, filled from the shared library and set up with
 * a single global init, and reads the facts of a failed transfer through such a table. A table set
 * by replaceCurl takes precedence and keeps the library from being asked for.
 */
#include "update/curl_api.h"

#include <string>

#include "files/shared_library.h"

namespace tavrel {

namespace {

const curlApi* replaced = nullptr;

error fillCurl(sharedLibrary& library, curlApi& api) {
  library.resolve("curl_global_init", api.global_init);
  library.resolve("curl_easy_init", api.easy_init);
  library.resolve("curl_easy_setopt", api.easy_setopt);
  library.resolve("curl_easy_perform", api.easy_perform);
  library.resolve("curl_easy_getinfo", api.easy_getinfo);
  library.resolve("curl_easy_cleanup", api.easy_cleanup);
  library.resolve("curl_easy_reset", api.easy_reset);
  library.resolve("curl_easy_strerror", api.easy_strerror);
  library.resolve("curl_slist_append", api.slist_append);
  library.resolve("curl_slist_free_all", api.slist_free_all);
  library.resolve("curl_url", api.url);
  library.resolve("curl_url_set", api.url_set);
  library.resolve("curl_url_get", api.url_get);
  library.resolve("curl_url_cleanup", api.url_cleanup);
  library.resolve("curl_url_strerror", api.url_strerror);
  library.resolve("curl_free", api.free);
  library.resolve("curl_multi_init", api.multi_init);
  library.resolve("curl_multi_add_handle", api.multi_add_handle);
  library.resolve("curl_multi_remove_handle", api.multi_remove_handle);
  library.resolve("curl_multi_perform", api.multi_perform);
  library.resolve("curl_multi_poll", api.multi_poll);
  library.resolve("curl_multi_info_read", api.multi_info_read);
  library.resolve("curl_multi_cleanup", api.multi_cleanup);
  // The names are resolved without a check on each, so this must come before global_init, the
  // first call through a pointer that may not have been found.
  if (error missing = library.missing()) return missing;
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return "libcurl: curl_global_init falhou";
  return {};
}

}  // namespace

void replaceCurl(const curlApi* api) { replaced = api; }

error loadCurl(const curlApi*& loaded) {
  if (replaced != nullptr) {
    loaded = replaced;
    return {};
  }
  static lazyLibrary<curlApi> library("libcurl.so.4", fillCurl);
  return library.load(loaded);
}

transferFailure readTransferFailure(const curlApi& api, CURL* handle, CURLcode code, const char* errorText) {
  transferFailure failure;
  failure.code = code;
  // libcurl does not fill the error buffer for every failure; a null or empty one falls back to
  // the code's fixed words.
  failure.libcurlText = errorText != nullptr && errorText[0] != '\0' ? errorText : api.easy_strerror(code);
  // libcurl writes a long through this pointer, so the int field cannot be passed itself.
  long osErrno = 0;
  api.easy_getinfo(handle, CURLINFO_OS_ERRNO, &osErrno);
  failure.osErrno = static_cast<int>(osErrno);
  api.easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &failure.verifyResult);
  curl_off_t connectedAfter = 0;
  api.easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connectedAfter);
  // A time of 0 does not prove that TCP failed, as a broken TLS handshake can leave it at 0 too;
  // attemptEnded therefore adds what its own look at the socket found.
  failure.connected = connectedAfter > 0;
  return failure;
}

}  // namespace tavrel
