#include "update/push_family.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <string>

#include "files/text.h"
#include "update/curl_api.h"
#include "update/failure_text.h"
#include "update/url.h"
#include "version.h"

namespace tavrel {

namespace {

using steadyClock = std::chrono::steady_clock;

// What the transfer callbacks share with the request.
struct exchange {
  const curlApi* api = nullptr;
  CURL* handle = nullptr;
  std::string body;
  bool bodyFull = false;          // the 4096 bytes are in; the rest is never read
  bool finalHeadersDone = false;  // the answer's status and headers have arrived
  std::int64_t retryAfter = -1;   // the answer's Retry-After, in seconds
  bool tlsTimedOut = false;
  bool https = false;
  steadyClock::duration tlsLimit{};
  curl_socket_t socket = CURL_SOCKET_BAD;          // the latest connection attempt's socket
  std::optional<steadyClock::time_point> connectedAt;  // when it was first seen connected
};

int onSocket(void* context, curl_socket_t socket, curlsocktype) {
  auto* ex = static_cast<exchange*>(context);
  ex->socket = socket;
  ex->connectedAt.reset();
  return CURL_SOCKOPT_OK;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto* ex = static_cast<exchange*>(context);
  const std::size_t length = size * count;
  const std::size_t room = maxAnswerBytes - ex->body.size();
  if (length >= room) {
    ex->body.append(data, room);
    ex->bodyFull = true;
    return room == length ? length : room;  // a short count stops the transfer
  }
  ex->body.append(data, length);
  return length;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
  auto* ex = static_cast<exchange*>(context);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    ex->finalHeadersDone = false;
    ex->retryAfter = -1;
  } else if (const std::optional<std::int64_t> delay = retryAfterSeconds(line)) {
    ex->retryAfter = *delay;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    ex->api->easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
    ex->finalHeadersDone = status >= 200;
  }
  return size * count;
}

// libcurl has no limit of its own for the TLS handshake, and reports the TCP
// connection only once TLS is up too. The handshake starts when the socket is
// connected; the progress callback, called at least once a second, ends a
// handshake that runs over its limit.
int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<exchange*>(context);
  if (!ex->https || ex->socket == CURL_SOCKET_BAD) return 0;
  curl_off_t secured = 0;
  ex->api->easy_getinfo(ex->handle, CURLINFO_APPCONNECT_TIME_T, &secured);
  if (secured != 0) return 0;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(ex->socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;
  const steadyClock::time_point now = steadyClock::now();
  if (!ex->connectedAt) ex->connectedAt = now;
  if (now - *ex->connectedAt < ex->tlsLimit) return 0;
  ex->tlsTimedOut = true;
  return 1;
}

struct handleDeleter {
  const curlApi* api;
  void operator()(CURL* handle) const { api->easy_cleanup(handle); }
};
struct headerListDeleter {
  const curlApi* api;
  void operator()(curl_slist* list) const { api->slist_free_all(list); }
};
struct urlDeleter {
  const curlApi* api;
  void operator()(CURLU* url) const { api->url_cleanup(url); }
};

familyOutcome failure(requestEnd end, std::string text) {
  familyOutcome outcome;
  outcome.end = end;
  outcome.record.Error = std::move(text);
  return outcome;
}

// "Post \"URL\": cause", the URL shown without its password.
familyOutcome exchangeFailure(requestEnd end, std::string_view url, std::string_view cause) {
  return failure(end, "Post " + quoteText(redactUrl(url)) + ": " + std::string(cause));
}

// Whole seconds, a part of one counting as a whole, as limits are shown.
long shownSeconds(std::chrono::milliseconds span) {
  return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(span).count());
}

// The host part of url in lower case, or "" when it cannot be parsed.
std::string hostOf(const curlApi& api, const std::string& url) {
  std::unique_ptr<CURLU, urlDeleter> parsed(api.url(), urlDeleter{&api});
  char* host = nullptr;
  if (!parsed || api.url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      api.url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return "";
  }
  std::string lowered = lowerAscii(host);
  api.free(host);
  return lowered;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

long milliseconds(steadyClock::duration span) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}

// How one request of the chain ended: the answer's status, or why none came.
struct hopEnd {
  requestEnd end = requestEnd::answered;
  long status = 0;
  error failed;
};

// One request of the chain: sets every option, performs it, and tells whether
// an answer came back or why not.
class hop {
 public:
  // Runs on the session's handle when there is one, else on a handle of its own.
  hop(const curlApi& api, addressFamily family, const requestLimits& limits, const pushSession* session)
      : api_(api),
        limits_(limits),
        owned_(session == nullptr ? api.easy_init() : nullptr, handleDeleter{&api}),
        handle_(session == nullptr ? owned_.get() : static_cast<CURL*>(session->handle())),
        share_(session == nullptr ? nullptr : session->share()) {
    ex_.api = &api;
    ex_.handle = handle_;
    ex_.tlsLimit = limits.tlsHandshake;
    userAgent_ = "tavrel-wl/" + std::string(programVersion) + " (linux " + std::string(familyName(family)) + ")";
    family_ = family == addressFamily::v6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4;
  }

  // The session's handle keeps nothing of this request: neither its options
  // nor pointers to its buffers and callbacks.
  ~hop() {
    if (!owned_ && handle_ != nullptr) api_.easy_reset(handle_);
  }
  hop(const hop&) = delete;
  hop& operator=(const hop&) = delete;

  hopEnd send(const std::string& url, bool post, const std::string* authorization, steadyClock::duration remaining) {
    if (handle_ == nullptr) return {requestEnd::notSent, 0, "libcurl: curl_easy_init falhou"};
    ex_.body.clear();
    ex_.bodyFull = ex_.finalHeadersDone = ex_.tlsTimedOut = false;
    ex_.https = urlScheme(url) == "https";
    ex_.socket = CURL_SOCKET_BAD;
    ex_.connectedAt.reset();
    errorText_[0] = '\0';

    std::unique_ptr<curl_slist, headerListDeleter> headers(nullptr, headerListDeleter{&api_});
    if (error failed = headerList(authorization, headers)) return {requestEnd::notSent, 0, failed};
    if (error refused = setOptions(url, post, headers.get(), remaining)) return {requestEnd::notSent, 0, refused};
    const CURLcode code = api_.easy_perform(handle_);
    // A body cut short (the cap, a broken connection, the time limit) is taken as read.
    if (code == CURLE_OK || ex_.bodyFull || (ex_.finalHeadersDone && !ex_.tlsTimedOut)) {
      long status = 0;
      api_.easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
      return {requestEnd::answered, status, {}};
    }
    return {requestEnd::unanswered, 0, failureCause(transferFailureOf(code))};
  }

  // Where a redirect answer points, resolved against the request's URL.
  std::string redirectTarget() {
    char* target = nullptr;
    api_.easy_getinfo(handle_, CURLINFO_REDIRECT_URL, &target);
    return target != nullptr ? target : "";
  }

  const std::string& body() const { return ex_.body; }
  std::int64_t retryAfter() const { return ex_.retryAfter; }

 private:
  // The request's own headers; empty values remove what libcurl would add by itself.
  error headerList(const std::string* authorization, std::unique_ptr<curl_slist, headerListDeleter>& headers) {
    const auto add = [&](const std::string& line) {
      curl_slist* longer = api_.slist_append(headers.get(), line.c_str());
      if (longer != nullptr) headers.release(), headers.reset(longer);
      return longer != nullptr;
    };
    bool ok = add("Accept:") && add("Expect:") && add("Content-Type:");
    if (authorization != nullptr) ok = ok && add("Authorization: " + *authorization);
    if (!ok) return "libcurl: sem memória para os cabeçalhos";
    return {};
  }

  error setOptions(const std::string& url, bool post, curl_slist* headers, steadyClock::duration remaining) {
    const long timeLimit = std::max(1L, milliseconds(remaining));
    const long connectLimit = std::min(timeLimit, milliseconds(limits_.exchange));
    error refused;
// Every option goes through here, so that a refused one is named in the error.
#define SET_OPTION(option, value) set(refused, option, #option, value)
    SET_OPTION(CURLOPT_URL, url.c_str());
    SET_OPTION(CURLOPT_NOSIGNAL, 1L);
    SET_OPTION(CURLOPT_PROXY, "");
    SET_OPTION(CURLOPT_NOPROXY, "*");
    SET_OPTION(CURLOPT_IPRESOLVE, family_);
    SET_OPTION(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    SET_OPTION(CURLOPT_ACCEPT_ENCODING, "gzip");
    SET_OPTION(CURLOPT_PROTOCOLS_STR, "http,https");
    SET_OPTION(CURLOPT_FOLLOWLOCATION, 0L);
    SET_OPTION(CURLOPT_USERAGENT, userAgent_.c_str());
    SET_OPTION(CURLOPT_HTTPHEADER, headers);
    SET_OPTION(CURLOPT_TIMEOUT_MS, timeLimit);
    SET_OPTION(CURLOPT_CONNECTTIMEOUT_MS, connectLimit);
    SET_OPTION(CURLOPT_ERRORBUFFER, errorText_);
    SET_OPTION(CURLOPT_WRITEFUNCTION, &onBody);
    SET_OPTION(CURLOPT_WRITEDATA, &ex_);
    SET_OPTION(CURLOPT_HEADERFUNCTION, &onHeader);
    SET_OPTION(CURLOPT_HEADERDATA, &ex_);
    SET_OPTION(CURLOPT_XFERINFOFUNCTION, &onProgress);
    SET_OPTION(CURLOPT_XFERINFODATA, &ex_);
    SET_OPTION(CURLOPT_NOPROGRESS, 0L);
    SET_OPTION(CURLOPT_SOCKOPTFUNCTION, &onSocket);
    SET_OPTION(CURLOPT_SOCKOPTDATA, &ex_);
    // Each request its own connection and its own name lookup for its family,
    // even on a handle that the other family's request used before.
    SET_OPTION(CURLOPT_FORBID_REUSE, 1L);
    SET_OPTION(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    // Certificates are checked against the system bundle alone. libcurl keeps
    // a store loaded from a bundle for the next request on the same handle,
    // but not one that also looks into a directory of certificates.
    SET_OPTION(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    if (share_ != nullptr) SET_OPTION(CURLOPT_SHARE, share_);
    if (post) {
      SET_OPTION(CURLOPT_POST, 1L);
      SET_OPTION(CURLOPT_POSTFIELDS, "");
      SET_OPTION(CURLOPT_POSTFIELDSIZE, 0L);
    } else {
      SET_OPTION(CURLOPT_HTTPGET, 1L);
    }
#undef SET_OPTION
    return refused;
  }

  // What libcurl tells of a transfer that ended without an answer.
  transferFailure transferFailureOf(CURLcode code) {
    transferFailure failure;
    failure.code = code;
    failure.tlsTimedOut = ex_.tlsTimedOut;
    failure.exchangeLimitSeconds = shownSeconds(limits_.exchange);
    failure.tlsLimitSeconds = shownSeconds(limits_.tlsHandshake);
    failure.libcurlText = errorText_[0] != '\0' ? errorText_ : api_.easy_strerror(code);
    long osErrno = 0;
    api_.easy_getinfo(handle_, CURLINFO_OS_ERRNO, &osErrno);
    failure.osErrno = static_cast<int>(osErrno);
    api_.easy_getinfo(handle_, CURLINFO_SSL_VERIFYRESULT, &failure.verifyResult);
    curl_off_t connectedAfter = 0;
    api_.easy_getinfo(handle_, CURLINFO_CONNECT_TIME_T, &connectedAfter);
    failure.connected = connectedAfter > 0 || ex_.connectedAt.has_value();
    return failure;
  }

  // Sets one option unless an earlier one was refused; a refusal names the
  // option and libcurl's code.
  template <typename T>
  void set(error& refused, CURLoption option, const char* name, T value) {
    if (refused) return;
    const CURLcode code = api_.easy_setopt(handle_, option, value);
    if (code != CURLE_OK) {
      refused = std::string("libcurl: opção ") + name + " recusada (código " + std::to_string(code) + ": " +
                api_.easy_strerror(code) + ")";
    }
  }

  const curlApi& api_;
  requestLimits limits_;
  std::unique_ptr<CURL, handleDeleter> owned_;
  CURL* handle_;
  exchange ex_;
  std::string userAgent_;
  void* share_;
  long family_;
  char errorText_[CURL_ERROR_SIZE] = {};
};

// A URL that can be sent, or why not: a URL that does not parse, a scheme
// other than http and https, a token that cannot stand in a header.
std::optional<familyOutcome> unsendable(const curlApi& api, const endpoint& server) {
  const std::string scheme = urlScheme(server.url);
  if (!scheme.empty()) {
    std::unique_ptr<CURLU, urlDeleter> parsed(api.url(), urlDeleter{&api});
    const CURLUcode code = server.url.find('\0') != std::string::npos
                               ? CURLUE_MALFORMED_INPUT
                               : api.url_set(parsed.get(), CURLUPART_URL, server.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) {
      return failure(requestEnd::notSent, "parse " + quoteText(redactUrl(server.url)) + ": " + api.url_strerror(code));
    }
  }
  if (scheme != "http" && scheme != "https") {
    return exchangeFailure(requestEnd::notSent, server.url, "unsupported protocol scheme " + quoteText(scheme));
  }
  // libcurl would send a line feed in a header as it is; a token must never add a header.
  if (!isValidHeaderValue(server.token)) {
    return exchangeFailure(requestEnd::notSent, server.url,
                           "net/http: invalid header field value for \"Authorization\"");
  }
  return std::nullopt;
}

// The server's answer as the record it stands for.
familyOutcome answered(const hop& request, long status) {
  familyOutcome outcome;
  outcome.end = requestEnd::answered;
  outcome.status = status;
  outcome.retryAfter = request.retryAfter();
  const std::string_view trimmed = trimSpace(request.body());
  if (status != 200) {
    outcome.record.Error = "HTTP " + std::to_string(status) + ": " + std::string(trimmed);
  } else if (!decodeJsonObject(request.body(), pushResultFields(outcome.record))) {
    outcome.record = pushResult{};
    outcome.record.Error = "resposta inválida: " + std::string(trimmed);
  } else {
    outcome.record.OK = true;
  }
  return outcome;
}

}  // namespace

std::string_view familyName(addressFamily family) { return family == addressFamily::v6 ? "tcp6" : "tcp4"; }

pushSession::pushSession() {
  const curlApi* api = nullptr;
  if (loadCurl(api)) return;
  handle_ = api->easy_init();
  CURLSH* share = api->share_init();
  if (share != nullptr && api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    api->share_cleanup(share);
    share = nullptr;
  }
  share_ = share;
}

pushSession::~pushSession() {
  const curlApi* api = nullptr;
  (void)loadCurl(api);  // loaded already: the session was made with it
  // The handle goes first: it holds a reference to the share.
  if (handle_ != nullptr) api->easy_cleanup(static_cast<CURL*>(handle_));
  if (share_ != nullptr) api->share_cleanup(static_cast<CURLSH*>(share_));
}

familyOutcome pushFamily(const endpoint& server, addressFamily family, const requestLimits& limits,
                         const pushSession* session) {
  const curlApi* api = nullptr;
  if (error notLoaded = loadCurl(api)) return exchangeFailure(requestEnd::notSent, server.url, *notLoaded);
  if (std::optional<familyOutcome> refused = unsendable(*api, server)) return *refused;

  const std::string scheme = urlScheme(server.url);
  const std::string authorization = "Bearer " + server.token;
  const std::string initialHost = hostOf(*api, server.url);
  const steadyClock::time_point deadline = steadyClock::now() + limits.exchange;
  hop request(*api, family, limits, session);
  std::string current = server.url;
  bool post = true;
  for (int redirects = 0;; ++redirects) {
    // The token follows redirects only to the same host or its subdomains, and
    // never leaves https for plain http.
    const bool sendToken = isDomainOrSubdomain(hostOf(*api, current), initialHost) &&
                           !(scheme == "https" && urlScheme(current) != "https");
    const steadyClock::duration remaining = deadline - steadyClock::now();
    if (remaining <= steadyClock::duration::zero()) {
      return exchangeFailure(requestEnd::unanswered, current,
                             "tempo esgotado: a troca passou do limite de " +
                                 std::to_string(shownSeconds(limits.exchange)) + " s");
    }
    const hopEnd end = request.send(current, post, sendToken ? &authorization : nullptr, remaining);
    if (end.failed) return exchangeFailure(end.end, current, *end.failed);

    const std::string next = isRedirect(end.status) ? request.redirectTarget() : "";
    if (next.empty()) return answered(request, end.status);
    if (redirects == maxRedirects) return exchangeFailure(requestEnd::answered, next, "stopped after 10 redirects");
    const std::string nextScheme = urlScheme(next);
    if (nextScheme != "http" && nextScheme != "https") {
      return exchangeFailure(requestEnd::answered, next, "unsupported protocol scheme " + quoteText(nextScheme));
    }
    if (end.status == 301 || end.status == 302 || end.status == 303) post = false;
    current = next;
  }
}

}  // namespace tavrel
