#include "update/failure_text.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <tuple>

#include "update/push_result.h"

namespace tavrel {
namespace {

// libcurl's facts become a kind, kept with them; the kind's words and what
// mends it come from one table.
TEST(FailureCause, LibcurlsFactsBecomeAKindWithItsWordsAndItsFix) {
  const struct {
    int code;
    int osErrno;
    long verifyResult;
    bool connected;
    const char* libcurlText;
    failureKind kind;
    const char* cause;
    const char* fix;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, false, "Couldn't connect to server", failureKind::connectionRefused,
       "conexão recusada", "nada responde nessa porta: confira a url"},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, 0, false, "x", failureKind::noRoute, "sem rota até o servidor",
       "confira a rota até o servidor: ip route"},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, 0, false, "x", failureKind::noRoute, "sem rota até o servidor",
       "confira a rota até o servidor: ip route"},
      {CURLE_COULDNT_CONNECT, EADDRNOTAVAIL, 0, false, "x", failureKind::connectFailed,
       "não foi possível conectar: endereço de origem indisponível", "confira a rota até o servidor: ip route"},
      {CURLE_COULDNT_CONNECT, EACCES, 0, false, "x", failureKind::connectFailed,
       "não foi possível conectar: sem permissão", "confira a rota até o servidor: ip route"},
      {CURLE_COULDNT_RESOLVE_HOST, 0, 0, false, "Could not resolve host: h.example", failureKind::nameNotFound,
       "nome do servidor não resolvido", "confira o nome do servidor na url"},
      {CURLE_OPERATION_TIMEDOUT, 0, 0, false, "Connection timed out after 20001 milliseconds",
       failureKind::exchangeTimedOut, "tempo esgotado ao conectar (limite de 20 s)",
       "confira a rede e o firewall no caminho até o servidor"},
      {CURLE_OPERATION_TIMEDOUT, 0, 0, true, "Operation timed out after 20001 milliseconds",
       failureKind::exchangeTimedOut, "tempo esgotado: a troca passou do limite de 20 s",
       "confira a rede e o firewall no caminho até o servidor"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 18, true, "SSL certificate problem: self-signed certificate",
       failureKind::certificateUntrusted, "certificado do servidor não confiável",
       "se o provedor usa uma CA própria, ponha-a em /usr/local/share/ca-certificates/ e rode: sudo "
       "update-ca-certificates; o programa confia em /ca.pem"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 1, true, "SSL: no alternative certificate subject name",
       failureKind::certificateName, "certificado do servidor emitido para outro nome",
       "confira o nome do servidor na url"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 62, true, "hostname mismatch", failureKind::certificateName,
       "certificado do servidor emitido para outro nome", "confira o nome do servidor na url"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 10, true, "certificate has expired", failureKind::certificateDates,
       "certificado do servidor expirado", "confira o relógio: timedatectl"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 9, true, "certificate is not yet valid", failureKind::certificateDates,
       "certificado do servidor ainda não é válido (confira o relógio)", "confira o relógio: timedatectl"},
      {CURLE_SSL_CONNECT_ERROR, 0, 0, true, "OpenSSL SSL_connect: ...", failureKind::tlsHandshake,
       "falha no acordo TLS", "confira se a url é mesmo https"},
      {CURLE_GOT_NOTHING, 0, 0, true, "Empty reply from server", failureKind::transfer, "Empty reply from server", ""},
  };
  for (const auto& c : cases) {
    transferFailure failure;
    failure.code = c.code;
    failure.osErrno = c.osErrno;
    failure.verifyResult = c.verifyResult;
    failure.connected = c.connected;
    failure.libcurlText = c.libcurlText;
    const requestEnding how = unansweredEnding(factsOf(failure), "https://u:secret@h.example/x");
    EXPECT_EQ(how.kind, c.kind) << c.libcurlText;
    EXPECT_EQ(how.cause, c.cause) << c.libcurlText;
    EXPECT_EQ(failureFix(how, "/ca.pem"), c.fix) << c.libcurlText;
    EXPECT_EQ(std::tuple(how.end, how.curlCode, how.osErrno, how.verifyResult),
              std::tuple(requestEnd::unanswered, std::int64_t{c.code}, std::int64_t{c.osErrno},
                         std::int64_t{c.verifyResult}))
        << c.libcurlText;
    EXPECT_EQ(how.url, "https://u:***@h.example/x");
  }
}

// The program's own limits, whatever libcurl said, and the kinds it finds
// itself: each in its words.
TEST(FailureCause, TheProgramsOwnFindingsInTheirWords) {
  const auto facts = [](failureKind kind, long limit = 0, std::string words = "") {
    failureFacts made;
    made.kind = kind;
    made.limitSeconds = limit;
    made.words = std::move(words);
    return made;
  };
  failureFacts noneAnswered = facts(failureKind::noAddressAnswered, 5);
  noneAnswered.addresses = 2;
  noneAnswered.host = "allowlist.example";
  const struct {
    failureFacts facts;
    const char* cause;
    const char* fix;
  } cases[] = {
      {facts(failureKind::connectTimedOut, 5), "tempo esgotado: a conexão passou do limite de 5 s",
       "confira a rede e o firewall no caminho até o servidor"},
      {facts(failureKind::tlsTimedOut, 10), "tempo esgotado no acordo TLS (limite de 10 s)",
       "confira se a url é mesmo https"},
      {facts(failureKind::nameServerSilent, 5), "nome do servidor não resolvido em 5 s (o servidor de nomes não respondeu)",
       "confira o servidor de nomes (/etc/resolv.conf) e a rede"},
      {facts(failureKind::nameLookupFailed, 0, "o servidor de nomes falhou"),
       "nome do servidor não resolvido (o servidor de nomes falhou)",
       "confira o servidor de nomes (/etc/resolv.conf) e a rede"},
      {noneAnswered, "tempo esgotado: nenhum dos 2 endereços de allowlist.example respondeu em 5 s",
       "confira a rede e o firewall no caminho até o servidor"},
      {facts(failureKind::interrupted, 0, "signal: killed"),
       "push interrompido: o processo da requisição terminou (signal: killed)", ""},
  };
  for (const auto& c : cases) {
    const requestEnding how = unansweredEnding(c.facts, "");
    EXPECT_EQ(how.kind, c.facts.kind) << c.cause;
    EXPECT_EQ(endingText(how), c.cause);
    EXPECT_EQ(failureFix(how, "/ca.pem"), c.fix) << c.cause;
  }
  // A cause an earlier release kept as text has no kind, and no fix of its own.
  requestEnding older;
  older.end = requestEnd::unanswered;
  older.cause = "certificado do servidor expirado";
  EXPECT_EQ(failureFix(older, "/ca.pem"), "");
}

}  // namespace
}  // namespace tavrel
