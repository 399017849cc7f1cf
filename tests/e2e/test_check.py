"""check: what renewal needs, examined without changing anything."""

import json
import os
import subprocess
import tempfile
import time
import unittest

from harness import IS_ROOT, NOBODY, TOKEN, ProgramTest

MAKE_CERTS = os.environ["MAKE_CERTS"]


class Check(ProgramTest):
    def lines(self, out):
        return dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)

    def test_a_good_set_up_is_all_ok_and_nothing_is_sent_or_written(self):
        server = self.server()
        self.configure(server.url())
        code, out, err = self.run_program("check")
        self.assertEqual((code, err), (0, ""), out)
        got = self.lines(out)
        self.assertEqual(got["configuração"], f"ok ({self.config_file})")
        self.assertEqual(got["url"], f"aviso: http, sem TLS: o token vai às claras até {server.url()} (use https)")
        self.assertEqual(got["token"], "presente, não verificado (use once)")
        self.assertEqual(got["período"], "ok (5m0s)")
        self.assertEqual(got["hook"], "ok (nenhum)")
        self.assertEqual(got["notificações"], "ok (ligadas)")
        self.assertEqual(got["monitor"], "ok (nenhum)")
        self.assertEqual(got["dados"], f"ok ({self.data}, ainda não existe: o primeiro comando o cria)")
        self.assertEqual(got["estado"], "desconectado")
        self.assertEqual(got["IPv4"], "ok (conexão aberta)")
        self.assertEqual(got["IPv6"], "ok (conexão aberta)")
        # What holds in the process that speaks to the server, layer by layer.
        self.assertRegex(got["isolamento (identidade)"], r"^ok \(\S+ \(uid [1-9]\d*\), sem capacidades")
        self.assertRegex(got["isolamento (Landlock)"], r"^ok \(ABI \d+\)$")
        self.assertEqual(got["isolamento (seccomp)"], "ok (filtro de chamadas em vigor)")
        self.assertEqual(got["isolamento (descritores)"], "ok (só o canal do resultado)")
        self.assertEqual(out.splitlines()[-1], "a renovação funciona")
        self.assertEqual(server.requests(), [])
        self.assertFalse(os.path.exists(self.data))

        report = json.loads(self.run_program("check", "--json")[1])
        self.assertEqual(report["token"], {"status": "ok", "text": "presente, não verificado (use once)"})
        self.assertEqual(report["url"]["status"], "aviso")
        self.assertEqual([report[layer]["status"] for layer in ("isolation_identity", "isolation_landlock",
                                                                "isolation_seccomp", "isolation_descriptors")],
                         ["ok"] * 4)
        self.assertTrue(report["renewal_works"])
        self.assertFalse(os.path.exists(self.data))

    def test_what_would_be_refused_or_exposed_is_named(self):
        server = self.server()
        hook = self.write_script("hook.sh", "#!/bin/sh\n", 0o777)
        self.write_config(f"url = {server.url()}\ntoken = {TOKEN}\nhook = {hook}\n")
        os.chmod(self.config_file, 0o644)
        code, out, _ = self.run_program("check")
        self.assertEqual(code, 0, out)  # warnings only
        got = self.lines(out)
        self.assertEqual(got["hook"], f"aviso: hook recusado: {hook} pode ser alterado por outros usuários "
                                      f"(corrija com: chmod go-w {hook})")
        self.assertEqual(got["configuração"], f"aviso: {self.config_file} pode ser lido por outros usuários; "
                                              f"o token fica exposto (corrija com: chmod 600 {self.config_file})")
        # A configuration that cannot be read: renewal cannot work.
        os.chmod(self.config_file, 0o000)
        code, out, _ = self.run_program("check")
        self.assertEqual(code, 1)
        # Its path once, the cause in Portuguese, and what mends it.
        self.assertEqual(self.lines(out)["configuração"],
                         f"erro: {self.config_file} não pode ser lido: sem permissão "
                         "(rode como o dono do arquivo, ou com sudo)")
        self.assertEqual(out.splitlines()[-1], "a renovação não funciona agora")

    def test_an_untrusted_certificate_is_named(self):
        certs = tempfile.mkdtemp(prefix="certs-", dir=self.root)
        subprocess.run(["bash", MAKE_CERTS, certs], check=True, capture_output=True)
        for name in os.listdir(certs):
            os.chmod(os.path.join(certs, name), 0o644)
        server = self.server("--tls-cert", f"{certs}/server.pem", "--tls-key", f"{certs}/server.key")
        self.configure(server.url(scheme="https"))
        code, out, _ = self.run_program("check")
        self.assertEqual(code, 1)
        got = self.lines(out)
        fix = ("(se o provedor usa uma CA própria, ponha-a em /usr/local/share/ca-certificates/ e rode: sudo "
               "update-ca-certificates; o programa confia em /etc/ssl/certs/ca-certificates.crt)")
        self.assertEqual(got["IPv4"], f"erro: certificado do servidor não confiável {fix}")
        self.assertEqual(got["IPv6"], f"erro: certificado do servidor não confiável {fix}")
        self.assertEqual(server.requests(), [])

    def test_a_refusal_on_record_fails_until_the_configuration_changes(self):
        server = self.server()
        self.assertEqual(self.lines(self.run_program("check")[1])["último push"], "ok (nenhum registrado)")
        self.configure(server.url())
        self.assertEqual(self.run_program("once")[0], 0)
        self.assertRegex(self.lines(self.run_program("check")[1])["último push"],
                         r"^ok \(às \d\d:\d\d:\d\d: acesso liberado até \d\d:\d\d\)$")
        self.configure(server.url("/update.php?status=403&body=token%20desconhecido"))
        self.assertEqual(self.run_program("once")[0], 1)
        code, out, err = self.run_program("check")
        self.assertEqual(code, 1, out + err)
        self.assertRegex(self.lines(out)["último push"],
                         r"^erro: às \d\d:\d\d:\d\d: v4=HTTP 403: token desconhecido; v6=HTTP 403: token desconhecido "
                         r"\(recusado, e a configuração não mudou desde então: corrija o token\)$")
        self.assertEqual(json.loads(self.run_program("check", "--json")[1])["last_push"]["status"], "erro")
        # Mended (or not): only the next push can say, and check sends none.
        self.configure(server.url())
        code, out, _ = self.run_program("check")
        self.assertEqual(code, 0, out)
        self.assertTrue(self.lines(out)["último push"].endswith(" (a configuração mudou desde então: o próximo push "
                                                               "dirá)"), out)

    def test_connected_with_no_agent_alive_renewal_does_not_work(self):
        server = self.server()
        self.configure(server.url())
        self.write_state({"enabled": True})
        code, out, _ = self.run_program("check")
        self.assertEqual(code, 1)
        self.assertEqual(self.lines(out)["estado"], "conectado")
        self.assertTrue(self.lines(out)["agente"].startswith("aviso: o seu serviço não está instalado; sem sinal de vida"),
                        out)
        # An agent alive, even one of the user's own making, renews.
        self.write_state({"enabled": True, "agent_alive_at": int(time.time())})
        code, out, _ = self.run_program("check")
        self.assertEqual(code, 0, out)
        self.assertRegex(self.lines(out)["agente"], r"^ok \(o seu serviço não está instalado; sinal de vida há \d+ s\)$")

    def test_a_family_that_never_answers_costs_the_check_a_bounded_time(self):
        """This host has IPv6 (loopback) and a way to the server by it: a
        path that drops the SYNs is no missing IPv6 but a failure, with what
        to look at; IPv4 still renews, so it is a warning."""
        server = self.server("--drop-syns", "::1")
        self.configure(server.url())
        code, out, _, took = self.run_timed("check")
        print(f"\ncheck with IPv6 dropping SYNs: {took:.1f} s")
        self.assertEqual(code, 0, out)
        self.assertLess(took, 12)
        self.assertEqual(self.lines(out)["IPv6"], "aviso: tempo esgotado: a conexão passou do limite de 5 s "
                                                  "(confira a rede e o firewall no caminho até o servidor)")


if __name__ == "__main__":
    unittest.main()
