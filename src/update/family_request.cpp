#include "update/family_request.h"

#include <algorithm>
#include <sys/socket.h>

#include "files/json.h"
#include "files/local_time.h"
#include "files/text.h"
#include "files/url.h"
#include "update/trust_store.h"
#include "version.h"

namespace tavrel {

namespace {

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
    ex->retryAt.reset();
    ex->serverDate = 0;
  } else if (const std::optional<std::int64_t> delay = retryAfterSeconds(line)) {
    ex->retryAfter = *delay;
  } else if (const std::optional<std::int64_t> at = retryAfterDate(line)) {
    ex->retryAt = *at;
  } else if (const std::optional<std::int64_t> date = httpDateSeconds(line)) {
    ex->serverDate = *date;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    ex->api->easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
    ex->finalHeadersDone = status >= 200;
  }
  return size * count;
}

// A request that got no record, for cause alone.
familyOutcome failure(requestEnd end, std::string cause) {
  requestEnding how;
  how.end = end;
  how.cause = std::move(cause);
  return outcomeOf(std::move(how));
}

// The same for a cause that concerns url ("Post \"URL\": cause"), shown without its password.
familyOutcome exchangeFailure(requestEnd end, std::string_view url, std::string cause, bool parse = false) {
  requestEnding how;
  how.end = end;
  how.cause = std::move(cause);
  how.url = redactUrl(url);
  how.parse = parse;
  return outcomeOf(std::move(how));
}

// Whole seconds, a part of one counting as a whole one, as limits are shown.
long shownSeconds(std::chrono::milliseconds span) {
  return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(span).count());
}

// The longest wait the header's seconds may say (nine digits).
constexpr std::int64_t longestRetryAfter = 999'999'999;

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// A URL that can be sent, or why not: a URL that does not parse, a scheme
// other than http and https, a token that cannot stand in a header.
std::optional<familyOutcome> unsendable(const curlApi& api, const endpoint& server) {
  const std::string scheme = urlScheme(server.url);
  if (!scheme.empty()) {
    const curlUrl parsed(api.url(), curlUrlDeleter{&api});
    const CURLUcode code = server.url.find('\0') != std::string::npos
                               ? CURLUE_MALFORMED_INPUT
                               : api.url_set(parsed.get(), CURLUPART_URL, server.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) return exchangeFailure(requestEnd::notSent, server.url, api.url_strerror(code), true);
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

familyRequest::familyRequest(const curlApi& api, CURLM* multi, const endpoint& server, addressFamily family,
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
  current_ = server.url;
}

void familyRequest::begin(steadyClock::time_point now) {
  deadline_ = now + limits_.exchange;
  if (!handle_) return end(failure(requestEnd::notSent, "libcurl: curl_easy_init falhou"));
  startLookup(now);
}

// A turn of the loop: a lookup that ended or ran out of its limit, an
// attempt that ran out of one. otherFound: whether another family's lookup
// of the server's name found addresses; none while one still runs.
void familyRequest::step(steadyClock::time_point now, std::optional<bool> otherFound) {
  if (done()) return;
  if (now >= deadline_) return exchangeTimedOut();
  if (lookingUp_) {
    if (lookup_.done()) return looked(lookup_.result(), otherFound, now);
    if (now - lookupStart_ >= limits_.lookup) {
      if (firstHop_) firstLookupFound_ = false;
      failureFacts silent;
      silent.kind = failureKind::nameServerSilent;
      silent.limitSeconds = shownSeconds(limits_.lookup);
      return failWith(silent);
    }
    return;
  }
  if (!inMulti_) return;
  if (!connectedAt_ && isConnected(ex_.socket)) connectedAt_ = now;
  if (!connectedAt_) {
    if (now - attemptStart_ < limits_.connect) return;
    leaveMulti();
    ++timedOutAttempts_;
    lastFailure_ = failureFacts{};
    lastFailure_.kind = failureKind::connectTimedOut;
    lastFailure_.limitSeconds = shownSeconds(limits_.connect);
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
    failWith(factsOf(timedOut));
  }
}

// The attempt on the handle ended with code (libcurl said so).
void familyRequest::attemptEnded(CURLcode code, steadyClock::time_point now) {
  leaveMulti();
  // A body cut short (the cap, a broken connection, the time limit) is taken as read.
  if (!probe_ && (code == CURLE_OK || ex_.bodyFull || ex_.finalHeadersDone)) {
    long status = 0;
    api_.easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
    return answered(status, now);
  }
  if (code == CURLE_OK) {  // a probe that connected
    familyOutcome connected;
    connected.how.end = requestEnd::answered;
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
    lastFailure_ = factsOf(cause);
    return nextAttempt(now);
  }
  failWith(factsOf(cause));
}

// When the loop must look at this request next, at the latest.
steadyClock::time_point familyRequest::nextLimit() const {
  steadyClock::time_point next = deadline_;
  if (lookingUp_ && !waitingForOther_) next = std::min(next, lookupStart_ + limits_.lookup);
  if (inMulti_ && !connectedAt_) next = std::min(next, attemptStart_ + limits_.connect);
  if (inMulti_ && connectedAt_ && https_) next = std::min(next, *connectedAt_ + limits_.tlsHandshake);
  return next;
}

// Ends the request with outcome, as when nothing more can be done.
void familyRequest::end(familyOutcome ended) {
  leaveMulti();
  lookingUp_ = false;
  if (outcome_) return;
  if (ended.how.end == requestEnd::unanswered) fix_ = failureFix(ended.how, caFile());
  outcome_ = std::move(ended);
}

void familyRequest::startLookup(steadyClock::time_point now) {
  const urlParts where = parseUrl(current_);
  host_ = where.host;
  port_ = connectionPort(where);
  lookup_ = nameLookup::start(host_, family_);
  lookupStart_ = now;
  lookingUp_ = true;
}

void familyRequest::looked(const lookupResult& result, std::optional<bool> otherFound, steadyClock::time_point now) {
  if (firstHop_) firstLookupFound_ = result.end == lookupResult::ending::found;
  const std::string label(familyLabel(family_));
  switch (result.end) {
    case lookupResult::ending::failed: {
      failureFacts failed;
      failed.kind = failureKind::nameLookupFailed;
      failed.lookupCode = result.code;
      failed.osErrno = result.osErrno;
      failed.words = result.cause;
      return failWith(failed);
    }
    case lookupResult::ending::noAddress: {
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
      failureFacts unknown;
      unknown.kind = failureKind::nameNotFound;
      return failWith(unknown);
    }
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
void familyRequest::nextAttempt(steadyClock::time_point now) {
  if (next_ == addresses_.size()) {
    if (timedOutAttempts_ == static_cast<int>(addresses_.size()) && addresses_.size() > 1) {
      failureFacts silent;
      silent.kind = failureKind::noAddressAnswered;
      silent.addresses = addresses_.size();
      silent.host = host_;
      silent.limitSeconds = shownSeconds(limits_.connect);
      return failWith(silent);
    }
    return failWith(lastFailure_);
  }
  const serverAddress& address = addresses_[next_++];
  if (error refused = setUpAttempt(address)) return end(exchangeFailure(requestEnd::notSent, current_, *refused));
  if (api_.multi_add_handle(multi_, handle_.get()) != CURLM_OK) {
    return end(failure(requestEnd::notSent, "libcurl: curl_multi_add_handle falhou"));
  }
  inMulti_ = true;
  attemptStart_ = now;
  connectedAt_.reset();
}

void familyRequest::failWith(const failureFacts& cause) { end(outcomeOf(unansweredEnding(cause, current_))); }

// The certificates libcurl trusts, as it names them.
std::string familyRequest::caFile() const {
  const trustStore& trusted = hostTrustStore(api_);
  return trusted.file.empty() ? trusted.dir : trusted.file;
}

// An answer: the record it stands for, or the next hop of a redirect.
void familyRequest::answered(long status, steadyClock::time_point now) {
  const std::string next = isRedirect(status) ? redirectTarget() : "";
  if (next.empty()) {
    requestEnding how;
    how.end = requestEnd::answered;
    how.status = status;
    how.retryAfter = ex_.retryAfter;
    if (how.retryAfter < 0 && ex_.retryAt) {
      // A date: the wait counts from the server's own time where it said
      // it, else from this host's, and is capped as a wait in seconds is.
      const std::int64_t from = ex_.serverDate != 0 ? ex_.serverDate : unixNow();
      how.retryAfter = std::clamp<std::int64_t>(*ex_.retryAt - from, 0, longestRetryAfter);
    }
    familyOutcome outcome;
    if (status == 200 && decodeJsonObject(ex_.body, pushResultFields(outcome.record))) {
      outcome.record.OK = true;
      outcome.how = how;
    } else {
      how.body = trimSpace(ex_.body);
      // The server's own words, where its answer is a JSON object that has them.
      if (status != 200) (void)decodeJsonObject(how.body, {{"error", &how.words}});
      outcome = outcomeOf(std::move(how));
    }
    outcome.serverDate = ex_.serverDate;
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
std::string familyRequest::redirectTarget() {
  char* target = nullptr;
  api_.easy_getinfo(handle_.get(), CURLINFO_REDIRECT_URL, &target);
  return target != nullptr ? target : "";
}

// Sets every option of one attempt: the hop's URL, connected to address.
error familyRequest::setUpAttempt(const serverAddress& address) {
  const steadyClock::duration remaining = deadline_ - steadyClock::now();
  api_.easy_reset(handle_.get());
  ex_.body.clear();
  ex_.bodyFull = ex_.finalHeadersDone = false;
  ex_.retryAfter = -1;
  ex_.retryAt.reset();
  ex_.serverDate = 0;
  ex_.socket = CURL_SOCKET_BAD;
  https_ = urlScheme(current_) == "https";
  errorText_[0] = '\0';
  // The token goes only where it was configured for: the same scheme, host
  // and port. A redirect anywhere else, another port of the same host
  // included, gets none.
  const bool sendToken = !probe_ && sameOrigin(current_, server_.url);
  if (error refused = headerList(sendToken)) return refused;
  connectTo_.reset();
  const std::string pinned = address.socket.ss_family == AF_INET6 ? "[" + address.text + "]" : address.text;
  curl_slist* to = api_.slist_append(nullptr, (host_ + ":" + port_ + ":" + pinned + ":" + port_).c_str());
  if (to == nullptr) return "libcurl: sem memória para o endereço";
  connectTo_.reset(to);
  // A second beyond the program's own limits: libcurl's are only a second line.
  const long timeLimit = std::max(1L, spanMilliseconds(remaining)) + 1000;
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
  // Certificates are checked against the host's bundle alone. libcurl keeps
  // a store loaded from a bundle for the other requests of the same multi
  // handle, but not one that also looks into a directory of certificates,
  // which is looked into only where libcurl knows no bundle.
  const trustStore& trusted = hostTrustStore(api_);
  CURL_SET(set, CURLOPT_CAPATH, trusted.file.empty() && !trusted.dir.empty() ? trusted.dir.c_str() : nullptr);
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
error familyRequest::headerList(bool withToken) {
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

void familyRequest::exchangeTimedOut() {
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
  failWith(factsOf(timedOut));
}

void familyRequest::leaveMulti() {
  if (inMulti_) api_.multi_remove_handle(multi_, handle_.get());
  inMulti_ = false;
}

}  // namespace tavrel
