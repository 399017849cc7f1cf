#include "update/probe.h"
#include "update/push_family.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <cstdarg>
#include <ctime>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "files/local_time.h"
#include "support/scratch.h"
#include "support/standin.h"
#include "update/curl_api.h"
#include "update/push_cycle.h"

namespace tavrel {
namespace {

using testing::header;
using testing::standinServer;

constexpr const char* token = "tok-9f2c-secret";

familyOutcome outcome(const std::string& url, const std::string& bearer, addressFamily family = addressFamily::v4,
                      const requestLimits& limits = {}) {
  return pushFamily({url, bearer}, family, limits);
}

pushResult push(const std::string& url, const std::string& bearer, addressFamily family = addressFamily::v4,
                const requestLimits& limits = {}) {
  return outcome(url, bearer, family, limits).record;
}

class PushFamily : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new standinServer({"--token", token, "--list", "clientes"}); }
  static void TearDownTestSuite() { delete server; }
  static standinServer* server;
};
standinServer* PushFamily::server = nullptr;

TEST_F(PushFamily, SendsExactlyTheRequestOverEachFamily) {
  const std::size_t before = server->requests().size();
  const std::int64_t start = unixNow();
  for (auto [family, peer] : {std::pair{addressFamily::v4, "127.0.0.1"}, std::pair{addressFamily::v6, "::1"}}) {
    const pushResult result = push(server->url(), token, family);
    EXPECT_TRUE(result.OK) << result.Error;
    EXPECT_EQ(result.IP, peer);
    EXPECT_EQ(result.List, "clientes");
    EXPECT_EQ(result.Label, "standin");
    EXPECT_GE(result.ExpiresAt, start + 600);
    EXPECT_EQ(result.Error, "");
  }
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), before + 2);
  for (int i = 0; i < 2; ++i) {
    const auto& request = requests[before + i];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/update.php");
    std::vector<std::string> names;
    for (const auto& pair : request["headers"]) names.push_back(pair[0]);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Accept-Encoding", "Authorization", "Content-Length", "Host",
                                                "User-Agent"}));
    EXPECT_EQ(header(request, "Authorization"), std::string("Bearer ") + token);
    EXPECT_EQ(header(request, "Content-Length"), "0");
    EXPECT_EQ(header(request, "Accept-Encoding"), "gzip");
  }
  EXPECT_EQ(header(requests[before], "User-Agent"), "tavrel-wl/1.1.0 (linux tcp4)");
  EXPECT_EQ(header(requests[before + 1], "User-Agent"), "tavrel-wl/1.1.0 (linux tcp6)");
}

TEST_F(PushFamily, DecodesAndReportsEveryAnswerForm) {
  const std::string big(5000, 'a');
  const struct {
    std::string query;
    bool ok;
    std::string ip;
    std::int64_t expiresAt;
    std::string error;
  } cases[] = {
      {"?body=" R"({"ok":false,"ip":"203.0.113.7"})", true, "203.0.113.7", 0, ""},
      {"?body=" R"({"IP":"1.2.3.4","EXPIRES_AT":77,"ttl":5})", true, "1.2.3.4", 77, ""},
      {"?body=null", true, "", 0, ""},
      {"?body=", false, "", 0, "resposta inválida: "},
      {"?body=" R"({"expires_at":"77"})", false, "", 0, R"(resposta inválida: {"expires_at":"77"})"},
      {"?body=" R"({"expires_at":7.5})", false, "", 0, R"(resposta inválida: {"expires_at":7.5})"},
      {"?body=" R"({"expires_at":1e3})", false, "", 0, R"(resposta inválida: {"expires_at":1e3})"},
      {"?body=" R"({"ok":1})", false, "", 0, R"(resposta inválida: {"ok":1})"},
      {"?body=%20%7B%22ip%22:%22x%22%7D%20tail%0A", false, "", 0, R"(resposta inválida: {"ip":"x"} tail)"},
      {"?body=" R"({"ip":"a","error":"aviso"})", true, "a", 0, "aviso"},
      {"?status=201&body=%20created%0A", false, "", 0, "HTTP 201: created"},
      {"?status=204&body=", false, "", 0, "HTTP 204: "},
      {"?status=403&body=" R"({"error":"no"})", false, "", 0, R"(HTTP 403: {"error":"no"})"},
      {"?status=502&body=", false, "", 0, "HTTP 502: "},
      {"?bigjson=5000", false, "", 0, "resposta inválida: " + ("{\"ip\":\"" + big).substr(0, 4096)},
      {"?gzip=1&body=" R"({"ip":"9.9.9.9"})", true, "9.9.9.9", 0, ""},
      // 50 MB of blanks and then text that is no JSON: only the first 4096
      // decoded bytes are read, and they hold a valid object.
      {"?bomb=50000000", true, "1.2.3.4", 0, ""},
      {"?cut=10&body=" R"({"ip":"1.2.3.4"})", false, "", 0, R"(resposta inválida: {"ip":"1.2)"},
      {"?cut=16&body=" R"({"ip":"1.2.3.4"})", true, "1.2.3.4", 0, ""},
      {"?body=" + std::string(5000, '['), false, "", 0, "resposta inválida: " + std::string(4096, '[')},
  };
  for (const auto& c : cases) {
    const pushResult result = push(server->url("/s" + c.query), token);
    EXPECT_EQ(result.OK, c.ok) << c.query;
    EXPECT_EQ(result.IP, c.ip) << c.query;
    EXPECT_EQ(result.ExpiresAt, c.expiresAt) << c.query;
    EXPECT_EQ(result.Error, c.error) << c.query;
  }
}

TEST_F(PushFamily, WrongTokenIsRefusedByTheServer) {
  const pushResult result = push(server->url(), "wrong", addressFamily::v6);
  EXPECT_FALSE(result.OK);
  EXPECT_EQ(result.Error, "HTTP 403: {\"error\": \"token inválido\"}");
}

TEST_F(PushFamily, FailsBeforeSendingAnythingItCannotSendSafely) {
  const std::size_t before = server->requests().size();
  const std::string url = server->url();
  const struct {
    std::string url, token, error;
  } cases[] = {
      {url, "abc\r\nX-Injected: 1", "Post \"" + url + "\": net/http: invalid header field value for \"Authorization\""},
      {url, std::string("a\0b", 3), "Post \"" + url + "\": net/http: invalid header field value for \"Authorization\""},
      {"localhost/update.php", token, "Post \"localhost/update.php\": unsupported protocol scheme \"\""},
      {"ftp://localhost/x", token, "Post \"ftp://localhost/x\": unsupported protocol scheme \"ftp\""},
      {"http://[::1/x", token, "parse \"http://[::1/x\": Bad IPv6 address"},
      {"http://ana:pw@localhost:99999/x", token, "parse \"http://ana:***@localhost:99999/x\": Port number was not a decimal number between 0 and 65535"},
  };
  for (const auto& c : cases) {
    const pushResult result = push(c.url, c.token);
    EXPECT_FALSE(result.OK);
    EXPECT_EQ(result.Error, c.error);
  }
  EXPECT_EQ(server->requests().size(), before);
}

TEST_F(PushFamily, ExchangeFailuresNameTheUrlButNeverTheTokenOrPassword) {
  const struct {
    std::string url, family, prefix;
  } cases[] = {
      {"http://127.0.0.1:1/x", "tcp4", "Post \"http://127.0.0.1:1/x\": "},
      {"http://ana:pw@127.0.0.1:1/x", "tcp4", "Post \"http://ana:***@127.0.0.1:1/x\": "},
      {"http://127.0.0.1:" + std::to_string(server->port()) + "/x", "tcp6", "Post \"http://127.0.0.1:"},
      {"http://no-such-host.invalid/x", "tcp4", "Post \"http://no-such-host.invalid/x\": "},
  };
  for (const auto& c : cases) {
    const pushResult result = push(c.url, token, c.family == "tcp6" ? addressFamily::v6 : addressFamily::v4);
    EXPECT_FALSE(result.OK);
    EXPECT_EQ(result.Error.rfind(c.prefix, 0), 0u) << result.Error;
    EXPECT_GT(result.Error.size(), c.prefix.size());
    EXPECT_EQ(result.Error.find(token), std::string::npos);
    EXPECT_EQ(result.Error.find(":pw@"), std::string::npos);
  }
}

TEST_F(PushFamily, FollowsRedirectsByTheRules) {
  const std::string port = std::to_string(server->port());
  // 307 and 308 repeat the POST; 301, 302 and 303 turn it into a GET.
  for (auto [status, method] : {std::pair{"301", "GET"}, std::pair{"302", "GET"}, std::pair{"303", "GET"},
                                std::pair{"307", "POST"}, std::pair{"308", "POST"}}) {
    const std::size_t before = server->requests().size();
    const pushResult result =
        push(server->url(std::string("/r?status=") + status + "&location=/update.php"), token);
    EXPECT_TRUE(result.OK) << status << ": " << result.Error;
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before + 1]["method"], method) << status;
    EXPECT_EQ(header(requests[before + 1], "Authorization"), std::string("Bearer ") + token);
  }

  // Ten redirects are followed, the eleventh fails.
  EXPECT_TRUE(push(server->url("/c?redirects=10&body=null"), token).OK);
  const pushResult loop = push(server->url("/c?redirects=11&body=null"), token);
  EXPECT_EQ(loop.Error, "Post \"" + server->url("/c?redirects=0&body=null") + "\": stopped after 10 redirects");

  // Another port of the same host gets no token either: another server may
  // listen there.
  {
    const standinServer elsewhere({"--token", token});
    const pushResult moved =
        push(server->url("/r?status=307&location=http://localhost:" + std::to_string(elsewhere.port()) +
                         "/update.php"),
             token);
    EXPECT_FALSE(moved.OK);  // refused there, without a token
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_EQ(testing::countHeaders(elsewhere.requests()[0], "Authorization"), 0);
    EXPECT_EQ(elsewhere.requests()[0]["method"], "POST");
  }

  // Another host gets no token: 127.0.0.1 is not localhost.
  const std::size_t before = server->requests().size();
  const pushResult other = push(
      server->url("/r?location=http://127.0.0.1:" + port + "/s%3Fbody%3Dnull"), token);
  EXPECT_TRUE(other.OK) << other.Error;
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(testing::countHeaders(requests[before + 1], "Authorization"), 0);

  for (const std::string target : {"file:///etc/passwd", "ftp://localhost/x"}) {
    const pushResult refused = push(server->url("/r?location=" + target), token);
    EXPECT_FALSE(refused.OK);
    EXPECT_NE(refused.Error.find("unsupported protocol scheme"), std::string::npos) << refused.Error;
  }
}

// The limit of the whole exchange, shortened from its 20 s.
TEST_F(PushFamily, ANeverAnsweringServerFailsOnTheTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  const familyOutcome hung = outcome(server->url("/h?hang=1"), token, addressFamily::v4, {std::chrono::seconds(2)});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(hung.record.OK);
  EXPECT_EQ(hung.record.Error, "Post \"" + server->url("/h?hang=1") + "\": tempo esgotado: a troca passou do limite de 2 s");
  EXPECT_EQ(hung.how.end, requestEnd::unanswered);
  EXPECT_GE(took, std::chrono::seconds(2));
}

// How each request ended, as facts: never sent, sent without an answer, or
// answered with a status, a Retry-After and the server's own words; the
// record's error is the text rendered from them.
TEST_F(PushFamily, TellsHowEachRequestEndedAsFacts) {
  // A Retry-After as a date two minutes after the server's own Date.
  const std::time_t inTwoMinutes = std::time(nullptr) + 120;
  char date[64];
  std::strftime(date, sizeof date, "%a,%%20%d%%20%b%%20%Y%%20%H:%M:%S%%20GMT", std::gmtime(&inTwoMinutes));
  const std::string dated = date;
  const struct {
    std::string url, token;
    requestEnd end;
    std::int64_t status, retryAfter;
    std::string words, cause;
    failureKind kind = failureKind::none;
    std::int64_t osErrno = 0, curlCode = 0;
  } cases[] = {
      {server->url(), token, requestEnd::answered, 200, -1, "", ""},
      {server->url(), "wrong", requestEnd::answered, 403, -1, "token inválido", ""},
      {server->url("/s?status=503&retry_after=60&body=busy"), token, requestEnd::answered, 503, 60, "", ""},
      {server->url("/s?status=503&body=busy&retry_after=" + dated), token, requestEnd::answered, 503, 120, "", ""},
      {server->url("/s?body=%7B%22ip%22:1%7D"), token, requestEnd::answered, 200, -1, "", ""},
      {server->url("/d?drop=1"), token, requestEnd::unanswered, 0, -1, "", "Empty reply from server",
       failureKind::transfer, 0, 52},
      {"http://127.0.0.1:1/x", token, requestEnd::unanswered, 0, -1, "", "conexão recusada",
       failureKind::connectionRefused, ECONNREFUSED, 7},
      {"http://no-such-host.invalid/x", token, requestEnd::unanswered, 0, -1, "", "nome do servidor não resolvido",
       failureKind::nameNotFound},
      {server->url(), "abc\x01", requestEnd::notSent, 0, -1, "",
       "net/http: invalid header field value for \"Authorization\""},
      {"localhost/update.php", token, requestEnd::notSent, 0, -1, "", "unsupported protocol scheme \"\""},
      {"http://[::1/x", token, requestEnd::notSent, 0, -1, "", "Bad IPv6 address"},
  };
  for (const auto& c : cases) {
    const familyOutcome ended = outcome(c.url, c.token);
    EXPECT_EQ(ended.how.end, c.end) << c.url << " " << ended.record.Error;
    EXPECT_EQ(ended.how.status, c.status) << c.url;
    // The date's wait counts from the server's Date, a second either way.
    EXPECT_LE(std::abs(ended.how.retryAfter - c.retryAfter), c.retryAfter > 60 ? 1 : 0) << c.url;
    EXPECT_EQ(ended.how.words, c.words) << c.url;
    EXPECT_EQ(ended.how.cause, c.cause) << c.url;
    EXPECT_EQ(ended.how.kind, c.kind) << c.url;
    EXPECT_EQ(ended.how.osErrno, c.osErrno) << c.url;
    EXPECT_EQ(ended.how.curlCode, c.curlCode) << c.url;
    if (!ended.record.OK) {
      EXPECT_EQ(endingText(ended.how), ended.record.Error) << c.url;
    }
  }
}

// A request child that dies is told in both records, and the caller goes on.
TEST_F(PushFamily, ADyingRequestChildIsReportedInBothRecords) {
  const std::size_t before = server->requests().size();
  std::thread killer([before] {
    // Once the child's requests are at the server, where it holds them 3 s.
    for (int i = 0; i < 2000 && server->requests().size() < before + 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::istringstream children(testing::readText("/proc/self/task/" + std::to_string(::getpid()) + "/children"));
    for (pid_t child; children >> child;) {
      if (testing::readText("/proc/" + std::to_string(child) + "/comm") != "python3\n") ::kill(child, SIGKILL);
    }
  });
  pushRequests requests;
  ASSERT_FALSE(pushRequests::inChild({server->url("/update.php?delay=3"), token}, familyChoice::both, {}, requests));
  const cycleOutcome pair = requests.wait();
  killer.join();
  EXPECT_FALSE(pair.v4.record.OK);
  EXPECT_EQ(pair.v4.record.Error, "push interrompido: o processo da requisição terminou (signal: killed)");
  EXPECT_EQ(pair.v6.record.Error, pair.v4.record.Error);
  EXPECT_EQ(pair.v4.how.end, requestEnd::unanswered);
}

// What the child hands over is what the requests gave: the JSON form carries
// every field of both outcomes, the server's text byte for byte.
TEST_F(PushFamily, AChildHandsBothOutcomesOverWhole) {
  const std::string url = server->url("/s?status=429&retry_after=45&body=%C2%9B%20%3Cx%3E");
  const std::vector<familyOutcome> got = pushFamilies({url, token}, {addressFamily::v4, addressFamily::v6});
  cycleOutcome direct{got[0], got[1]};
  pushRequests requests;
  ASSERT_FALSE(pushRequests::inChild({url, token}, familyChoice::both, {}, requests));
  cycleOutcome handed = requests.wait();
  EXPECT_NE(handed.v4.serverDate, 0);
  // Two requests, each answered by the server's clock at its moment.
  for (cycleOutcome* cycle : {&direct, &handed}) {
    for (familyOutcome* family : {&cycle->v4, &cycle->v6}) family->serverDate = 0;
  }
  EXPECT_EQ(handed, direct);
  EXPECT_EQ(handed.v4.record.Error, "HTTP 429: \xC2\x9B <x>");
  EXPECT_EQ(handed.v4.how.retryAfter, 45);
}

// The push child is confined before it connects: asked, right after its
// confinement, to read /etc/passwd, to write in /tmp and to run /bin/true, it
// is refused each (its exit status counts the refusals in its bits).
TEST_F(PushFamily, ThePushChildIsConfinedBeforeItConnects) {
  if (confinementOnOffer().landlockAbi == 0 || !confinementOnOffer().seccomp) {
    GTEST_SKIP() << "this kernel lacks Landlock or seccomp";
  }
  afterConfinementForTests([] {
    int refused = 0;
    if (::open("/etc/passwd", O_RDONLY | O_CLOEXEC) < 0 && errno == EACCES) refused |= 1;
    if (::open("/tmp/tavrel-wl-confined", O_WRONLY | O_CREAT | O_CLOEXEC, 0600) < 0 && errno == EACCES) refused |= 2;
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    if (::execv("/bin/true", argv) < 0 && errno == EPERM) refused |= 4;
    ::_exit(64 + refused);
  });
  pushRequests requests;
  const error started = pushRequests::inChild({server->url(), token}, familyChoice::both, {}, requests);
  afterConfinementForTests({});
  ASSERT_FALSE(started);
  EXPECT_EQ(requests.wait().v4.record.Error, "push interrompido: o processo da requisição terminou (exit status 71)");
  EXPECT_FALSE(testing::exists("/tmp/tavrel-wl-confined"));
}

// One byte a second: the limit of the whole exchange (here 12 s) still holds,
// and what arrived by then is taken as the body. Read to its end, the body
// would not decode: after the object come blanks ("+" in the query) and an "x".
TEST_F(PushFamily, ATricklingServerIsCutOffAtTheTimeLimit) {
  const std::string body = std::string(R"({"ip":"1"})") + std::string(24, '+') + "x";
  const pushResult result =
      push(server->url("/t?trickle=1&body=" + body), token, addressFamily::v4, {std::chrono::seconds(12)});
  EXPECT_TRUE(result.OK) << result.Error;
  EXPECT_EQ(result.IP, "1");
}

// Both requests of a cycle are under way at once: the stand-in holds each
// answer until the other family's request has arrived too. Each goes over its
// own family, although the name has addresses of both.
TEST_F(PushFamily, BothFamiliesAreUnderWayAtOnceEachOverItsOwn) {
  const std::size_t before = server->requests().size();
  const auto start = std::chrono::steady_clock::now();
  const std::vector<familyOutcome> both =
      pushFamilies({server->url("/update.php?pair=1"), token}, {addressFamily::v4, addressFamily::v6});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // neither waited for a partner
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].record.IP, "127.0.0.1") << both[0].record.Error;
  EXPECT_EQ(both[1].record.IP, "::1") << both[1].record.Error;
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), before + 2);
  for (std::size_t i = before; i < requests.size(); ++i) {
    EXPECT_TRUE(requests[i]["paired"].get<bool>()) << requests[i].dump();
    EXPECT_EQ(header(requests[i], "User-Agent"),
              requests[i]["peer"] == "::1" ? "tavrel-wl/1.1.0 (linux tcp6)" : "tavrel-wl/1.1.0 (linux tcp4)");
  }
}

// A family whose connection attempts find no answer (its SYNs are dropped)
// ends at the connection's own limit, shortened here from its 5 s, well
// before the exchange's. The host has a way there (loopback), so the family
// applies and failed. The other family is not held up by it.
TEST_F(PushFamily, AConnectionThatFindsNoAnswerEndsAtItsOwnLimit) {
  standinServer dropping({"--token", token, "--drop-syns", "::1"});
  const auto start = std::chrono::steady_clock::now();
  const std::vector<familyOutcome> both =
      pushFamilies({dropping.url(), token}, {addressFamily::v4, addressFamily::v6},
                   {std::chrono::seconds(8), std::chrono::seconds(4), std::chrono::seconds(1)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_TRUE(both[0].record.OK) << both[0].record.Error;
  EXPECT_EQ(both[1].record.Error, "Post \"" + dropping.url() + "\": tempo esgotado: a conexão passou do limite de 1 s");
  EXPECT_EQ(both[1].how.end, requestEnd::unanswered);
}

// The program holds its limits in its own loop: a libcurl that never calls a
// progress callback, and keeps no time limit of its own, still sees a
// silent address given up at the connection's limit.
const curlApi* realCurl = nullptr;
int swallowed = 0;
// It has curl_easy_setopt's own shape, whose last named parameter is an enum
// the size of an int: clang warns of its promotion, which changes nothing here.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
CURLcode setOptionWithoutLimits(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode code = CURLE_OK;
  if (option == CURLOPT_XFERINFOFUNCTION || option == CURLOPT_XFERINFODATA || option == CURLOPT_NOPROGRESS ||
      option == CURLOPT_CONNECTTIMEOUT_MS || option == CURLOPT_TIMEOUT_MS) {
    ++swallowed;
  } else if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = realCurl->easy_setopt(handle, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    code = realCurl->easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    code = realCurl->easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

TEST_F(PushFamily, LimitsHoldWithoutLibcurlsCallbacksOrTimers) {
  ASSERT_FALSE(loadCurl(realCurl));
  curlApi seam = *realCurl;
  seam.easy_setopt = &setOptionWithoutLimits;
  replaceCurl(&seam);
  standinServer dropping({"--token", token, "--drop-syns", "::1"});
  const auto start = std::chrono::steady_clock::now();
  const familyOutcome silent =
      outcome(dropping.url(), token, addressFamily::v6, {std::chrono::seconds(30), std::chrono::seconds(4),
                                                         std::chrono::seconds(1)});
  const auto took = std::chrono::steady_clock::now() - start;
  replaceCurl(nullptr);
  EXPECT_GT(swallowed, 0);
  EXPECT_EQ(silent.record.Error, "Post \"" + dropping.url() + "\": tempo esgotado: a conexão passou do limite de 1 s");
  EXPECT_LT(took, std::chrono::seconds(10));  // the exchange's 30 s never came into it
}

// A family applies where this host has a way to the server over it: a name
// with no address of the family, while the other family's lookup found one,
// is not applicable (what a host or server without IPv6 sees); a name that
// resolves to nothing at all is a failure of both.
TEST_F(PushFamily, TellsWhetherAFamilyApplies) {
  const std::string fourOnly = "http://127.0.0.1:" + std::to_string(server->port()) + "/update.php";
  std::vector<familyOutcome> both = pushFamilies({fourOnly, token}, {addressFamily::v4, addressFamily::v6});
  EXPECT_TRUE(both[0].record.OK) << both[0].record.Error;
  EXPECT_EQ(both[1].how.end, requestEnd::notApplicable);
  EXPECT_EQ(both[1].record.Error, "Post \"" + fourOnly + "\": o servidor não tem endereço IPv6");
  both = pushFamilies({"http://no-such-host.invalid/x", token}, {addressFamily::v4, addressFamily::v6});
  for (const familyOutcome& family : both) {
    EXPECT_EQ(family.how.end, requestEnd::unanswered);
    EXPECT_EQ(family.record.Error, "Post \"http://no-such-host.invalid/x\": nome do servidor não resolvido");
  }
  // Asked for IPv6 alone, a name without it is that family's failure.
  EXPECT_EQ(outcome(fourOnly, token, addressFamily::v6).how.end, requestEnd::unanswered);
}

// A probe connects over each family at once, without the token or a request.
TEST_F(PushFamily, AProbeConnectsWithoutARequest) {
  const std::size_t before = server->requests().size();
  std::vector<familyProbe> probes =
      probeFamilies(server->url(), {addressFamily::v4, addressFamily::v6}, {std::chrono::seconds(5)});
  EXPECT_FALSE(probes[0].failed) << *probes[0].failed;
  EXPECT_FALSE(probes[1].failed) << *probes[1].failed;
  EXPECT_EQ(server->requests().size(), before);
  probes = probeFamilies("http://127.0.0.1:1/x", {addressFamily::v4, addressFamily::v6}, {std::chrono::seconds(5)});
  EXPECT_EQ(probes[0].failed, "conexão recusada");
  EXPECT_EQ(probes[0].fix, "nada responde nessa porta: confira a url");
  EXPECT_TRUE(probes[1].notApplicable);
  probes = probeFamilies("http://no-such-host.invalid/x", {addressFamily::v6}, {std::chrono::seconds(5)});
  EXPECT_EQ(probes[0].failed, "nome do servidor não resolvido");
  EXPECT_FALSE(probes[0].notApplicable);
}

}  // namespace
}  // namespace tavrel
