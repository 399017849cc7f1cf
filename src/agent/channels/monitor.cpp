/*
 * Turns an announcement into one HTTP request to a monitor's URL, and the answer back into success
 * or a logged failure. In monitorTeller, wanted and tell both go through pingOf, which finds the
 * kind from the URL's shape, writes the text and lets pingFor shape the request. tell sends it
 * from a child process, where sendPing does the transfer and judgeAnswer decides by kind what
 * counts. told then reads the child's report in the parent and compares it with lastFailure_, the
 * one field that changes between pings. wanted must have said yes to the same announcement and
 * configuration before tell runs.
 */
#include "agent/channels/monitor.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <vector>
#include <unistd.h>

#include "files/json.h"
#include "files/local_time.h"
#include "files/os.h"
#include "files/paths.h"
#include "files/text.h"
#include "update/curl_api.h"
#include "update/failure_text.h"
#include "update/probe.h"
#include "update/push_family.h"
#include "files/url.h"
#include "version.h"

namespace tavrel {

namespace {

// Everything but the unreserved characters of RFC 3986 as %XX.
std::string percentEncoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // isalnum is undefined for a negative char, so it gets the unsigned byte. Escapes go byte by
    // byte: "é" in UTF-8 is C3 A9 and becomes %C3%A9.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += hex[byte >> 4];
      encoded += hex[byte & 15];
    }
  }
  return encoded;
}

// text cut to at most limit bytes, never inside a character.
std::string cutTo(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // The loop steps back over UTF-8 continuation bytes until the cut falls before a character's
  // first byte. "abcé" has 5 bytes; at limit 4, text[4] is the second byte of "é", so end drops to
  // 3 and "abc" is left.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Every appearance of what in text as with.
std::string replaced(std::string text, std::string_view what, std::string_view with) {
  // An empty what is found at every position, and the loop below would go on inserting without
  // end.
  if (what.empty()) return text;
  // The search resumes after the inserted text, so a with that itself contains what is not
  // replaced again.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// libcurl's write callback. Returning less than length makes libcurl stop with CURLE_WRITE_ERROR,
// which sendPing accepts once the kept answer is full. With 65000 bytes kept and 1000 more
// arriving, 536 are appended and 0 is returned.
std::size_t keepAnswer(char* data, std::size_t size, std::size_t count, void* context) {
  auto* kept = static_cast<std::string*>(context);
  const std::size_t length = size * count;
  const std::size_t room = maxMonitorAnswer - std::min(kept->size(), maxMonitorAnswer);
  kept->append(data, std::min(length, room));
  return length <= room ? length : 0;  // enough: the transfer stops here
}

// A ping in its own child, which reports whether it counted.
int pingInChild(const monitorPing& ping, monitorKind kind, std::chrono::milliseconds limit) {
  // The monitor's answer is read here: as a push's is, in a confined process.
  (void)enterRequestSandbox();
  childReport report;
  report.failure = sendPing(ping, kind, limit);
  return handBack(report);
}

class monitorTeller : public channel {
 public:
  monitorTeller(announcedBy who, std::chrono::milliseconds limit) : who_(who), limit_(limit) {}

  std::string_view name() const override { return "monitor"; }

  // Names the kind of monitor and not its URL, which must stay out of whatever shows the settings.
  std::optional<std::pair<std::string, std::string>> setting(const config& cfg) const override {
    return std::pair{std::string("monitor"),
                     cfg.monitor.empty() ? std::string("nenhum") : std::string(monitorKindName(monitorKindOf(cfg.monitor)))};
  }

  // An empty setting is no error: it means no monitor, so reach and wanted test for it themselves.
  error refusal(const config& cfg) const override {
    const std::string scheme = urlScheme(cfg.monitor);
    if (cfg.monitor.empty() || scheme == "http" || scheme == "https") return {};
    return "monitor recusado: o endereço precisa ser http ou https";
  }

  // Reached as the server is, without a request: what the monitor makes of
  // a ping, only a ping says.
  std::optional<reachReport> reach(const config& cfg) const override {
    if (cfg.monitor.empty() || refusal(cfg)) return std::nullopt;
    constexpr std::string_view unsent = "; não verificado sem mudar o seu estado (use once)";
    // Both families at once, as a push goes; either will do.
    const std::vector<familyProbe> probes =
        probeFamiliesConfined(cfg.monitor, {addressFamily::v4, addressFamily::v6},
                              {limit_, std::chrono::seconds(10), std::chrono::seconds(5)})
            .probes;
    for (const familyProbe& probe : probes) {
      if (!probe.failed) return reachReport{true, "conexão aberta" + std::string(unsent)};
    }
    // No family connected, so the first probe's reason speaks for both. The loop has passed every
    // probe as failed, which is why failed can be dereferenced here.
    const familyProbe& first = probes.front();
    return reachReport{false, visibleText(*first.failed) + (first.fix.empty() ? "" : " (" + first.fix + ")") +
                                  std::string(unsent)};
  }

  // Builds the whole ping just to learn whether there is one. There is none for a signal of none,
  // nor for a blip to a generic monitor.
  bool wanted(const announcement& what, const config& cfg) const override {
    return !cfg.monitor.empty() && !refusal(cfg) && pingOf(what, cfg).has_value();
  }

  error tell(const announcement& what, const config& cfg, logger&, std::optional<channelRun>& run) override {
    // Dereferenced below without a test: wanted has already found that this announcement brings a
    // ping.
    const std::optional<monitorPing> ping = pingOf(what, cfg);
    const monitorKind kind = monitorKindOf(cfg.monitor);
    const std::chrono::milliseconds limit = limit_;
    // The lambda holds copies and not this, so it depends on nothing in the channel. The run gets
    // two seconds more than the transfer: with the default limit libcurl gives up at 10 s and can
    // still report why before the run's 12 s are over.
    return channelRun::start([ping = *ping, kind, limit] { return pingInChild(ping, kind, limit); },
                             limit_ + std::chrono::seconds(2), run);
  }

  void told(const channelRun* run, const error& notStarted, logger& log) override {
    // Stays empty only when the child reported that the ping counted; the other three branches
    // fill it in.
    error failed;
    if (run == nullptr) {
      failed = "falhou (" + *notStarted + ")";
    } else if (run->timedOut()) {
      // Rounded up to whole seconds, so that a limit of 500 ms reads as 1 s and not as 0.
      failed = "falhou (tempo esgotado: passou do limite de " +
               std::to_string(std::chrono::ceil<std::chrono::seconds>(limit_).count()) + " s)";
    } else if (const std::optional<childReport> report = reportIn(run->report())) {
      failed = report->failure;
    } else {
      failed = "falhou (o processo do monitor terminou: " + run->end().value_or("exit status 0") + ")";
    }
    // The words are compared, not just success with failure: HTTP 500 followed by HTTP 502 is
    // logged again, while a repeated HTTP 500 is not.
    const bool changed = failed != lastFailure_;
    // A command has no memory of earlier pings: it tells only a failure.
    if (failed && (changed || who_ == announcedBy::command)) {
      log.log("WARN", "monitor: " + visibleText(*failed));
    } else if (!failed && lastFailure_) {
      log.log("INFO", "monitor: ok");
    }
    // Stored after success too: the empty value is what keeps "ok" from being logged again at the
    // next ping.
    lastFailure_ = failed;
  }

 private:
  std::optional<monitorPing> pingOf(const announcement& what, const config& cfg) const {
    // A push whose record could not be written is told once it is.
    const monitorSignal signal = what.notSaved ? monitorSignal::none : what.told.signal;
    const monitorKind kind = monitorKindOf(cfg.monitor);
    std::string text = monitorText(what, cfg.url);
    // Uptime Kuma gets a blip as "up", so the usual text gives way to one that says the renewal
    // failed and how long access still holds.
    if (kind == monitorKind::uptimeKuma && signal == monitorSignal::blip) {
      text = "renovação falhou; acesso válido até " +
             hourMinuteLocal(expiriesOf(what.told.is, standing::failed).earliest);
    }
    return pingFor(kind, cfg.monitor, signal, text, what.pushMilliseconds);
  }

  announcedBy who_;
  std::chrono::milliseconds limit_;
  error lastFailure_;  // of the last ping; nothing when it counted (or before the first)
};

}  // namespace

namespace {

// The parts of path after prefix, split at '/', a trailing slash allowed;
// none when path does not begin with prefix. (No regular expressions: they
// would bring the whole of the C++ locales into the agent.)
std::optional<std::vector<std::string_view>> partsAfter(std::string_view path, std::string_view prefix) {
  // The parts returned are views into path, so the caller has to keep its storage alive while it
  // uses them.
  if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
  path.remove_prefix(prefix.size());
  // One trailing slash is dropped, no more: after "/ping/", "abc/" gives "abc", but "abc//" gives
  // "abc" and an empty part.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t end = path.find('/', at);
    // "abc/job" gives "abc", then "job". An empty rest still gives one empty part, so callers must
    // check the parts for emptiness and not only count them.
    parts.push_back(path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

bool madeOf(std::string_view text, bool (*allowed)(char)) {
  // all_of is true for an empty range, so emptiness is ruled out first.
  return !text.empty() && std::all_of(text.begin(), text.end(), allowed);
}

// Accepts the form 8-4-4-4-12, hexadecimal digits in either case, with dashes at indexes 8, 13, 18
// and 23. The version digit is not looked at.
bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Healthchecks' ping key (letters, digits, _ and -) and slug (the same, in lower case).
bool pingKeyCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }
// Written as ranges because isalnum would let capitals through.
bool slugCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

}  // namespace

monitorKind monitorKindOf(std::string_view url) {
  const urlParts parts = parseUrl(url);
  const std::optional<std::vector<std::string_view>> ping = partsAfter(parts.path, "/ping/");
  // A single part has to be a UUID, so "/ping/status" on some other host stays generic; two parts
  // are taken as ping key and slug.
  const bool healthchecksPath =
      ping && ((ping->size() == 1 && isUuid((*ping)[0])) ||
               (ping->size() == 2 && madeOf((*ping)[0], pingKeyCharacter) && madeOf((*ping)[1], slugCharacter)));
  // The public host decides by itself, whatever its path; other hosts are known by the path alone.
  if (parts.host == "hc-ping.com" || healthchecksPath) return monitorKind::healthchecks;
  const std::optional<std::vector<std::string_view>> push = partsAfter(parts.path, "/api/push/");
  // "/api/push/" without a token leaves one empty part and falls through to generic.
  if (push && push->size() == 1 && !(*push)[0].empty()) return monitorKind::uptimeKuma;
  return monitorKind::generic;
}

std::string_view monitorKindName(monitorKind kind) {
  switch (kind) {
    case monitorKind::healthchecks: return "Healthchecks";
    case monitorKind::uptimeKuma: return "Uptime Kuma";
    case monitorKind::generic: break;
  }
  return "genérico";
}

// Gathers the parts in a fixed order, the event first and the next attempt last, and joins them
// with "; ", as in "renovado; IPv6 indisponível; próxima tentativa às 14:20:05".
std::string monitorText(const announcement& what, std::string_view serverUrl) {
  const decision& told = what.told;
  const verdict& v = told.is;
  std::vector<std::string> parts;
  if (told.event != pushEvent::none) {
    parts.emplace_back(eventWord(told.event));
  } else {
    // Without an event the signal gives the word: anything but success reads as a failed renewal,
    // a blip included.
    parts.emplace_back(told.signal == monitorSignal::success ? "renovado" : "renovação falhou");
  }
  if (told.event == pushEvent::expired) {
    parts.push_back("acesso expirou às " + hourMinuteLocal(lapsedAt(told)) + " sem renovação");
  }
  if (v.overall == access::configBroken) {
    parts.push_back("configuração: " + visibleText(v.configError) + "; nada é renovado até corrigi-la");
  }
  if (!v.stateDamage.empty()) parts.push_back("estado danificado: " + visibleText(v.stateDamage));
  for (addressFamily family : {addressFamily::v4, addressFamily::v6}) {
    const familyVerdict& got = v[family];
    const std::string label(familyLabel(family));
    switch (got.where) {
      case standing::granted:
        // An expiresAt of 0 means that no expiry is known; the time is left out, or it would read
        // as one in 1970.
        parts.push_back(label + " " + visibleText(got.address) +
                        (got.expiresAt != 0 ? " até " + hourMinuteLocal(got.expiresAt) : std::string()));
        break;
      case standing::lapsed:
        parts.push_back(label + " " + visibleText(got.address) + " expirou às " + hourMinuteLocal(got.expiresAt));
        break;
      case standing::failed:
        // A failed renewal does not end access granted earlier, so the family's expiry follows the
        // cause when there is one.
        parts.push_back(briefFailure(family, got) +
                        (got.expiresAt != 0 ? ", acesso válido até " + hourMinuteLocal(got.expiresAt) : std::string()));
        break;
      case standing::notApplicable: parts.push_back(label + " indisponível"); break;
      case standing::unknown:
      case standing::leftOut: break;
    }
  }
  // What mends it, where the decision knows it better than the failures' words.
  switch (told.fix) {
    case fixKind::token: parts.emplace_back("corrija o token"); break;
    case fixKind::clock: parts.emplace_back("confira o relógio deste host"); break;
    case fixKind::network: parts.emplace_back("verifique a rede"); break;
    // A broken configuration and a damaged state already have parts of their own above.
    case fixKind::configuration:
    case fixKind::stateFile:
    case fixKind::answer:
    case fixKind::none: break;
  }
  parts.push_back(v.nextAttemptAt != 0 ? "próxima tentativa às " + timeOfDayLocal(v.nextAttemptAt)
                                       : "nenhuma tentativa planejada");
  // A named list says which it is; the unnamed list's text is as it always was.
  std::string text = listName().empty() ? "" : "lista " + listName() + ": ";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : "; ") + parts[i];
  // No part of the server's URL: not the URL, not its host.
  text = replaced(replaced(std::move(text), serverUrl, "(servidor)"), parseUrl(serverUrl).host, "(servidor)");
  // The cut comes after the server's URL is hidden: done first, it could leave half a URL that the
  // search no longer matches. For the same reason the whole URL is replaced before the bare host,
  // which would otherwise break the match and leave the path in the text.
  return cutTo(std::move(text), maxMonitorText);
}

std::optional<monitorPing> pingFor(monitorKind kind, std::string_view url, monitorSignal signal,
                                   const std::string& text, std::optional<std::int64_t> pushMilliseconds) {
  if (signal == monitorSignal::none) return std::nullopt;
  switch (kind) {
    case monitorKind::healthchecks: {
      // A blip enters the check's history without changing its state.
      const std::string target = signal == monitorSignal::success ? std::string(url)
                                 : signal == monitorSignal::blip  ? withPathSuffix(url, "log")
                                                                  : withPathSuffix(url, "fail");
      // The state travels in the URL, plain for success or with the suffix "log" or "fail", and
      // the text in the body.
      return monitorPing{"POST", target, text};
    }
    case monitorKind::uptimeKuma: {
      // Only access at risk is "down"; a blip stays "up" so that it raises no alarm, and its text
      // tells of the failure.
      const std::string status = signal == monitorSignal::atRisk ? "down" : "up";
      const std::string ping = pushMilliseconds ? std::to_string(*pushMilliseconds) : "";
      // The URL is kept only up to the end of its path, so that a query the user pasted with it
      // does not repeat these parameters. A push of 120 ms ends the URL with "&ping=120"; without
      // a push the value is empty.
      return monitorPing{"GET",
                         std::string(url.substr(0, parseUrl(url).pathEnd)) + "?status=" + status +
                             "&msg=" + percentEncoded(text) + "&ping=" + ping,
                         ""};
    }
    case monitorKind::generic:
      // A generic URL can say only success or failure, and a blip is neither.
      if (signal == monitorSignal::blip) return std::nullopt;
      return monitorPing{"GET", signal == monitorSignal::success ? std::string(url) : withPathSuffix(url, "fail"), ""};
  }
  return std::nullopt;
}

error judgeAnswer(monitorKind kind, long status, std::string_view body) {
  // Trimmed, so that a line break after "OK" does not spoil the exact comparisons below.
  const std::string said(trimSpace(body));
  const bool fine = status >= 200 && status <= 299;
  switch (kind) {
    case monitorKind::healthchecks:
      // The status is not enough: Healthchecks can answer 200 with "OK (not found)" or "OK (rate
      // limited)", so the body has to be exactly "OK".
      if ((fine && said == "OK") || (status == 201 && said == "Created")) return {};
      if (said == "OK (not found)" || status == 404) {
        return "o Healthchecks não conhece esta URL (verifique o UUID ou o slug)";
      }
      if (said == "OK (rate limited)" || status == 429) return "o Healthchecks limitou os pings";
      if (status == 409) return "o slug é ambíguo no Healthchecks";
      return "o Healthchecks respondeu HTTP " + std::to_string(status) + ": " + cutTo(said, 100);
    case monitorKind::uptimeKuma: {
      std::optional<bool> ok;
      std::string msg;
      // The JSON decides here, not the status: an answer that does not decode, or has no "ok",
      // counts as refused. The status is named only when the answer brought no message.
      if (decodeJsonObject(said, {{"ok", &ok}, {"msg", &msg}}) && ok.value_or(false)) return {};
      return "o Uptime Kuma recusou: " + (msg.empty() ? "HTTP " + std::to_string(status) : cutTo(msg, 200));
    }
    case monitorKind::generic:
      // Redirects are not followed by sendPing, so a 301 arrives here as it is and does not count.
      if (fine) return {};
      return "falhou (HTTP " + std::to_string(status) + ")";
  }
  return {};
}

error sendPing(const monitorPing& ping, monitorKind kind, std::chrono::milliseconds limit) {
  const curlApi* api = nullptr;
  if (error notLoaded = loadCurl(api)) return "falhou (" + *notLoaded + ")";
  const curlEasy handle(api->easy_init(), curlEasyDeleter{api});
  if (!handle) return "falhou (libcurl: curl_easy_init falhou)";
  const std::string userAgent = "tavrel-wl/" + std::string(programVersion) + " (linux)";
  curlList headers(api->slist_append(nullptr, "Content-Type: text/plain; charset=utf-8"), curlListDeleter{api});
  std::string answer;
  char errorText[CURL_ERROR_SIZE] = {};
  curlOptions set(*api, handle.get());
  CURL_SET(set, CURLOPT_URL, ping.url.c_str());
  CURL_SET(set, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy keeps libcurl from taking one out of the environment, so the ping goes straight
  // to the monitor.
  CURL_SET(set, CURLOPT_PROXY, "");
  CURL_SET(set, CURLOPT_NOPROXY, "*");
  CURL_SET(set, CURLOPT_PROTOCOLS_STR, "http,https");
  CURL_SET(set, CURLOPT_FOLLOWLOCATION, 0L);
  CURL_SET(set, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  CURL_SET(set, CURLOPT_USERAGENT, userAgent.c_str());
  CURL_SET(set, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  CURL_SET(set, CURLOPT_ERRORBUFFER, errorText);
  CURL_SET(set, CURLOPT_WRITEFUNCTION, &keepAnswer);
  CURL_SET(set, CURLOPT_WRITEDATA, &answer);
  if (ping.method == "POST") {
    CURL_SET(set, CURLOPT_HTTPHEADER, headers.get());
    // The size has to be set before COPYPOSTFIELDS, which copies that many bytes at once; set
    // later, it would not govern the copy.
    CURL_SET(set, CURLOPT_POSTFIELDSIZE, static_cast<long>(ping.body.size()));
    CURL_SET(set, CURLOPT_COPYPOSTFIELDS, ping.body.c_str());
  } else {
    CURL_SET(set, CURLOPT_HTTPGET, 1L);
  }
  // Reached before anything is sent: a ping with an option missing, such as its time limit, never
  // goes out.
  if (set.failed()) return "falhou (" + *set.failed() + ")";
  const CURLcode code = api->easy_perform(handle.get());
  // An answer longer than the monitor's limit is judged by what was read.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && answer.size() >= maxMonitorAnswer)) {
    transferFailure failure = readTransferFailure(*api, handle.get(), code, errorText);
    failure.exchangeLimitSeconds = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(limit).count());
    failureFacts facts = factsOf(failure);
    // libcurl's own words about this transfer may quote the monitor's host:
    // where the program has none of its own, the code's general words.
    if (facts.kind == failureKind::transfer) facts.words = api->easy_strerror(code);
    return "falhou (" + causeOf(facts) + ")";
  }
  // A transfer stopped by keepAnswer has its status all the same, since the status line comes
  // before the body.
  long status = 0;
  api->easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  return judgeAnswer(kind, status, answer);
}

std::unique_ptr<channel> monitorChannel(announcedBy who, std::chrono::milliseconds limit) {
  return std::make_unique<monitorTeller>(who, limit);
}

}  // namespace tavrel
