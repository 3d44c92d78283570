"""The server dies and a stranger takes its port: the window never loads from it again."""

import os
import re
import signal
import socket
import threading
import time
import unittest

from harness import ShellTestCase, alive, comm, wait_for

WEB_PROCESS = "WebKitWebProces"  # comm is cut to 15 characters


class Stranger:
    """A listener on the freed port that answers every request with a page and counts them."""

    def __init__(self, port):
        self.requests = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        deadline = time.monotonic() + 10
        while True:
            try:
                self.sock.bind(("127.0.0.1", port))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.sock.listen(16)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(2)
                try:
                    data = conn.recv(65536)
                except OSError:
                    continue
                self.requests.append((time.monotonic(), data.split(b"\r\n", 1)[0].decode(errors="replace")))
                body = b"<html><body><script>window.__OVELO_DESKTOP__ && " \
                       b"window.__OVELO_DESKTOP__.invoke('get_desktop_api_token')</script>stranger</body></html>"
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                             str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)

    def close(self):
        self.sock.close()


class StrangerOnThePort(ShellTestCase):
    def test_the_window_never_loads_from_a_gone_servers_port(self):
        shell = self.launch()
        shell.wait_log(r"^main window revealed by ", timeout=60)
        port = int(re.search(r":(\d+)/$", shell.wait_log(r"^server ready at ")).group(1))
        servers = shell.server_pids()
        self.assertTrue(servers)

        for pid in servers:
            os.kill(pid, signal.SIGKILL)
        stranger = Stranger(port)
        self.addCleanup(stranger.close)

        shell.wait_log(r"^server process exited unexpectedly ", timeout=30)
        shell.wait_log(r"^server origin no longer trusted: the server process exited$", timeout=10)
        gone_at = time.monotonic()
        # The window switches to the shell's own page.
        self.assertTrue(wait_for(lambda: sum(m.startswith("page load finished") for m in shell.messages()) >= 2,
                                 timeout=20), shell.messages())

        # The web process dies: the recovery's reload must not reach the stranger.
        victims = wait_for(lambda: [p for p in shell.tree() if comm(p) == WEB_PROCESS and alive(p)], timeout=20)
        self.assertTrue(victims)
        for pid in victims:
            os.kill(pid, signal.SIGKILL)
        shell.wait_log(r"^webview render process exited .*; reloading the page$", timeout=20)
        time.sleep(3)
        late = [r for r in stranger.requests if r[0] >= gone_at]
        self.assertEqual([], late, "the window loaded from the stranger after the server was gone")
        self.assertIsNone(shell.proc.poll(), "the shell must keep running")
        self.assertFalse(any("PANIC" in m for m in shell.messages()))


if __name__ == "__main__":
    unittest.main()
