// The update request over HTTPS, with the certificates checked against the
// system trust store. As root, this binary first moves into a private mount
// namespace whose /etc/ssl/certs holds only the test CA, so that the real
// code path (the system store) is what gets tested.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/scratch.h"
#include "support/standin.h"
#include "update/push_cycle.h"
#include "update/probe.h"
#include "update/push_family.h"

namespace tavrel {
namespace {

constexpr const char* token = "tok-tls-31337";
std::string certs;  // empty when the trust store could not be set up

testing::standinServer* serverWith(const std::string& name) {
  return new testing::standinServer(
      {"--token", token, "--tls-cert", certs + "/" + name + ".pem", "--tls-key", certs + "/" + name + ".key"});
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (certs.empty()) GTEST_SKIP() << "needs root for a private trust store";
  }
};

TEST_F(Tls, AServerCertifiedByATrustedCaIsAccepted) {
  std::unique_ptr<testing::standinServer> server(serverWith("server"));
  for (addressFamily family : {addressFamily::v4, addressFamily::v6}) {
    const pushResult result = pushFamily({server->url("/update.php", "https"), token}, family).record;
    EXPECT_TRUE(result.OK) << result.Error;
  }
}

// The two requests of a cycle run at once over TLS too, each with a handshake
// of its own, on its own family.
TEST_F(Tls, ACycleRunsBothFamiliesAtOnce) {
  std::unique_ptr<testing::standinServer> server(serverWith("server"));
  pushRequests child;
  ASSERT_FALSE(pushRequests::inChild({server->url("/update.php?pair=1", "https"), token}, familyChoice::both, {}, child));
  const cycleOutcome pair = child.wait();
  EXPECT_TRUE(pair.v4.record.OK) << pair.v4.record.Error;
  EXPECT_TRUE(pair.v6.record.OK) << pair.v6.record.Error;
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_TRUE(request["paired"].get<bool>());
    EXPECT_FALSE(request["tls_resumed"].get<bool>());
  }
}

// A probe makes the TLS handshake and checks the certificate, and sends nothing.
TEST_F(Tls, AProbeChecksTheCertificate) {
  for (const auto& [name, failure] : {std::pair{"server", ""}, std::pair{"self", "certificado do servidor não confiável"}}) {
    std::unique_ptr<testing::standinServer> server(serverWith(name));
    const std::vector<familyProbe> probes =
        probeFamilies(server->url("/update.php", "https"), {addressFamily::v4, addressFamily::v6}, {});
    for (const familyProbe& probe : probes) {
      EXPECT_EQ(probe.failed.value_or(""), failure) << name;
      // What mends an untrusted certificate, and which file the program trusts.
      if (probe.failed) {
        EXPECT_NE(probe.fix.find("update-ca-certificates"), std::string::npos) << probe.fix;
        EXPECT_NE(probe.fix.find("/etc/ssl/certs/ca-certificates.crt"), std::string::npos) << probe.fix;
      }
    }
    EXPECT_TRUE(server->requests().empty());
  }
}

// Bytes this process has read through read() and its kin, from /proc/self/io.
long long bytesRead() {
  const std::string io = testing::readText("/proc/self/io");
  const std::size_t at = io.find("rchar: ");
  return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// The trust store is read once per cycle, not once per request: the system
// bundle costs tens of milliseconds to parse. Padding the bundle with comment
// lines, which the reader skips, makes each reading plain in the count.
TEST_F(Tls, ACycleReadsTheTrustStoreOnce) {
  std::unique_ptr<testing::standinServer> server(serverWith("server"));
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  const std::string original = testing::readText(bundle);
  std::string padded;
  for (int line = 0; line < 20000; ++line) padded += "# padding between certificates\n";
  padded += original;
  testing::writeText(bundle, padded);

  const long long before = bytesRead();
  const std::vector<familyOutcome> pair =
      pushFamilies({server->url("/update.php", "https"), token}, {addressFamily::v4, addressFamily::v6});
  const long long read = bytesRead() - before;
  testing::writeText(bundle, original);
  EXPECT_TRUE(pair[0].record.OK) << pair[0].record.Error;
  EXPECT_TRUE(pair[1].record.OK) << pair[1].record.Error;
  EXPECT_GE(read, static_cast<long long>(padded.size()));
  EXPECT_LT(read, static_cast<long long>(padded.size()) * 3 / 2);
}

// Where another distribution keeps its trust store (Fedora's: the bundle
// libcurl names is a link into /etc/pki), the confined push child still
// reads it, and nothing else of that tree.
TEST_F(Tls, ABundleReachedThroughALinkIntoAnotherTreeIsTrusted) {
  std::unique_ptr<testing::standinServer> server(serverWith("server"));
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  const std::string extracted = "/etc/pki/ca-trust/extracted/pem";
  std::filesystem::create_directories(extracted);
  testing::writeText(extracted + "/tls-ca-bundle.pem", testing::readText(bundle));
  testing::writeText("/etc/pki/tls-private.key", "a key beside the certificates");
  const std::string original = testing::readText(bundle);
  std::filesystem::remove(bundle);
  std::filesystem::create_symlink(extracted + "/tls-ca-bundle.pem", bundle);
  afterConfinementForTests([] {
    if (::open("/etc/pki/tls-private.key", O_RDONLY | O_CLOEXEC) >= 0) ::_exit(70);
  });
  pushRequests child;
  const error started = pushRequests::inChild({server->url("/update.php", "https"), token}, familyChoice::both, {}, child);
  const cycleOutcome pair = child.wait();
  afterConfinementForTests({});
  std::filesystem::remove(bundle);
  testing::writeText(bundle, original);
  std::filesystem::remove_all("/etc/pki");
  ASSERT_FALSE(started);
  EXPECT_TRUE(pair.v4.record.OK) << pair.v4.record.Error;
  EXPECT_TRUE(pair.v6.record.OK) << pair.v6.record.Error;
}

TEST_F(Tls, UntrustedWrongHostAndExpiredCertificatesAreRefused) {
  for (const auto& [name, cause] : {std::pair{"self", "certificado do servidor não confiável"},
                                    std::pair{"other", "certificado do servidor emitido para outro nome"},
                                    std::pair{"expired", "certificado do servidor expirado"}}) {
    std::unique_ptr<testing::standinServer> server(serverWith(name));
    const pushResult result = pushFamily({server->url("/update.php", "https"), token}, addressFamily::v4).record;
    EXPECT_FALSE(result.OK) << name;
    EXPECT_EQ(result.Error, "Post \"" + server->url("/update.php", "https") + "\": " + cause);
    EXPECT_TRUE(server->requests().empty()) << name;
  }
}

TEST_F(Tls, TheTokenNeverFollowsARedirectToPlainHttp) {
  std::unique_ptr<testing::standinServer> secure(serverWith("server"));
  testing::standinServer plain({"--token", token});
  const pushResult result =
      pushFamily({secure->url("/r?status=307&location=" + plain.url("/s%3Fbody%3Dnull"), "https"), token}, addressFamily::v4).record;
  EXPECT_TRUE(result.OK) << result.Error;
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(testing::countHeaders(plain.requests()[0], "Authorization"), 0);
  EXPECT_EQ(testing::header(secure->requests()[0], "Authorization"), std::string("Bearer ") + token);
}

// A server that takes the connection and never speaks TLS: the handshake limit
// ends the request well before the limit of the whole exchange (here 2 s and
// 8 s, for 10 s and 20 s).
TEST_F(Tls, AStalledHandshakeRunsIntoItsOwnTimeLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/update.php";
  const familyOutcome stalled = pushFamily({url, token}, addressFamily::v4, {std::chrono::seconds(8), std::chrono::seconds(2)});
  ::close(listener);
  EXPECT_EQ(stalled.record.Error, "Post \"" + url + "\": tempo esgotado no acordo TLS (limite de 2 s)");
  EXPECT_EQ(stalled.how.end, requestEnd::unanswered);
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::geteuid() == 0 && ::testing::GTEST_FLAG(list_tests) == false) {
    char pattern[] = "/tmp/tavrel-certs-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string make = std::string("bash ") + MAKE_CERTS + " " + dir;
    const std::string upper = dir + "/etc-upper", work = dir + "/etc-work";
    const std::string layers = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    // /etc is an overlay whose changes stay in the test's directory, and its
    // trust store holds the test CA alone.
    if (std::system(make.c_str()) == 0 && ::mkdir(upper.c_str(), 0755) == 0 && ::mkdir(work.c_str(), 0755) == 0 &&
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("overlay", "/etc", "overlay", 0, layers.c_str()) == 0 &&
        ::mount("tmpfs", "/etc/ssl/certs", "tmpfs", 0, "size=1m") == 0) {
      tavrel::testing::writeText("/etc/ssl/certs/ca-certificates.crt", tavrel::testing::readText(dir + "/ca.pem"));
      tavrel::certs = dir;
    }
  }
  const int failed = RUN_ALL_TESTS();
  if (!tavrel::certs.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(tavrel::certs, ignored);
  }
  return failed;
}
