// libcurl, opened at run time. Commands that never make a request do not pay
// for loading it and the libraries it pulls in. What every request of the
// program shares sits here too: the handles' owners, the checked options,
// and how a failed transfer is read.
#pragma once

#include <curl/curl.h>
#include <memory>
#include <string>

#include "error.h"
#include "update/failure_text.h"

namespace tavrel {

struct curlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
};

// Loads libcurl.so.4 on first use and points api at its functions. Fails when
// the library or one of its functions is missing; api is then null.
error loadCurl(const curlApi*& api);

// For tests: every later loadCurl gives api instead (a libcurl that behaves
// as the test needs); null goes back to the real one.
void replaceCurl(const curlApi* api);

// Owners of libcurl's handles, which free them through the api they came from.
template <typename Handle, auto release>
struct curlDeleter {
  const curlApi* api;
  void operator()(Handle* handle) const { (api->*release)(handle); }
};
using curlEasyDeleter = curlDeleter<CURL, &curlApi::easy_cleanup>;
using curlListDeleter = curlDeleter<curl_slist, &curlApi::slist_free_all>;
using curlUrlDeleter = curlDeleter<CURLU, &curlApi::url_cleanup>;
using curlMultiDeleter = curlDeleter<CURLM, &curlApi::multi_cleanup>;
using curlEasy = std::unique_ptr<CURL, curlEasyDeleter>;
using curlList = std::unique_ptr<curl_slist, curlListDeleter>;
using curlUrl = std::unique_ptr<CURLU, curlUrlDeleter>;
using curlMulti = std::unique_ptr<CURLM, curlMultiDeleter>;

// Sets the options of one request, each checked: the first one libcurl
// refuses is named in failed(), and those after it are not set.
class curlOptions {
 public:
  curlOptions(const curlApi& api, CURL* handle) : api_(api), handle_(handle) {}

  template <typename T>
  curlOptions& set(CURLoption option, const char* name, T value) {
    if (failed_) return *this;
    if (const CURLcode code = api_.easy_setopt(handle_, option, value); code != CURLE_OK) {
      failed_ = std::string("libcurl: opção ") + name + " recusada (código " + std::to_string(code) + ": " +
                api_.easy_strerror(code) + ")";
    }
    return *this;
  }
  const error& failed() const { return failed_; }

 private:
  const curlApi& api_;
  CURL* handle_;
  error failed_;
};
// Names the option as it is written.
#define CURL_SET(options, option, value) (options).set(option, #option, value)

// What libcurl tells of a transfer on handle that ended with code before an
// answer came; errorText is its error buffer (empty: its code's words).
transferFailure readTransferFailure(const curlApi& api, CURL* handle, CURLcode code, const char* errorText);

}  // namespace tavrel
