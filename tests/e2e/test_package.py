"""The Debian package: its metadata and files, and the installed command running from a
scratch root with the demo server (the window carries the bundle identifier as its class)."""

import configparser
import glob
import gzip
import os
import signal
import struct
import subprocess
import tempfile
import shutil
import unittest

from harness import IDENTIFIER, ShellTestCase, alive, children_of, comm, wait_for

BUILD_DIR = os.environ.get("OVELO_BUILD_DIR", "")
PRIVATE = "usr/lib/ovelo-agent-desktop"
MODULE = "libovelo-web-process.so"   # the bridge's module in each web process


def maps_module(pid):
    try:
        with open(f"/proc/{pid}/maps") as f:
            return MODULE in f.read()
    except OSError:
        return False


def find_deb():
    debs = sorted(glob.glob(os.path.join(BUILD_DIR, "ovelo-agent-desktop_*.deb")), key=os.path.getmtime)
    if not debs:
        raise AssertionError(f"no .deb in {BUILD_DIR!r}: `cpack -G DEB` in the build folder makes it "
                             "(the package.deb test does this before the e2e tests)")
    return debs[-1]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG file"
    return struct.unpack(">II", head[16:24])


def windows_of_class(option, name):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", option, f"^{name}$"],
                         capture_output=True, text=True).stdout
    return set(out.split())


class Package(ShellTestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = find_deb()
        cls.root = tempfile.mkdtemp(prefix="ovelo-deb-root-")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        # What the nodejs package puts in the real root: the target of the package's node link.
        os.makedirs(os.path.join(cls.root, "usr/bin"), exist_ok=True)
        os.symlink(shutil.which("node"), os.path.join(cls.root, "usr/bin/node"))

    @classmethod
    def tearDownClass(cls):
        # Removing the scratch root removes the installation.
        shutil.rmtree(cls.root, ignore_errors=True)

    def at(self, *parts):
        return os.path.join(self.root, *parts)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_control_fields(self):
        self.assertEqual("ovelo-agent-desktop", self.field("Package"))
        self.assertEqual("0.8.9", self.field("Version"))
        depends = {d.strip().split(" ")[0] for d in self.field("Depends").replace("|", ",").split(",")}
        # What the shell runs with: the server's runtime, the web view's renderer, the
        # desktop hand-offs, and the libraries dpkg-shlibdeps found.
        for package in ("nodejs", "libgl1-mesa-dri", "libglib2.0-bin", "libgtk-3-0", "libwebkit2gtk-4.1-0",
                        "libayatana-appindicator3-1"):
            self.assertIn(package, depends)

    def test_files_and_their_checks(self):
        command = self.at("usr/bin/ovelo-agent-desktop")
        self.assertTrue(os.path.islink(command))
        self.assertFalse(os.path.isabs(os.readlink(command)), "the command's link must stay inside the root")
        self.assertEqual(os.path.realpath(self.at(PRIVATE, "ovelo-agent-desktop")), os.path.realpath(command))
        self.assertTrue(os.access(command, os.X_OK))
        self.assertTrue(os.path.isfile(self.at(PRIVATE, "resources/server/desktop-server.cjs")))
        # Relative, as links inside /usr must be, and onto the system's node.
        node_link = self.at(PRIVATE, "resources/node/node")
        self.assertFalse(os.path.isabs(os.readlink(node_link)), os.readlink(node_link))
        self.assertEqual(self.at("usr/bin/node"),
                         os.path.normpath(os.path.join(os.path.dirname(node_link), os.readlink(node_link))))
        self.assertTrue(os.path.isfile(self.at(PRIVATE, "web-extensions", MODULE)))

        desktop = self.at("usr/share/applications", IDENTIFIER + ".desktop")
        subprocess.run(["desktop-file-validate", desktop], check=True)
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(desktop)
        group = entry["Desktop Entry"]
        self.assertEqual("Ovelo Durer", group["Name"])
        self.assertEqual(IDENTIFIER, group["StartupWMClass"])
        self.assertEqual(IDENTIFIER, group["Icon"])
        self.assertTrue(os.path.lexists(self.at("usr/bin", group["Exec"].split()[0])))

        metainfo = self.at("usr/share/metainfo", IDENTIFIER + ".metainfo.xml")
        subprocess.run(["appstreamcli", "validate", "--no-net", metainfo], check=True, capture_output=True)

        for size in (16, 24, 32, 48, 64, 128, 256, 512):
            icon = self.at(f"usr/share/icons/hicolor/{size}x{size}/apps", IDENTIFIER + ".png")
            self.assertEqual((size, size), png_size(icon))

    def test_installed_size_counts_what_is_installed(self):
        # As dpkg counts it: every file's size in KiB rounded up, 1 KiB for each folder and link.
        kib = 0
        for line in subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True,
                                   check=True).stdout.splitlines():
            kind, size = line[0], int(line.split()[2])
            kib += -(-size // 1024) if kind == "-" else 1
        self.assertEqual(kib - 1, int(self.field("Installed-Size")), "(the archive's root folder is not counted)")

    def test_manual_page_copyright_and_changelog(self):
        doc = self.at("usr/share/doc/ovelo-agent-desktop")
        with open(os.path.join(doc, "copyright"), encoding="utf-8") as f:
            self.assertTrue(f.readline().startswith("Format: https://www.debian.org/doc/packaging-manuals/"
                                                    "copyright-format/1.0/"))
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt", encoding="utf-8") as f:
            self.assertTrue(f.readline().startswith("ovelo-agent-desktop (0.8.9) "))
        page = subprocess.run(["man", "-l", self.at("usr/share/man/man1/ovelo-agent-desktop.1.gz")],
                              capture_output=True, text=True, env=dict(os.environ, MANWIDTH="80"))
        self.assertEqual(0, page.returncode, page.stderr)
        for option in ("--autostart", "--help", "--version"):
            self.assertIn(option, page.stdout.replace("\u2010", "-"))
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")

    def test_hardened_binaries(self):
        exe = self.at(PRIVATE, "ovelo-agent-desktop")
        module = self.at(PRIVATE, "web-extensions", MODULE)
        dynamic = subprocess.run(["readelf", "-d", exe], capture_output=True, text=True, check=True).stdout
        self.assertRegex(dynamic, r"FLAGS_1\)\s+Flags: NOW PIE")
        self.assertIn("GNU_RELRO", subprocess.run(["readelf", "-lW", exe], capture_output=True, text=True,
                                                  check=True).stdout)
        symbols = subprocess.run(["readelf", "--dyn-syms", "-W", exe], capture_output=True, text=True,
                                 check=True).stdout
        self.assertIn("__stack_chk_fail", symbols)
        self.assertRegex(symbols, r"__\w+_chk@", "no fortified C library call")
        needed = subprocess.run(["readelf", "-d", module], capture_output=True, text=True, check=True).stdout
        self.assertIn("[libc.so.6]", needed)

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_no_error_or_warning(self):
        out = subprocess.run(["lintian", "--allow-root", self.deb], capture_output=True, text=True)
        flagged = [line for line in (out.stdout + out.stderr).splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual([], flagged, out.stdout + out.stderr)
        self.assertEqual(0, out.returncode, out.stdout + out.stderr)

    def test_installed_command_shows_the_page(self):
        shell = self.launch(exe=self.at("usr/bin/ovelo-agent-desktop"))
        shell.wait_log(r"^page load finished ", timeout=60)
        shell.wait_log(r"^main window revealed by ", timeout=30)
        servers = shell.server_pids()
        self.assertTrue(servers, "no server below the installed shell")
        # The web process loaded the bridge's module from the installed folder.
        web = [p for p in children_of(shell.proc.pid) if comm(p).startswith("WebKitWebProces")]
        self.assertTrue(web, "no web process below the installed shell")
        self.assertTrue(any(maps_module(p) for p in web), "the web process did not load " + MODULE)
        # Both parts of WM_CLASS (instance and class) are the bundle identifier.
        by_instance = wait_for(lambda: windows_of_class("--classname", IDENTIFIER), timeout=10)
        by_class = windows_of_class("--class", IDENTIFIER)
        self.assertTrue(by_instance, "no visible window with the bundle identifier as WM_CLASS instance")
        self.assertEqual(by_instance, by_class)

        shell.proc.send_signal(signal.SIGTERM)
        self.assertEqual(0, shell.wait_exit(20))
        for pid in servers:
            self.assertFalse(alive(pid))


if __name__ == "__main__":
    unittest.main()
