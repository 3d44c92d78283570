"""The Debian package: its metadata and files, and the installed command running from a
scratch root with the demo server (the window carries the bundle identifier as its class)."""

import configparser
import glob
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
        self.assertEqual("/usr/bin/node", os.readlink(self.at(PRIVATE, "resources/node/node")))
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
