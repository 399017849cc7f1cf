#include "update/failure_text.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace tavrel {
namespace {

TEST(FailureCause, CommonCausesReadInPortugueseWithWhatMendsThem) {
  const struct {
    int code;
    int osErrno;
    long verifyResult;
    bool connected;
    const char* libcurlText;
    const char* cause;
    const char* fix;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, false, "Couldn't connect to server", "conexão recusada",
       "nada responde nessa porta: confira a url"},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, 0, false, "x", "sem rota até o servidor", "confira a rota até o servidor: ip route"},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, 0, false, "x", "sem rota até o servidor", "confira a rota até o servidor: ip route"},
      {CURLE_COULDNT_CONNECT, EADDRNOTAVAIL, 0, false, "x", "não foi possível conectar: endereço de origem indisponível",
       "confira a rota até o servidor: ip route"},
      {CURLE_COULDNT_CONNECT, EACCES, 0, false, "x", "não foi possível conectar: sem permissão",
       "confira a rota até o servidor: ip route"},
      {CURLE_OPERATION_TIMEDOUT, 0, 0, false, "Connection timed out after 20001 milliseconds",
       "tempo esgotado ao conectar (limite de 20 s)", "confira a rede e o firewall no caminho até o servidor"},
      {CURLE_OPERATION_TIMEDOUT, 0, 0, true, "Operation timed out after 20001 milliseconds",
       "tempo esgotado: a troca passou do limite de 20 s", "confira a rede e o firewall no caminho até o servidor"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 18, true, "SSL certificate problem: self-signed certificate",
       "certificado do servidor não confiável",
       "se o provedor usa uma CA própria, ponha-a em /usr/local/share/ca-certificates/ e rode: sudo "
       "update-ca-certificates; o programa confia em /ca.pem"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 1, true, "SSL: no alternative certificate subject name",
       "certificado do servidor emitido para outro nome", "confira o nome do servidor na url"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 62, true, "hostname mismatch", "certificado do servidor emitido para outro nome",
       "confira o nome do servidor na url"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 10, true, "certificate has expired", "certificado do servidor expirado",
       "confira o relógio: timedatectl"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 9, true, "certificate is not yet valid",
       "certificado do servidor ainda não é válido (confira o relógio)", "confira o relógio: timedatectl"},
      {CURLE_SSL_CONNECT_ERROR, 0, 0, true, "OpenSSL SSL_connect: ...", "falha no acordo TLS",
       "confira se a url é mesmo https"},
      {CURLE_GOT_NOTHING, 0, 0, true, "Empty reply from server", "Empty reply from server", ""},
  };
  for (const auto& c : cases) {
    transferFailure failure;
    failure.code = c.code;
    failure.osErrno = c.osErrno;
    failure.verifyResult = c.verifyResult;
    failure.connected = c.connected;
    failure.libcurlText = c.libcurlText;
    EXPECT_EQ(failureCause(failure), c.cause) << c.libcurlText;
    EXPECT_EQ(failureFix(failure, "/ca.pem"), c.fix) << c.libcurlText;
  }
  // The program's own limits, whatever libcurl said.
  transferFailure limited;
  limited.connectTimedOut = true;
  EXPECT_EQ(failureCause(limited), "tempo esgotado: a conexão passou do limite de 5 s");
  limited = transferFailure{};
  limited.tlsTimedOut = true;
  EXPECT_EQ(failureCause(limited), "tempo esgotado no acordo TLS (limite de 10 s)");
  limited = transferFailure{};
  limited.exchangeTimedOut = limited.connected = true;
  EXPECT_EQ(failureCause(limited), "tempo esgotado: a troca passou do limite de 20 s");
}

}  // namespace
}  // namespace tavrel
