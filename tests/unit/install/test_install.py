"""`cmake --install` into a staging tree whose DESTDIR and prefix both have spaces in their
paths: every file lands under the prefix, and the desktop entry, the metainfo, the manual
page and the icons pass the checks the distribution uses. An install into a folder we may
not write to fails with CMake's own error and writes nothing."""

import argparse
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

ARGS = None
SIZES = (16, 24, 32, 48, 64, 128, 256)


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, **kw)


def need(tool):
    if shutil.which(tool) is None:
        raise unittest.SkipTest("%s is not installed" % tool)


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quorvel install ")
        cls.destdir = os.path.join(cls.tmp, "stage dir")
        cls.prefix = os.path.join(cls.tmp, "opt", "Quorvel 1.0")
        env = dict(os.environ, DESTDIR=cls.destdir)
        result = run(["cmake", "--install", ARGS.build, "--prefix", cls.prefix], env=env)
        if result.returncode != 0:
            shutil.rmtree(cls.tmp)
            raise AssertionError("cmake --install failed:\n%s%s" % (result.stdout, result.stderr))
        # DESTDIR is put in front of the absolute prefix.
        cls.root = cls.destdir + cls.prefix
        cls.files = []
        for folder, _, names in os.walk(cls.destdir):
            cls.files += [os.path.join(folder, n) for n in names]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def read(self, relative):
        with open(self.path(relative), "rb") as f:
            data = f.read()
        return gzip.decompress(data) if relative.endswith(".gz") else data

    def test_everything_lies_under_the_prefix_and_nothing_is_missing(self):
        outside = [f for f in self.files if not f.startswith(self.root + os.sep)]
        self.assertEqual(outside, [], "installed outside the prefix")
        app = ARGS.app_id
        expected = {"bin/quorvel", "share/applications/%s.desktop" % app,
                    "share/metainfo/%s.metainfo.xml" % app, "share/man/man1/quorvel.1.gz",
                    "share/doc/quorvel/copyright", "share/icons/hicolor/scalable/apps/%s.svg" % app}
        expected |= {"share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, app) for n in SIZES}
        installed = {os.path.relpath(f, self.root) for f in self.files}
        self.assertEqual(installed, expected)
        self.assertTrue(os.access(self.path("bin/quorvel"), os.X_OK))
        # The Debian changelog is the package's, not a plain install's.
        self.assertNotIn("share/doc/quorvel/changelog.gz", installed)

    def test_desktop_entry_validates_and_names_the_id(self):
        need("desktop-file-validate")
        entry = self.path("share/applications/%s.desktop" % ARGS.app_id)
        result = run(["desktop-file-validate", entry])
        # It prints nothing at all when there is neither an error nor a warning.
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        keys = dict(line.split("=", 1) for line in self.read(entry).decode().splitlines() if "=" in line)
        self.assertEqual(keys["Icon"], ARGS.app_id)
        self.assertEqual(keys["StartupWMClass"], ARGS.app_id)
        self.assertEqual(keys["Exec"], "quorvel")
        self.assertIn("Audio", keys["Categories"].split(";"))

    def test_metainfo_validates_and_launches_the_entry(self):
        need("appstreamcli")
        metainfo = self.path("share/metainfo/%s.metainfo.xml" % ARGS.app_id)
        result = run(["appstreamcli", "validate", "--no-net", "--pedantic", "--no-color", metainfo])
        output = result.stdout + result.stderr
        # Errors (E) and warnings (W) fail; information (I) and pedantic notes (P) are listed.
        problems = [line for line in output.splitlines() if re.match(r"\s*[EW]:", line)]
        self.assertEqual((result.returncode, problems), (0, []), output)
        root = ET.parse(metainfo).getroot()
        self.assertEqual(root.findtext("id"), ARGS.app_id)
        self.assertEqual(root.findtext("project_license"), "MIT")
        self.assertEqual(root.find("launchable").text, ARGS.app_id + ".desktop")
        self.assertIsNotNone(root.find("content_rating"))

    def test_manual_page_formats_without_warnings(self):
        need("groff")
        page = self.read("share/man/man1/quorvel.1.gz")
        result = run(["groff", "-ww", "-z", "-man"], input=page.decode())
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertRegex(page.decode(), r"(?m)^\.SH NAME\nquorvel \\- ")
        if shutil.which("lexgrog"):
            result = run(["lexgrog", self.path("share/man/man1/quorvel.1.gz")])
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_icons_have_the_size_their_folder_says(self):
        for n in SIZES:
            data = self.read("share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, ARGS.app_id))
            self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
            width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
            # 8-bit RGBA: the robot is drawn on a transparent ground.
            self.assertEqual((width, height, depth, colour), (n, n, 8, 6), "%d px icon" % n)
        svg = ET.fromstring(self.read("share/icons/hicolor/scalable/apps/%s.svg" % ARGS.app_id))
        self.assertEqual(svg.tag, "{http://www.w3.org/2000/svg}svg")
        # The committed drawing is the one its script draws today.
        script = os.path.join(ARGS.source, "dist", "make_icons.py")
        result = run([sys.executable, script, "--check"])
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_release_version_is_the_project_version_everywhere(self):
        metainfo = ET.fromstring(self.read("share/metainfo/%s.metainfo.xml" % ARGS.app_id))
        self.assertEqual(metainfo.find("releases/release").get("version"), ARGS.version)
        page = self.read("share/man/man1/quorvel.1.gz").decode()
        self.assertIn('"Quorvel %s"' % ARGS.version, page.split("\n.TH ", 1)[1].splitlines()[0])
        with open(os.path.join(ARGS.source, "dist", "debian", "changelog"), encoding="utf-8") as f:
            self.assertTrue(f.readline().startswith("quorvel (%s) " % ARGS.version))


class ReadOnlyPrefixTest(unittest.TestCase):
    def test_fails_with_cmakes_error_and_writes_nothing(self):
        tmp = tempfile.mkdtemp(prefix="quorvel install ")
        self.addCleanup(shutil.rmtree, tmp)
        locked = os.path.join(tmp, "not ours")
        os.mkdir(locked)
        prefix = os.path.join(locked, "quorvel")
        install = ["cmake", "--install", ARGS.build, "--prefix", prefix]
        if os.geteuid() == 0:
            # Root writes through any mode: make the folder read-only in a private mount
            # namespace instead, which ends with the command.
            if shutil.which("unshare") is None:
                self.skipTest("running as root, and unshare is not installed")
            script = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'
            argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", locked]
            probe = run(argv + ["true"])
            if probe.returncode != 0:
                self.skipTest("cannot make a read-only folder here: " + probe.stderr.strip())
            result = run(argv + install)
        else:
            os.chmod(locked, 0o555)
            self.addCleanup(os.chmod, locked, 0o755)
            result = run(install)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        message = " ".join(result.stderr.split())  # CMake wraps its messages
        self.assertIn("CMake Error", message)
        self.assertIn(prefix, message)
        self.assertRegex(message, "cannot create directory|Read-only file system|Permission denied")
        self.assertEqual(os.listdir(locked), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build tree to install from")
    parser.add_argument("--source", required=True)
    parser.add_argument("--app-id", required=True)
    parser.add_argument("--version", required=True)
    ARGS, rest = parser.parse_known_args()
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun and len(result.skipped) == result.testsRun else 0)


if __name__ == "__main__":
    main()
