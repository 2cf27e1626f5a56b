"""The Debian package on its own: lintian finds no error in it, and installed with apt-get into
a fresh Debian root that has never built anything, the desktop entry's Exec line starts the
console under Xvfb and Plug PP sounds at the null sink.

The root is a `debootstrap --variant=minbase` of the host's release from the host's own apt
mirror, prepared once and kept under /var/cache/quorvel-e2e (QUORVEL_E2E_CACHE), along with
the packages apt downloads; every run installs into a fresh copy of it. The X and sound
servers run on the host; the program reaches their sockets through bind mounts. Every mount
is made in a private mount namespace of the one command that needs it (unshare), so it ends
with that command, whatever happens to the test.

    test_package.py --binary BUILD/app/quorvel   # makes the package in BUILD (cmake --build)
    test_package.py --deb quorvel_1.0.0.1_amd64.deb

Skipped where no such root can be made: not root, no debootstrap, no mirror within reach.
"""

import argparse
import fcntl
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from console import Console  # noqa: E402
from test_sound import LEFT, RIGHT, SoundTest  # noqa: E402

CACHE = os.environ.get("QUORVEL_E2E_CACHE", "/var/cache/quorvel-e2e")
DEB = os.environ.get("QUORVEL_DEB", "")
ROOT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
ROOT_ENV = {"PATH": ROOT_PATH, "HOME": "/root", "LC_ALL": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}

# Runs a command chrooted into $1 in a mount namespace of its own: /proc, /dev and a fresh
# /dev/shm, then each "host path, path in the root" pair up to "--" bound in.
IN_ROOT = r'''
set -e
root=$1; shift
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
while [ "$1" != "--" ]; do
    mkdir -p "$root$2"
    mount --bind "$1" "$root$2"
    shift 2
done
shift
exec chroot "$root" "$@"
'''


def in_root(root, argv, binds=()):
    """The command line that runs argv inside root (see IN_ROOT); exec all the way, so the
    process started is the command itself."""
    pairs = [p for pair in binds for p in pair]
    return (["unshare", "--mount", "--propagation", "private", "sh", "-c", IN_ROOT, "sh", root]
            + pairs + ["--"] + list(argv))


def run_in_root(root, argv, binds=(), timeout=600, what=None):
    result = subprocess.run(in_root(root, argv, binds), env=ROOT_ENV, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (what or " ".join(argv), result.returncode,
                                                      result.stdout[-4000:], result.stderr[-4000:]))
    return result


def mounts_under(path):
    """Mount points in our own namespace at or below path (none should ever be)."""
    path = os.path.realpath(path)
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[4])
            if point == path or point.startswith(path + "/"):
                found.append(point)
    return found


def remove_root(path):
    """Deletes a copied root, unless something is mounted in it: then it is left for a human."""
    busy = mounts_under(path)
    if busy:
        raise AssertionError("not removing %s: mounted at %s" % (path, ", ".join(busy)))
    shutil.rmtree(path, ignore_errors=True)


# --- where the packages come from ----------------------------------------------------------
def host_codename():
    with open("/etc/os-release") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key == "VERSION_CODENAME":
                return value.strip('"')
    return None


def host_sources(codename):
    """The host's binary package sources for its release: [(uri, suite, components)]."""
    entries = []
    one_line = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
    for path in one_line:
        if not os.path.isfile(path):
            continue
        with open(path) as f:
            for line in f:
                line = re.sub(r"\[[^]]*\]", " ", line.split("#", 1)[0]).split()
                if len(line) >= 4 and line[0] == "deb":
                    entries.append((line[1], line[2], line[3:]))
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as f:
            text = f.read()
        for paragraph in re.split(r"\n\s*\n", text):
            fields = {}
            for line in paragraph.splitlines():
                if line.startswith("#") or ":" not in line or line[:1].isspace():
                    continue
                key, _, value = line.partition(":")
                fields[key.strip().lower()] = value.split()
            if "deb" not in fields.get("types", []) or fields.get("enabled", ["yes"])[0] == "no":
                continue
            for uri in fields.get("uris", []):
                for suite in fields.get("suites", []):
                    entries.append((uri, suite, fields.get("components", [])))
    return [(uri.rstrip("/"), suite, comps) for uri, suite, comps in entries
            if uri.startswith(("http://", "https://")) and suite.split("-")[0] == codename]


def reachable(uri, codename):
    try:
        with urllib.request.urlopen("%s/dists/%s/InRelease" % (uri, codename), timeout=15) as r:
            return r.status == 200
    except OSError:
        return False


# --- the prepared root, kept between runs ---------------------------------------------------
def write_sources(root, sources):
    with open(os.path.join(root, "etc/apt/sources.list"), "w") as f:
        for uri, suite, components in sources:
            f.write("deb %s %s %s\n" % (uri, suite, " ".join(components)))


class Locked:
    """An exclusive lock on a file in the cache, for work that two runs must not share."""

    def __init__(self, name):
        self.path = os.path.join(CACHE, name)

    def __enter__(self):
        self.file = open(self.path, "w")
        fcntl.flock(self.file, fcntl.LOCK_EX)

    def __exit__(self, *exc):
        self.file.close()


def prepared_root(codename, sources):
    """The cached minbase root; made under a lock the first time (or after a failed try)."""
    base = os.path.join(CACHE, codename + "-minbase")
    mirror = next(uri for uri, suite, _ in sources if suite == codename)
    with Locked("root.lock"):
        if os.path.exists(os.path.join(base, ".ready")):
            return base
        fresh = base + ".new"
        shutil.rmtree(base, ignore_errors=True)
        remove_root(fresh)
        started = time.monotonic()
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "debootstrap",
                                 "--variant=minbase", codename, fresh, mirror],
                                capture_output=True, text=True, timeout=1200, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise AssertionError("debootstrap failed:\n" + result.stdout[-3000:] + result.stderr[-3000:])
        # A chroot's habits: no services started by packages, dpkg without fsync, and apt
        # downloading as root into the shared archive folder.
        with open(os.path.join(fresh, "usr/sbin/policy-rc.d"), "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(os.path.join(fresh, "usr/sbin/policy-rc.d"), 0o755)
        with open(os.path.join(fresh, "etc/dpkg/dpkg.cfg.d/unsafe-io"), "w") as f:
            f.write("force-unsafe-io\n")
        with open(os.path.join(fresh, "etc/apt/apt.conf.d/90quorvel-e2e"), "w") as f:
            f.write('APT::Sandbox::User "root";\n')
        # The package lists of every source, so that a run only asks whether they changed.
        write_sources(fresh, sources)
        run_in_root(fresh, ["apt-get", "update"])
        open(os.path.join(fresh, ".ready"), "w").close()
        os.rename(fresh, base)
        sys.stderr.write("prepared %s in %.0f s\n" % (base, time.monotonic() - started))
        return base


def clear_old_runs(runs):
    """Copies left by runs that were killed: their process is gone, nothing is mounted."""
    for path in glob.glob(os.path.join(runs, "*")):
        try:
            with open(os.path.join(path, ".owner")) as f:
                pid = int(f.read())
            os.kill(pid, 0)
        except ProcessLookupError:
            remove_root(path)
        except (OSError, ValueError):
            pass


# --- the package ----------------------------------------------------------------------------
_package = []


def package():
    """The .deb under test: given (--deb), or made by the build tree of --binary."""
    if _package:
        return _package[0]
    if DEB:
        path = os.path.abspath(DEB)
    else:
        build = os.path.dirname(harness.BINARY or ".")
        while not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            if os.path.dirname(build) == build:
                raise AssertionError("no build tree above %r: give --deb" % harness.BINARY)
            build = os.path.dirname(build)
        result = subprocess.run(["cmake", "--build", build, "--target", "package"],
                                capture_output=True, text=True, timeout=900)
        made = re.findall(r"CPack: - package: (.*\.deb) generated", result.stdout)
        if result.returncode != 0 or not made:
            raise AssertionError("the package target failed:\n" + result.stdout[-3000:] + result.stderr)
        path = made[-1]
    if not os.path.isfile(path):
        raise AssertionError("no package at %s" % path)
    _package.append(path)
    return path


class PackageTest(unittest.TestCase):
    def test_lintian_finds_no_error_and_dependencies_come_from_the_binary(self):
        if shutil.which("lintian") is None:
            harness.skip_missing("lintian")
        deb = package()
        if not DEB:  # the name the package target gives it
            self.assertRegex(os.path.basename(deb), r"^quorvel_[0-9][0-9.]*_[a-z0-9]+\.deb$")
        result = subprocess.run(["lintian", "--tag-display-limit", "0", deb],
                                capture_output=True, text=True, timeout=300)
        tags = result.stdout.splitlines()
        self.assertEqual([t for t in tags if t.startswith("E:")], [], result.stdout)
        sys.stderr.write("".join(t + "\n" for t in tags))
        depends = subprocess.run(["dpkg-deb", "--field", deb, "Depends"], capture_output=True,
                                 text=True, check=True).stdout
        # dpkg-shlibdeps names the package of every library the program links, with a version.
        for library in ("libqt6widgets6", "libqt6gui6", "libqt6core6", "libsdl2-2.0-0", "libc6"):
            self.assertRegex(depends, r"\b%s \(>= " % re.escape(library))


class InstalledPackageTest(SoundTest):
    """Installs the package into a fresh root, then drives the console started from there."""

    @classmethod
    def setUpClass(cls):
        cls.root = None
        if os.geteuid() != 0:
            raise unittest.SkipTest("not root: cannot make a Debian root to install into")
        missing = [t for t in ("debootstrap", "unshare", "chroot") if shutil.which(t) is None]
        if missing:
            harness.skip_missing(", ".join(missing) + " (to make a Debian root)")
        codename = host_codename()
        sources = host_sources(codename) if codename else []
        mirror = next((uri for uri, suite, _ in sources if suite == codename), None)
        if mirror is None:
            harness.skip_missing("a mirror of the host's release %r in its apt sources" % codename)
        if not reachable(mirror, codename):
            harness.skip_missing("the host's mirror for %s (out of reach)" % codename)
        deb = package()

        started = time.monotonic()
        os.makedirs(CACHE, exist_ok=True)
        base = prepared_root(codename, sources)
        runs = os.path.join(CACHE, "runs")
        os.makedirs(runs, exist_ok=True)
        clear_old_runs(runs)
        cls.root = tempfile.mkdtemp(prefix="root-", dir=runs)
        try:
            with open(os.path.join(cls.root, ".owner"), "w") as f:
                f.write(str(os.getpid()))
            subprocess.run(["cp", "-a", "--reflink=auto", base + "/.", cls.root], check=True)
            os.remove(os.path.join(cls.root, ".ready"))
            write_sources(cls.root, sources)
            shutil.copy(deb, os.path.join(cls.root, "tmp"))
            archives = os.path.join(CACHE, "archives")
            os.makedirs(os.path.join(archives, "partial"), exist_ok=True)
            apt_binds = [(archives, "/var/cache/apt/archives")]
            with Locked("archives.lock"):  # apt does not wait for another apt's archive lock
                run_in_root(cls.root, ["apt-get", "update"], apt_binds)
                # No recommended packages: what Depends names must be enough.
                run_in_root(cls.root, ["apt-get", "install", "-y", "--no-install-recommends",
                                       "/tmp/" + os.path.basename(deb)], apt_binds, timeout=1200)
                run_in_root(cls.root, ["apt-get", "autoclean"], apt_binds)
            sys.stderr.write("root ready and package installed in %.0f s\n" % (time.monotonic() - started))
            # The program under test is the installed one (harness.require looks at it).
            harness.BINARY = os.path.join(cls.root, "usr/bin/quorvel")
            super().setUpClass()
        except BaseException:
            remove_root(cls.root)
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if cls.root:
            remove_root(cls.root)

    def desktop_entry(self):
        entries = glob.glob(os.path.join(self.root, "usr/share/applications/*.desktop"))
        self.assertEqual(len(entries), 1, entries)
        keys = {}
        with open(entries[0], encoding="utf-8") as f:
            for line in f:
                if line.startswith("[") and keys:
                    break  # the first group is the entry itself
                key, sep, value = line.rstrip("\n").partition("=")
                if sep:
                    keys[key] = value
        return keys

    def setUp(self):
        entry = self.desktop_entry()
        # The icon it names is in the theme the package installs into.
        for icon in ("48x48/apps/%s.png", "scalable/apps/%s.svg"):
            self.assertTrue(os.path.isfile(os.path.join(self.root, "usr/share/icons/hicolor",
                                                        icon % entry["Icon"])), icon)
        # Exec as a launcher reads it: words, no field codes (the program takes no files).
        argv = [word for word in shlex.split(entry["Exec"]) if not re.fullmatch(r"%[a-zA-Z]", word)]
        env = self.servers.program_env()
        env["PATH"] = ROOT_PATH
        binds = [(self.servers.dir, self.servers.dir), ("/tmp/.X11-unix", "/tmp/.X11-unix")]
        self.marks = {}
        self.screens = []
        self.proc = self.servers.spawn("program", in_root(self.root, argv, binds), env=env)
        self.addCleanup(harness.stop_process, self.proc)
        self.console = Console(self.servers, self.proc)
        time.sleep(0.5)

    def test_exec_line_starts_the_console_and_plug_pp_sounds(self):
        self.mark("start")
        self.check_states(False, "at start")
        self.press("Plug PP", "plug")
        self.check_states(True, "after Plug PP")
        self.wait_after("plug", 4.6)
        self.mark("end")
        rec = self.finish()
        self.assertPlugPlays(rec, self.at("end"))


def main():
    global DEB
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--deb", default=DEB)
    args, rest = parser.parse_known_args()
    DEB = args.deb
    sys.argv = [sys.argv[0]] + rest
    harness.main()


if __name__ == "__main__":
    main()
