#include "update/push_family.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>

#include "files/text.h"
#include "update/curl_api.h"
#include "update/failure_text.h"
#include "update/url.h"
#include "version.h"

namespace tavrel {

namespace {

using steadyClock = std::chrono::steady_clock;

// What the transfer callbacks share with their request.
struct exchange {
  const curlApi* api = nullptr;
  CURL* handle = nullptr;
  std::string body;
  bool bodyFull = false;          // the 4096 bytes are in; the rest is never read
  bool finalHeadersDone = false;  // the answer's status and headers have arrived
  std::int64_t retryAfter = -1;   // the answer's Retry-After, in seconds
  bool connectTimedOut = false;
  bool tlsTimedOut = false;
  bool https = false;
  steadyClock::duration connectLimit{};
  steadyClock::duration tlsLimit{};
  curl_socket_t socket = CURL_SOCKET_BAD;              // the latest connection attempt's socket
  steadyClock::time_point socketAt{};                  // when it was made
  std::optional<steadyClock::time_point> connectedAt;  // when it was first seen connected
};

int onSocket(void* context, curl_socket_t socket, curlsocktype) {
  auto* ex = static_cast<exchange*>(context);
  ex->socket = socket;
  ex->socketAt = steadyClock::now();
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

// libcurl has no limit of its own for the TCP connection apart from the name
// lookup and the TLS handshake, nor for the handshake alone. The socket's
// creation starts the first, its connection the second; the progress
// callback, which runs at every turn of the transfer, ends one that runs over
// its limit.
int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<exchange*>(context);
  if (ex->socket == CURL_SOCKET_BAD) return 0;
  const steadyClock::time_point now = steadyClock::now();
  if (!ex->connectedAt) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(ex->socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
      ex->connectedAt = now;
    } else if (now - ex->socketAt >= ex->connectLimit) {
      ex->connectTimedOut = true;
      return 1;
    } else {
      return 0;
    }
  }
  if (!ex->https) return 0;
  curl_off_t secured = 0;
  ex->api->easy_getinfo(ex->handle, CURLINFO_APPCONNECT_TIME_T, &secured);
  if (secured != 0 || now - *ex->connectedAt < ex->tlsLimit) return 0;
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
struct shareDeleter {
  const curlApi* api;
  void operator()(CURLSH* share) const { api->share_cleanup(share); }
};
struct multiDeleter {
  const curlApi* api;
  void operator()(CURLM* multi) const { api->multi_cleanup(multi); }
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

// One family's request on a handle of its own: the update request hop after
// hop (redirects), or a probe that only connects. It ends with its outcome.
class familyRequest {
 public:
  familyRequest(const curlApi& api, const endpoint& server, addressFamily family, const requestLimits& limits,
                bool probe)
      : api_(api),
        server_(server),
        family_(family),
        limits_(limits),
        probe_(probe),
        dns_(api.share_init(), shareDeleter{&api}),
        handle_(api.easy_init(), handleDeleter{&api}),
        headers_(nullptr, headerListDeleter{&api}) {
    ex_.api = &api;
    ex_.handle = handle_.get();
    ex_.connectLimit = limits.connect;
    ex_.tlsLimit = limits.tlsHandshake;
    userAgent_ = "tavrel-wl/" + std::string(programVersion) + " (linux " + std::string(familyName(family)) + ")";
    authorization_ = "Bearer " + server.token;
    initialHost_ = hostOf(api, server.url);
    current_ = server.url;
    // A name lookup of its own: the other family's lookup finds other addresses.
    if (dns_ && api.share_setopt(dns_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) dns_.reset();
  }
  familyRequest(const familyRequest&) = delete;
  familyRequest& operator=(const familyRequest&) = delete;

  CURL* handle() const { return handle_.get(); }
  addressFamily family() const { return family_; }
  bool done() const { return outcome_.has_value(); }
  const familyOutcome& outcome() const { return *outcome_; }

  // Sets up the first hop. False when the request ended at once.
  bool begin() {
    deadline_ = steadyClock::now() + limits_.exchange;
    return setUpHop();
  }

  // The hop on the handle ended with code. True when another hop is set up
  // on the handle (a redirect); else the request is done.
  bool hopEnded(CURLcode code) {
    // A body cut short (the cap, a broken connection, the time limit) is taken as read.
    if (!probe_ && (code == CURLE_OK || ex_.bodyFull || (ex_.finalHeadersDone && !ex_.tlsTimedOut))) {
      long status = 0;
      api_.easy_getinfo(handle(), CURLINFO_RESPONSE_CODE, &status);
      return answered(status);
    }
    if (code == CURLE_OK) {
      outcome_ = familyOutcome{};  // a probe that connected
      return false;
    }
    const transferFailure cause = transferFailureOf(code);
    familyOutcome ended = exchangeFailure(requestEnd::unanswered, current_, failureCause(cause));
    ended.reachedNoServer = reachedNoServer(cause);
    outcome_ = ended;
    return false;
  }

  // Ends the request with outcome, as when nothing could be done.
  void fail(familyOutcome ended) { outcome_ = std::move(ended); }

 private:
  // An answer: the record it stands for, or the next hop of a redirect.
  bool answered(long status) {
    const std::string next = isRedirect(status) ? redirectTarget() : "";
    if (next.empty()) {
      familyOutcome outcome;
      outcome.end = requestEnd::answered;
      outcome.status = status;
      outcome.retryAfter = ex_.retryAfter;
      const std::string_view trimmed = trimSpace(ex_.body);
      if (status != 200) {
        outcome.record.Error = "HTTP " + std::to_string(status) + ": " + std::string(trimmed);
      } else if (!decodeJsonObject(ex_.body, pushResultFields(outcome.record))) {
        outcome.record = pushResult{};
        outcome.record.Error = "resposta inválida: " + std::string(trimmed);
      } else {
        outcome.record.OK = true;
      }
      outcome_ = outcome;
      return false;
    }
    if (redirects_ == maxRedirects) {
      outcome_ = exchangeFailure(requestEnd::answered, next, "stopped after 10 redirects");
      return false;
    }
    const std::string nextScheme = urlScheme(next);
    if (nextScheme != "http" && nextScheme != "https") {
      outcome_ = exchangeFailure(requestEnd::answered, next, "unsupported protocol scheme " + quoteText(nextScheme));
      return false;
    }
    if (status == 301 || status == 302 || status == 303) post_ = false;
    current_ = next;
    ++redirects_;
    return setUpHop();
  }

  // Where a redirect answer points, resolved against the request's URL.
  std::string redirectTarget() {
    char* target = nullptr;
    api_.easy_getinfo(handle(), CURLINFO_REDIRECT_URL, &target);
    return target != nullptr ? target : "";
  }

  // Sets every option of the hop to current_. False, with the outcome, when
  // the hop cannot be made.
  bool setUpHop() {
    if (!handle_) {
      outcome_ = failure(requestEnd::notSent, "libcurl: curl_easy_init falhou");
      return false;
    }
    const steadyClock::duration remaining = deadline_ - steadyClock::now();
    if (remaining <= steadyClock::duration::zero()) {
      outcome_ = exchangeFailure(requestEnd::unanswered, current_,
                                 "tempo esgotado: a troca passou do limite de " +
                                     std::to_string(shownSeconds(limits_.exchange)) + " s");
      return false;
    }
    api_.easy_reset(handle());
    ex_.body.clear();
    ex_.bodyFull = ex_.finalHeadersDone = ex_.tlsTimedOut = ex_.connectTimedOut = false;
    ex_.retryAfter = -1;
    ex_.https = urlScheme(current_) == "https";
    ex_.socket = CURL_SOCKET_BAD;
    ex_.connectedAt.reset();
    errorText_[0] = '\0';
    // The token follows redirects only to the same host or its subdomains, and
    // never leaves https for plain http.
    const bool sendToken = !probe_ && isDomainOrSubdomain(hostOf(api_, current_), initialHost_) &&
                           !(urlScheme(server_.url) == "https" && !ex_.https);
    error refused = headerList(sendToken);
    if (!refused) refused = setOptions(remaining);
    if (refused) {
      outcome_ = failure(requestEnd::notSent, "Post " + quoteText(redactUrl(current_)) + ": " + *refused);
      return false;
    }
    return true;
  }

  // The request's own headers; empty values remove what libcurl would add by itself.
  error headerList(bool withToken) {
    headers_.reset();
    const auto add = [&](const std::string& line) {
      curl_slist* longer = api_.slist_append(headers_.get(), line.c_str());
      if (longer != nullptr) headers_.release(), headers_.reset(longer);
      return longer != nullptr;
    };
    bool ok = add("Accept:") && add("Expect:") && add("Content-Type:");
    if (withToken) ok = ok && add("Authorization: " + authorization_);
    if (!ok) return "libcurl: sem memória para os cabeçalhos";
    return {};
  }

  error setOptions(steadyClock::duration remaining) {
    const long timeLimit = std::max(1L, milliseconds(remaining));
    error refused;
// Every option goes through here, so that a refused one is named in the error.
#define SET_OPTION(option, value) set(refused, option, #option, value)
    SET_OPTION(CURLOPT_URL, current_.c_str());
    SET_OPTION(CURLOPT_NOSIGNAL, 1L);
    SET_OPTION(CURLOPT_PROXY, "");
    SET_OPTION(CURLOPT_NOPROXY, "*");
    SET_OPTION(CURLOPT_IPRESOLVE, family_ == addressFamily::v6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
    SET_OPTION(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    SET_OPTION(CURLOPT_PROTOCOLS_STR, "http,https");
    SET_OPTION(CURLOPT_FOLLOWLOCATION, 0L);
    SET_OPTION(CURLOPT_TIMEOUT_MS, timeLimit);
    // The connection has its own, shorter limit, counted in onProgress from
    // its socket's creation; this one also covers the lookup and TLS.
    SET_OPTION(CURLOPT_CONNECTTIMEOUT_MS, timeLimit);
    SET_OPTION(CURLOPT_ERRORBUFFER, errorText_);
    SET_OPTION(CURLOPT_XFERINFOFUNCTION, &onProgress);
    SET_OPTION(CURLOPT_XFERINFODATA, &ex_);
    SET_OPTION(CURLOPT_NOPROGRESS, 0L);
    SET_OPTION(CURLOPT_SOCKOPTFUNCTION, &onSocket);
    SET_OPTION(CURLOPT_SOCKOPTDATA, &ex_);
    // Each request its own connection and its own name lookup for its family.
    SET_OPTION(CURLOPT_FORBID_REUSE, 1L);
    SET_OPTION(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    if (dns_) SET_OPTION(CURLOPT_SHARE, dns_.get());
    // Certificates are checked against the system bundle alone. libcurl keeps
    // a store loaded from a bundle for the other requests of the same multi
    // handle, but not one that also looks into a directory of certificates.
    SET_OPTION(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    if (probe_) {
      SET_OPTION(CURLOPT_CONNECT_ONLY, 1L);
    } else {
      SET_OPTION(CURLOPT_ACCEPT_ENCODING, "gzip");
      SET_OPTION(CURLOPT_USERAGENT, userAgent_.c_str());
      SET_OPTION(CURLOPT_HTTPHEADER, headers_.get());
      SET_OPTION(CURLOPT_WRITEFUNCTION, &onBody);
      SET_OPTION(CURLOPT_WRITEDATA, &ex_);
      SET_OPTION(CURLOPT_HEADERFUNCTION, &onHeader);
      SET_OPTION(CURLOPT_HEADERDATA, &ex_);
      if (post_) {
        SET_OPTION(CURLOPT_POST, 1L);
        SET_OPTION(CURLOPT_POSTFIELDS, "");
        SET_OPTION(CURLOPT_POSTFIELDSIZE, 0L);
      } else {
        SET_OPTION(CURLOPT_HTTPGET, 1L);
      }
    }
#undef SET_OPTION
    return refused;
  }

  // What libcurl tells of a transfer that ended without an answer.
  transferFailure transferFailureOf(CURLcode code) {
    transferFailure failure;
    failure.code = code;
    failure.tlsTimedOut = ex_.tlsTimedOut;
    failure.connectTimedOut = ex_.connectTimedOut;
    failure.exchangeLimitSeconds = shownSeconds(limits_.exchange);
    failure.tlsLimitSeconds = shownSeconds(limits_.tlsHandshake);
    failure.connectLimitSeconds = shownSeconds(limits_.connect);
    failure.libcurlText = errorText_[0] != '\0' ? errorText_ : api_.easy_strerror(code);
    long osErrno = 0;
    api_.easy_getinfo(handle(), CURLINFO_OS_ERRNO, &osErrno);
    failure.osErrno = static_cast<int>(osErrno);
    api_.easy_getinfo(handle(), CURLINFO_SSL_VERIFYRESULT, &failure.verifyResult);
    curl_off_t connectedAfter = 0;
    api_.easy_getinfo(handle(), CURLINFO_CONNECT_TIME_T, &connectedAfter);
    failure.connected = connectedAfter > 0 || ex_.connectedAt.has_value();
    return failure;
  }

  // Sets one option unless an earlier one was refused; a refusal names the
  // option and libcurl's code.
  template <typename T>
  void set(error& refused, CURLoption option, const char* name, T value) {
    if (refused) return;
    const CURLcode code = api_.easy_setopt(handle(), option, value);
    if (code != CURLE_OK) {
      refused = std::string("libcurl: opção ") + name + " recusada (código " + std::to_string(code) + ": " +
                api_.easy_strerror(code) + ")";
    }
  }

  const curlApi& api_;
  const endpoint& server_;
  addressFamily family_;
  requestLimits limits_;
  bool probe_;
  // The share goes last: libcurl frees no share that a handle still uses.
  std::unique_ptr<CURLSH, shareDeleter> dns_;
  std::unique_ptr<CURL, handleDeleter> handle_;
  std::unique_ptr<curl_slist, headerListDeleter> headers_;
  exchange ex_;
  std::string userAgent_, authorization_, initialHost_, current_;
  bool post_ = true;
  int redirects_ = 0;
  steadyClock::time_point deadline_{};
  char errorText_[CURL_ERROR_SIZE] = {};
  std::optional<familyOutcome> outcome_;
};

using requestList = std::vector<std::unique_ptr<familyRequest>>;

// Runs the requests at once on one multi handle, which keeps the trust store
// it read for all of them, until each is done.
void runAtOnce(const curlApi& api, requestList& requests, const stillWaiting& waiting) {
  const std::unique_ptr<CURLM, multiDeleter> multi(api.multi_init(), multiDeleter{&api});
  std::vector<familyRequest*> added;
  for (auto& request : requests) {
    if (!multi) {
      request->fail(failure(requestEnd::notSent, "libcurl: curl_multi_init falhou"));
    } else if (request->begin()) {
      if (api.multi_add_handle(multi.get(), request->handle()) == CURLM_OK) {
        added.push_back(request.get());
      } else {
        request->fail(failure(requestEnd::notSent, "libcurl: curl_multi_add_handle falhou"));
      }
    }
  }
  const auto started = steadyClock::now();
  bool told = !waiting;
  while (!added.empty()) {
    int running = 0;
    if (api.multi_perform(multi.get(), &running) != CURLM_OK) break;
    int queued = 0;
    while (const CURLMsg* message = api.multi_info_read(multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      const auto found = std::find_if(added.begin(), added.end(),
                                      [&](const familyRequest* r) { return r->handle() == message->easy_handle; });
      if (found == added.end()) continue;
      familyRequest* request = *found;
      api.multi_remove_handle(multi.get(), request->handle());
      if (!request->hopEnded(message->data.result) ||
          api.multi_add_handle(multi.get(), request->handle()) != CURLM_OK) {
        added.erase(std::find(added.begin(), added.end(), request));
      }
    }
    if (added.empty()) break;
    const auto elapsed = steadyClock::now() - started;
    if (!told && elapsed >= std::chrono::seconds(1)) {
      told = true;
      std::vector<addressFamily> pending;
      for (const familyRequest* request : added) pending.push_back(request->family());
      waiting(pending);
    }
    // The connection and handshake limits are looked at by onProgress, at
    // every turn: a turn at least every 100 ms, and at the second a person is told.
    long wait = 100;
    if (!told) wait = std::min(wait, std::max(1L, milliseconds(std::chrono::seconds(1) - elapsed)));
    api.multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait), nullptr);
  }
  for (familyRequest* request : added) {
    api.multi_remove_handle(multi.get(), request->handle());
    request->fail(failure(requestEnd::unanswered, "libcurl: curl_multi_perform falhou"));
  }
}

}  // namespace

std::string_view familyName(addressFamily family) { return family == addressFamily::v6 ? "tcp6" : "tcp4"; }
std::string_view familyLabel(addressFamily family) { return family == addressFamily::v6 ? "IPv6" : "IPv4"; }

std::vector<familyOutcome> pushFamilies(const endpoint& server, const std::vector<addressFamily>& families,
                                        const requestLimits& limits, const stillWaiting& waiting) {
  const curlApi* api = nullptr;
  if (error notLoaded = loadCurl(api)) {
    return std::vector<familyOutcome>(families.size(), exchangeFailure(requestEnd::notSent, server.url, *notLoaded));
  }
  if (std::optional<familyOutcome> refused = unsendable(*api, server)) {
    return std::vector<familyOutcome>(families.size(), *refused);
  }
  requestList requests;
  for (addressFamily family : families) {
    requests.push_back(std::make_unique<familyRequest>(*api, server, family, limits, false));
  }
  runAtOnce(*api, requests, waiting);
  std::vector<familyOutcome> outcomes;
  for (const auto& request : requests) outcomes.push_back(request->outcome());
  return outcomes;
}

familyOutcome pushFamily(const endpoint& server, addressFamily family, const requestLimits& limits) {
  return pushFamilies(server, {family}, limits).front();
}

std::vector<familyProbe> probeFamilies(const std::string& url, const std::vector<addressFamily>& families,
                                       const requestLimits& limits) {
  const endpoint server{url, ""};
  std::vector<familyProbe> probes(families.size());
  const curlApi* api = nullptr;
  if (error notLoaded = loadCurl(api)) {
    for (familyProbe& probe : probes) probe.failed = notLoaded;
    return probes;
  }
  if (std::optional<familyOutcome> refused = unsendable(*api, server)) {
    for (familyProbe& probe : probes) probe.failed = refused->record.Error;
    return probes;
  }
  requestList requests;
  for (addressFamily family : families) {
    requests.push_back(std::make_unique<familyRequest>(*api, server, family, limits, true));
  }
  runAtOnce(*api, requests, {});
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const familyOutcome& ended = requests[i]->outcome();
    if (!ended.record.Error.empty()) {
      // The cause alone: the URL is the one the check already names.
      const std::string& text = ended.record.Error;
      const std::size_t cause = text.find("\": ");
      probes[i].failed = cause == std::string::npos ? text : text.substr(cause + 3);
    }
    probes[i].reachedNoServer = ended.reachedNoServer;
  }
  return probes;
}

}  // namespace tavrel
