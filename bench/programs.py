"""Where the benches find what they run: the build's shell and its bundled Node and server,
and the minimal WebKitGTK program (OVELO_BUILD and OVELO_SHELL point elsewhere)."""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("OVELO_BUILD", os.path.join(ROOT, "build"))
SHELL = os.environ.get("OVELO_SHELL", os.path.join(BUILD, "src", "ovelo-agent-desktop"))
MINIMAL = os.path.join(BUILD, "bench", "minimal-webkit")
RESOURCES = os.path.join(os.path.dirname(SHELL), "resources")
NODE = os.path.join(RESOURCES, "node", "node")
SERVER = os.path.join(RESOURCES, "server", "desktop-server.cjs")
