#!/usr/bin/env python3
"""Debug mode writes no event: the Windows service in a console under Wine, with Wine's
"eventlog" debug channel on, through a full run (connect, status, upload, a refused
upload, the end of the connection). Wine keeps no event log; its ReportEventW prints
each insertion string on that channel, which goes to the process's own standard error
(unix descriptor 2), read here. Driven from the host, since a Windows parent under
Wine does not get its child's descriptor 2.

usage: debug_silent_test.py runner... vesk-service.exe standin-core.exe pipe-client.exe
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

RUNNER = sys.argv[1:-3]
SERVICE, CORE, CLIENT = sys.argv[-3:]

# A profile whose every node, address, secret and setting is a text of its own.
PRIVATE = [
    "NodeTag-q7Zx", "addr-k3jm.example", "uuid-secret-p9wr", "direct-site-v2bn", "rule-domain-l1op",
    "host-name-t6yu", "10.77.88.99", "file-content-y3nm", "U1JTAWZpbGUtY29udGVudC15M25t",
]
CONNECT = (
    '{"op":"connect","source":{"outbounds":[{"type":"vless","tag":"NodeTag-q7Zx","server":"addr-k3jm.example",'
    '"server_port":443,"uuid":"uuid-secret-p9wr"}]},"direct":["direct-site-v2bn.example"],'
    '"routes":[{"kind":"domain","value":"rule-domain-l1op.example","action":"proxy"}],'
    '"hosts":[{"name":"host-name-t6yu.example","address":"10.77.88.99"}]}'
)
# "SRS", version 1, then "file-content-y3nm", with its SHA-256; and a built-in name, refused.
PUT = ('{"op":"putRuleSet","name":"geosite-privacy","data":"U1JTAWZpbGUtY29udGVudC15M25t",'
       '"sha256":"f305e22e0728154c911af1e0e787e61ce579c2232f73b9d526309a506e26ecbf"}')
REFUSED = '{"op":"putRuleSet","name":"geosite-cn","data":"U1JTAQA=","sha256":"00"}'
STATUS = '{"op":"status"}'


class DebugMode(unittest.TestCase):
    def test_a_full_run_writes_no_event(self):
        with tempfile.TemporaryDirectory() as root:
            home = os.path.join(root, "service")
            os.makedirs(home)
            program = shutil.copy(SERVICE, os.path.join(home, "vesk-service.exe"))
            shutil.copy(CORE, os.path.join(home, "sing-box.exe"))
            channel = dict(os.environ, WINEDEBUG="-all,+eventlog")
            service = subprocess.Popen(RUNNER + [program, "debug"], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=channel)
            try:
                # The client's connection ends when it has seen the core running, which
                # stops the core.
                requests = "\n".join([CONNECT, PUT, REFUSED, STATUS]) + "\n"
                client = subprocess.run(RUNNER + [CLIENT, "--until", '"state":"running"'], input=requests.encode(),
                                        capture_output=True, timeout=180, env=dict(os.environ, WINEDEBUG="-all"))
                replies = client.stdout.decode().splitlines()
                self.assertEqual(client.returncode, 0, client)
                self.assertEqual(replies[:3], ['{"ok":true}', '{"ok":true}',
                                               '{"error":"rule_set_invalid","ok":false,"reason":'
                                               '"The rule set was refused: the name is that of a built-in set."}'])
                self.assertIn('"state":"running"', replies[-1])
                secret = replies[-1].split('"secret":"')[1][:32]
                # The core's end is recorded once the connection has gone.
                stopped = subprocess.run(RUNNER + [CLIENT, "--until", '"state":"stopped"'],
                                         input=(STATUS + "\n").encode(), capture_output=True, timeout=180,
                                         env=dict(os.environ, WINEDEBUG="-all"))
                self.assertEqual(stopped.returncode, 0, stopped)
            finally:
                # Having stopped a core, the console service no longer takes Ctrl+C.
                service.kill()
                out, err = service.communicate(timeout=120)
            self.assertEqual(out, b"")
            self.assertNotIn(b"eventlog", err, err.decode(errors="replace"))
            for text in PRIVATE + [secret]:
                self.assertNotIn(text.encode(), out + err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
