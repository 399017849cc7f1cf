#include "update/push_family.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>

#include "files/json.h"
#include "files/process.h"
#include "files/text.h"
#include "update/curl_api.h"
#include "update/failure_text.h"
#include "update/name_lookup.h"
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
  curl_socket_t socket = CURL_SOCKET_BAD;  // the attempt's socket, once made
};

// libcurl makes the attempt's socket: the loop looks at it to see the TCP
// connection made (libcurl's own connect time waits for TLS as well).
int onSocket(void* context, curl_socket_t socket, curlsocktype) {
  static_cast<exchange*>(context)->socket = socket;
  return CURL_SOCKOPT_OK;
}

bool isConnected(curl_socket_t socket) {
  if (socket == CURL_SOCKET_BAD) return false;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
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

// Whole seconds, a part of one counting as a whole one, as limits are shown.
long shownSeconds(std::chrono::milliseconds span) {
  return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(span).count());
}

long milliseconds(steadyClock::duration span) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}

// The host (lower case, brackets kept around an IPv6 address) and port of
// url; an empty host when it cannot be parsed.
struct hostAndPort {
  std::string host;
  std::string port;
};
hostAndPort hostOf(const curlApi& api, const std::string& url) {
  const curlUrl parsed(api.url(), curlUrlDeleter{&api});
  hostAndPort found;
  char* host = nullptr;
  char* port = nullptr;
  if (!parsed || api.url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      api.url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return found;
  }
  found.host = lowerAscii(host);
  api.free(host);
  if (api.url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    found.port = port;
    api.free(port);
  }
  return found;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A URL that can be sent, or why not: a URL that does not parse, a scheme
// other than http and https, a token that cannot stand in a header.
std::optional<familyOutcome> unsendable(const curlApi& api, const endpoint& server) {
  const std::string scheme = urlScheme(server.url);
  if (!scheme.empty()) {
    const curlUrl parsed(api.url(), curlUrlDeleter{&api});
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
// hop (redirects), or a probe that only connects. Each hop looks its host up
// and tries the addresses in turn; an attempt that never connected gives way
// to the next address, one that did is the hop's only one, so that the
// server gets exactly one request. It ends with its outcome.
class familyRequest {
 public:
  familyRequest(const curlApi& api, CURLM* multi, const endpoint& server, addressFamily family,
                const requestLimits& limits, bool probe)
      : api_(api),
        multi_(multi),
        server_(server),
        family_(family),
        limits_(limits),
        probe_(probe),
        handle_(api.easy_init(), curlEasyDeleter{&api}),
        headers_(nullptr, curlListDeleter{&api}) {
    ex_.api = &api;
    ex_.handle = handle_.get();
    userAgent_ = "tavrel-wl/" + std::string(programVersion) + " (linux " + std::string(familyName(family)) + ")";
    authorization_ = "Bearer " + server.token;
    initialHost_ = hostOf(api, server.url).host;
    current_ = server.url;
  }
  familyRequest(const familyRequest&) = delete;
  familyRequest& operator=(const familyRequest&) = delete;
  ~familyRequest() { leaveMulti(); }

  addressFamily family() const { return family_; }
  bool done() const { return outcome_.has_value(); }
  const familyOutcome& outcome() const { return *outcome_; }
  const std::string& fix() const { return fix_; }
  CURL* handle() const { return inMulti_ ? handle_.get() : nullptr; }
  int lookupFd() const { return lookingUp_ && !waitingForOther_ ? lookup_.fd() : -1; }
  // How the lookup of the server's own name ended: none while it runs.
  std::optional<bool> firstLookupFound() const { return firstLookupFound_; }

  void begin(steadyClock::time_point now) {
    deadline_ = now + limits_.exchange;
    if (!handle_) return end(failure(requestEnd::notSent, "libcurl: curl_easy_init falhou"));
    startLookup(now);
  }

  // A turn of the loop: a lookup that ended or ran out of its limit, an
  // attempt that ran out of one. otherFound: whether another family's lookup
  // of the server's name found addresses; none while one still runs.
  void step(steadyClock::time_point now, std::optional<bool> otherFound) {
    if (done()) return;
    if (now >= deadline_) return exchangeTimedOut();
    if (lookingUp_) {
      if (lookup_.done()) return looked(lookup_.result(), otherFound, now);
      if (now - lookupStart_ >= limits_.lookup) {
        if (firstHop_) firstLookupFound_ = false;
        fix_ = "confira o servidor de nomes (/etc/resolv.conf) e a rede";
        return end(exchangeFailure(requestEnd::unanswered, current_,
                                   "nome do servidor não resolvido em " + std::to_string(shownSeconds(limits_.lookup)) +
                                       " s (o servidor de nomes não respondeu)"));
      }
      return;
    }
    if (!inMulti_) return;
    if (!connectedAt_ && isConnected(ex_.socket)) connectedAt_ = now;
    if (!connectedAt_) {
      if (now - attemptStart_ < limits_.connect) return;
      leaveMulti();
      ++timedOutAttempts_;
      lastFailure_ = transferFailure{};
      lastFailure_.connectTimedOut = true;
      lastFailure_.connectLimitSeconds = shownSeconds(limits_.connect);
      return nextAttempt(now);
    }
    if (!https_) return;
    curl_off_t secured = 0;
    api_.easy_getinfo(handle_.get(), CURLINFO_APPCONNECT_TIME_T, &secured);
    if (secured == 0 && now - *connectedAt_ >= limits_.tlsHandshake) {
      leaveMulti();
      transferFailure timedOut;
      timedOut.tlsTimedOut = true;
      timedOut.connected = true;
      timedOut.tlsLimitSeconds = shownSeconds(limits_.tlsHandshake);
      failWith(timedOut);
    }
  }

  // The attempt on the handle ended with code (libcurl said so).
  void attemptEnded(CURLcode code, steadyClock::time_point now) {
    leaveMulti();
    // A body cut short (the cap, a broken connection, the time limit) is taken as read.
    if (!probe_ && (code == CURLE_OK || ex_.bodyFull || ex_.finalHeadersDone)) {
      long status = 0;
      api_.easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
      return answered(status, now);
    }
    if (code == CURLE_OK) {  // a probe that connected
      familyOutcome connected;
      connected.end = requestEnd::answered;
      return end(connected);
    }
    transferFailure cause = readTransferFailure(api_, handle_.get(), code, errorText_);
    cause.connected = cause.connected || connectedAt_.has_value();
    cause.exchangeLimitSeconds = shownSeconds(limits_.exchange);
    cause.tlsLimitSeconds = shownSeconds(limits_.tlsHandshake);
    cause.connectLimitSeconds = shownSeconds(limits_.connect);
    if (!cause.connected && (code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT)) {
      if (code == CURLE_OPERATION_TIMEDOUT) {
        ++timedOutAttempts_;
        cause.connectTimedOut = true;
      }
      lastFailure_ = cause;
      return nextAttempt(now);
    }
    failWith(cause);
  }

  // When the loop must look at this request next, at the latest.
  steadyClock::time_point nextLimit() const {
    steadyClock::time_point next = deadline_;
    if (lookingUp_ && !waitingForOther_) next = std::min(next, lookupStart_ + limits_.lookup);
    if (inMulti_ && !connectedAt_) next = std::min(next, attemptStart_ + limits_.connect);
    if (inMulti_ && connectedAt_ && https_) next = std::min(next, *connectedAt_ + limits_.tlsHandshake);
    return next;
  }

  // Ends the request with outcome, as when nothing more can be done.
  void end(familyOutcome ended) {
    leaveMulti();
    lookingUp_ = false;
    if (!outcome_) outcome_ = std::move(ended);
  }

 private:
  void startLookup(steadyClock::time_point now) {
    const hostAndPort where = hostOf(api_, current_);
    host_ = where.host;
    port_ = where.port;
    lookup_ = nameLookup::start(host_, family_);
    lookupStart_ = now;
    lookingUp_ = true;
  }

  void looked(const lookupResult& result, std::optional<bool> otherFound, steadyClock::time_point now) {
    if (firstHop_) firstLookupFound_ = result.end == lookupResult::ending::found;
    const std::string label(familyLabel(family_));
    switch (result.end) {
      case lookupResult::ending::failed:
        fix_ = "confira o servidor de nomes (/etc/resolv.conf) e a rede";
        return end(exchangeFailure(requestEnd::unanswered, current_, "nome do servidor não resolvido (" + result.cause + ")"));
      case lookupResult::ending::noAddress:
        // The name has no address of this family, or none at all: which, the
        // other family's lookup tells.
        if (firstHop_ && !otherFound) {
          waitingForOther_ = true;  // whose own limit ends the wait
          return;
        }
        lookingUp_ = waitingForOther_ = false;
        if (firstHop_ && *otherFound) {
          return end(exchangeFailure(requestEnd::notApplicable, current_,
                                     "o servidor não tem endereço " + label));
        }
        fix_ = "confira o nome do servidor na url";
        return end(exchangeFailure(requestEnd::unanswered, current_, "nome do servidor não resolvido"));
      case lookupResult::ending::found:
        break;
    }
    lookingUp_ = false;
    addresses_.clear();
    std::string why;
    for (const serverAddress& address : result.addresses) {
      if (routeTo(address, why)) addresses_.push_back(address);
    }
    if (addresses_.empty()) {
      return end(exchangeFailure(requestEnd::notApplicable, current_,
                                 "este host não tem rota " + label + " até o servidor (" + why + ")"));
    }
    next_ = 0;
    timedOutAttempts_ = 0;
    nextAttempt(now);
  }

  // The next address of the hop, or the hop's failure when none is left.
  void nextAttempt(steadyClock::time_point now) {
    if (next_ == addresses_.size()) {
      if (timedOutAttempts_ == static_cast<int>(addresses_.size()) && addresses_.size() > 1) {
        fix_ = "confira a rede e o firewall no caminho até o servidor";
        return end(exchangeFailure(requestEnd::unanswered, current_,
                                   "tempo esgotado: nenhum dos " + std::to_string(addresses_.size()) +
                                       " endereços de " + host_ + " respondeu em " +
                                       std::to_string(shownSeconds(limits_.connect)) + " s"));
      }
      return failWith(lastFailure_);
    }
    const serverAddress& address = addresses_[next_++];
    if (error refused = setUpAttempt(address)) {
      return end(failure(requestEnd::notSent, "Post " + quoteText(redactUrl(current_)) + ": " + *refused));
    }
    if (api_.multi_add_handle(multi_, handle_.get()) != CURLM_OK) {
      return end(failure(requestEnd::notSent, "libcurl: curl_multi_add_handle falhou"));
    }
    inMulti_ = true;
    attemptStart_ = now;
    connectedAt_.reset();
  }

  void failWith(const transferFailure& cause) {
    fix_ = failureFix(cause, caFile());
    end(exchangeFailure(requestEnd::unanswered, current_, failureCause(cause)));
  }

  // The certificates libcurl trusts, as it names them.
  std::string caFile() const {
    char* file = nullptr;
    if (api_.easy_getinfo(handle_.get(), CURLINFO_CAINFO, &file) != CURLE_OK || file == nullptr) return "";
    return file;
  }

  // An answer: the record it stands for, or the next hop of a redirect.
  void answered(long status, steadyClock::time_point now) {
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
      return end(outcome);
    }
    if (redirects_ == maxRedirects) {
      return end(exchangeFailure(requestEnd::answered, next, "stopped after 10 redirects"));
    }
    const std::string nextScheme = urlScheme(next);
    if (nextScheme != "http" && nextScheme != "https") {
      return end(exchangeFailure(requestEnd::answered, next, "unsupported protocol scheme " + quoteText(nextScheme)));
    }
    if (status == 301 || status == 302 || status == 303) post_ = false;
    current_ = next;
    ++redirects_;
    firstHop_ = false;
    startLookup(now);
  }

  // Where a redirect answer points, resolved against the request's URL.
  std::string redirectTarget() {
    char* target = nullptr;
    api_.easy_getinfo(handle_.get(), CURLINFO_REDIRECT_URL, &target);
    return target != nullptr ? target : "";
  }

  // Sets every option of one attempt: the hop's URL, connected to address.
  error setUpAttempt(const serverAddress& address) {
    const steadyClock::duration remaining = deadline_ - steadyClock::now();
    api_.easy_reset(handle_.get());
    ex_.body.clear();
    ex_.bodyFull = ex_.finalHeadersDone = false;
    ex_.retryAfter = -1;
    ex_.socket = CURL_SOCKET_BAD;
    https_ = urlScheme(current_) == "https";
    errorText_[0] = '\0';
    // The token follows redirects only to the same host or its subdomains, and
    // never leaves https for plain http.
    const bool sendToken = !probe_ && isDomainOrSubdomain(host_, initialHost_) &&
                           !(urlScheme(server_.url) == "https" && !https_);
    if (error refused = headerList(sendToken)) return refused;
    connectTo_.reset();
    const std::string pinned = address.socket.ss_family == AF_INET6 ? "[" + address.text + "]" : address.text;
    curl_slist* to = api_.slist_append(nullptr, (host_ + ":" + port_ + ":" + pinned + ":" + port_).c_str());
    if (to == nullptr) return "libcurl: sem memória para o endereço";
    connectTo_.reset(to);
    // A second beyond the program's own limits: libcurl's are only a second line.
    const long timeLimit = std::max(1L, milliseconds(remaining)) + 1000;
    curlOptions set(api_, handle_.get());
    CURL_SET(set, CURLOPT_URL, current_.c_str());
    // This attempt goes to this address alone; the program tries the next.
    CURL_SET(set, CURLOPT_CONNECT_TO, connectTo_.get());
    CURL_SET(set, CURLOPT_NOSIGNAL, 1L);
    CURL_SET(set, CURLOPT_PROXY, "");
    CURL_SET(set, CURLOPT_NOPROXY, "*");
    CURL_SET(set, CURLOPT_IPRESOLVE, family_ == addressFamily::v6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
    CURL_SET(set, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    CURL_SET(set, CURLOPT_PROTOCOLS_STR, "http,https");
    CURL_SET(set, CURLOPT_FOLLOWLOCATION, 0L);
    // The program's loop holds every limit itself; libcurl's own are a second line.
    CURL_SET(set, CURLOPT_TIMEOUT_MS, timeLimit);
    CURL_SET(set, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeLimit, static_cast<long>(limits_.connect.count()) + 500));
    CURL_SET(set, CURLOPT_ERRORBUFFER, errorText_);
    CURL_SET(set, CURLOPT_FORBID_REUSE, 1L);
    CURL_SET(set, CURLOPT_SOCKOPTFUNCTION, &onSocket);
    CURL_SET(set, CURLOPT_SOCKOPTDATA, &ex_);
    // Certificates are checked against the system bundle alone. libcurl keeps
    // a store loaded from a bundle for the other requests of the same multi
    // handle, but not one that also looks into a directory of certificates.
    CURL_SET(set, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    if (probe_) {
      CURL_SET(set, CURLOPT_CONNECT_ONLY, 1L);
    } else {
      CURL_SET(set, CURLOPT_ACCEPT_ENCODING, "gzip");
      CURL_SET(set, CURLOPT_USERAGENT, userAgent_.c_str());
      CURL_SET(set, CURLOPT_HTTPHEADER, headers_.get());
      CURL_SET(set, CURLOPT_WRITEFUNCTION, &onBody);
      CURL_SET(set, CURLOPT_WRITEDATA, &ex_);
      CURL_SET(set, CURLOPT_HEADERFUNCTION, &onHeader);
      CURL_SET(set, CURLOPT_HEADERDATA, &ex_);
      if (post_) {
        CURL_SET(set, CURLOPT_POST, 1L);
        CURL_SET(set, CURLOPT_POSTFIELDS, "");
        CURL_SET(set, CURLOPT_POSTFIELDSIZE, 0L);
      } else {
        CURL_SET(set, CURLOPT_HTTPGET, 1L);
      }
    }
    return set.failed();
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

  void exchangeTimedOut() {
    // An answer whose body is still coming: what arrived is taken as the body.
    if (inMulti_ && !probe_ && (ex_.finalHeadersDone || ex_.bodyFull)) {
      leaveMulti();
      long status = 0;
      api_.easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
      return answered(status, steadyClock::now());
    }
    transferFailure timedOut;
    timedOut.exchangeTimedOut = true;
    timedOut.connected = connectedAt_.has_value();
    timedOut.exchangeLimitSeconds = shownSeconds(limits_.exchange);
    leaveMulti();
    failWith(timedOut);
  }

  void leaveMulti() {
    if (inMulti_) api_.multi_remove_handle(multi_, handle_.get());
    inMulti_ = false;
  }

  const curlApi& api_;
  CURLM* multi_;
  const endpoint& server_;
  addressFamily family_;
  requestLimits limits_;
  bool probe_;
  curlEasy handle_;
  curlList headers_;
  curlList connectTo_{nullptr, curlListDeleter{&api_}};
  exchange ex_;
  std::string userAgent_, authorization_, initialHost_, current_, host_, port_;
  bool post_ = true;
  bool https_ = false;
  int redirects_ = 0;
  bool firstHop_ = true;
  steadyClock::time_point deadline_{};

  nameLookup lookup_;
  bool lookingUp_ = false;
  bool waitingForOther_ = false;  // the name has no address of this family: does it have any?
  steadyClock::time_point lookupStart_{};
  std::optional<bool> firstLookupFound_;

  std::vector<serverAddress> addresses_;
  std::size_t next_ = 0;
  int timedOutAttempts_ = 0;
  transferFailure lastFailure_;
  bool inMulti_ = false;
  steadyClock::time_point attemptStart_{};
  std::optional<steadyClock::time_point> connectedAt_;

  char errorText_[CURL_ERROR_SIZE] = {};
  std::string fix_;
  std::optional<familyOutcome> outcome_;
};

using requestList = std::vector<std::unique_ptr<familyRequest>>;

// Whether another family's lookup of the server's name found addresses;
// none while one still runs.
std::optional<bool> othersFound(const requestList& requests, const familyRequest& self) {
  bool pending = false;
  for (const auto& other : requests) {
    if (other.get() == &self) continue;
    const std::optional<bool> found = other->firstLookupFound();
    if (found.value_or(false)) return true;
    if (!found && !other->done()) pending = true;
  }
  if (pending) return std::nullopt;
  return false;
}

// Runs the requests at once on one multi handle, which keeps the trust store
// it read for all of them, until each is done. Every limit is looked at here,
// at every turn.
void runAtOnce(const curlApi& api, CURLM* multi, requestList& requests, const stillWaiting& waiting) {
  const auto started = steadyClock::now();
  for (auto& request : requests) request->begin(started);
  bool told = !waiting;
  for (;;) {
    const auto now = steadyClock::now();
    for (auto& request : requests) request->step(now, othersFound(requests, *request));
    const auto pending = [&requests] {
      return std::any_of(requests.begin(), requests.end(), [](const auto& request) { return !request->done(); });
    };
    if (!pending()) return;
    int running = 0;
    if (api.multi_perform(multi, &running) != CURLM_OK) break;
    int queued = 0;
    while (const CURLMsg* message = api.multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      for (auto& request : requests) {
        if (request->handle() == message->easy_handle) {
          request->attemptEnded(message->data.result, steadyClock::now());
          break;
        }
      }
    }
    if (!pending()) return;
    const auto elapsed = steadyClock::now() - started;
    if (!told && elapsed >= std::chrono::seconds(1)) {
      told = true;
      std::vector<addressFamily> families;
      for (const auto& request : requests) {
        if (!request->done()) families.push_back(request->family());
      }
      waiting(families);
    }
    // Wake for the next limit, a lookup that ends, or libcurl's sockets.
    auto wakeAt = steadyClock::now() + std::chrono::milliseconds(250);
    if (!told) wakeAt = std::min(wakeAt, started + std::chrono::seconds(1));
    std::vector<curl_waitfd> lookups;
    for (const auto& request : requests) {
      if (request->done()) continue;
      wakeAt = std::min(wakeAt, request->nextLimit());
      if (request->lookupFd() >= 0) lookups.push_back({request->lookupFd(), CURL_WAIT_POLLIN, 0});
    }
    const long wait = std::max(1L, milliseconds(wakeAt - steadyClock::now()) + 1);
    if (api.multi_poll(multi, lookups.data(), static_cast<unsigned>(lookups.size()), static_cast<int>(wait), nullptr) !=
        CURLM_OK) {
      break;
    }
  }
  for (auto& request : requests) {
    request->end(failure(requestEnd::unanswered, "libcurl: a espera pelas conexões falhou"));
  }
}

// Runs a request for each family, and gives each its request when done.
template <typename Done>
void runFamilies(const curlApi& api, const endpoint& server, const std::vector<addressFamily>& families,
                 const requestLimits& limits, bool probe, const stillWaiting& waiting, Done done) {
  const curlMulti multi(api.multi_init(), curlMultiDeleter{&api});
  requestList requests;
  for (addressFamily family : families) {
    requests.push_back(std::make_unique<familyRequest>(api, multi.get(), server, family, limits, probe));
  }
  if (!multi) {
    for (auto& request : requests) request->end(failure(requestEnd::notSent, "libcurl: curl_multi_init falhou"));
  } else {
    runAtOnce(api, multi.get(), requests, waiting);
  }
  // Where no family applies, the host reaches the server by no way at all:
  // that is no missing family but a failure of each.
  const bool noneApplies = std::all_of(requests.begin(), requests.end(), [](const auto& request) {
    return request->outcome().end == requestEnd::notApplicable;
  });
  for (auto& request : requests) done(*request, noneApplies);
}

}  // namespace

std::vector<familyOutcome> pushFamilies(const endpoint& server, const std::vector<addressFamily>& families,
                                        const requestLimits& limits, const stillWaiting& waiting) {
  const curlApi* api = nullptr;
  if (error notLoaded = loadCurl(api)) {
    return std::vector<familyOutcome>(families.size(), exchangeFailure(requestEnd::notSent, server.url, *notLoaded));
  }
  if (std::optional<familyOutcome> refused = unsendable(*api, server)) {
    return std::vector<familyOutcome>(families.size(), *refused);
  }
  std::vector<familyOutcome> outcomes;
  runFamilies(*api, server, families, limits, false, waiting, [&](const familyRequest& request, bool noneApplies) {
    familyOutcome outcome = request.outcome();
    if (noneApplies) outcome.end = requestEnd::unanswered;
    outcomes.push_back(outcome);
  });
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
  std::size_t i = 0;
  runFamilies(*api, server, families, limits, true, {}, [&](const familyRequest& request, bool noneApplies) {
    familyProbe& probe = probes[i++];
    const familyOutcome& ended = request.outcome();
    probe.notApplicable = ended.end == requestEnd::notApplicable && !noneApplies;
    if (!ended.record.Error.empty()) {
      // The cause alone: the URL is the one the check already names.
      const std::string& text = ended.record.Error;
      const std::size_t cause = text.find("\": ");
      probe.failed = cause == std::string::npos ? text : text.substr(cause + 3);
    }
    probe.fix = request.fix();
  });
  return probes;
}

confinement enterRequestSandbox() {
  // Loaded while the libraries may still be opened by name; a failure shows
  // in each request, which loads it again.
  const curlApi* api = nullptr;
  (void)loadCurl(api);
  return confineForRequests();
}

namespace {

std::string encodeProbes(const confinedProbes& made, const std::vector<addressFamily>& families) {
  jsonWriter out(false);
  out.beginObject();
  out.key("landlock").integer(made.held.landlockAbi);
  out.key("seccomp").boolean(made.held.seccomp);
  out.key("no_new_privs").boolean(made.held.noNewPrivileges);
  for (std::size_t i = 0; i < families.size(); ++i) {
    const familyProbe& probe = made.probes[i];
    out.key(familyName(families[i])).beginObject();
    if (probe.failed) out.key("failed").string(*probe.failed);
    out.key("not_applicable").boolean(probe.notApplicable);
    out.key("fix").string(probe.fix);
    out.endObject();
  }
  out.endObject();
  return out.text();
}

}  // namespace

confinedProbes probeFamiliesConfined(const std::string& url, const std::vector<addressFamily>& families,
                                     const requestLimits& limits) {
  confinedProbes made;
  made.probes.resize(families.size());
  childLaunch launch;
  launch.collectOutput = true;
  launch.body = [&] {
    confinedProbes probed;
    probed.held = enterRequestSandbox();
    probed.probes = probeFamilies(url, families, limits);
    return writeAll(STDOUT_FILENO, encodeProbes(probed, families), "pipe") ? 1 : 0;
  };
  childProcess child;
  std::string handed;
  error failed = childProcess::start(launch, child);
  if (!failed) failed = child.finish(&handed, 1 << 20);
  std::vector<std::string> texts(families.size());
  std::int64_t abi = 0;
  jsonFields fields = {{"landlock", &abi}, {"seccomp", &made.held.seccomp}, {"no_new_privs", &made.held.noNewPrivileges}};
  for (std::size_t i = 0; i < families.size(); ++i) {
    familyProbe& probe = made.probes[i];
    std::string& text = texts[i];
    fields.push_back({familyName(families[i]), [&probe, &text]() -> jsonFields {
                        return {{"failed", &text}, {"not_applicable", &probe.notApplicable}, {"fix", &probe.fix}};
                      }});
  }
  if (!failed && !decodeJsonObject(handed, fields)) failed = "o processo da sondagem não deu resposta";
  made.held.landlockAbi = static_cast<int>(abi);
  for (std::size_t i = 0; i < families.size(); ++i) {
    if (failed) {
      made.probes[i] = familyProbe{"não foi possível sondar: " + *failed, false, ""};
    } else if (!texts[i].empty()) {
      made.probes[i].failed = texts[i];
    }
  }
  return made;
}

}  // namespace tavrel
