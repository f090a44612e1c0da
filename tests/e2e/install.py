#!/usr/bin/env python3
"""The listener's installer under Wine: silent install over an older build (first while a player
holds it, which changes nothing) and again, the files, registrations and uninstall entry it
leaves, a play through the installed plug-in and one kept while the service is down, and a silent
uninstall that keeps the listener's settings, log and unsent play.

    install.py --address 127.0.0.N --wine-run W --prefix P --bits 64 --setup EXE
               --older-setup EXE --version V --plugin DLL --host EXE [--keep]

It runs the amd64 test build of the installer script (this machine's kernel may not run the x86
stub); that build carries the 64-bit plug-in only.
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scenarios import (CACHE_RECORD_SIZE, CLASS_ID, CLASS_KEY, COUNTED,  # noqa: E402
                       SETTINGS_KEY, UI_PLUGINS, USER, Scenario, check, exit_code,
                       windows_path)

UNINSTALL_KEY = ("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                 "Harkvale WMP Plugin")
FOLDER = "C:\\Program Files\\Harkvale"
INSTALLED = ["wmp_zimbler.dll", "harkvale.html", "Uninstall.exe"]


class Install(Scenario):
    def __init__(self, args):
        args.scenario = "install"
        super().__init__(args)
        self.folder = os.path.join(self.prefix, "drive_c", "Program Files", "Harkvale")

    def installed(self, name):
        return os.path.join(self.folder, name)

    def run_setup(self, setup, what):
        result = self.wine(setup, "/S", check_exit=False)
        check(result.returncode == 0, "%s: the silent installer succeeds (exit %d)"
              % (what, result.returncode))

    def query(self, key):
        return self.read_keys(key)[0]

    def value(self, key, name):
        found = self.query(key)
        return found["values"].get(name, (None, None)) if found else (None, None)

    def check_installed(self, version, plugin_bytes):
        for name in INSTALLED:
            check(os.path.isfile(self.installed(name)), "%s is in %s" % (name, FOLDER))
        with open(self.installed("wmp_zimbler.dll"), "rb") as f:
            check(f.read() == plugin_bytes, "the installed DLL is the one of build %s" % version)
        server, plugins, entry = self.read_keys(CLASS_KEY + "\\InprocServer32",
                                                UI_PLUGINS + "\\" + CLASS_ID, UNINSTALL_KEY)
        check(server is not None and server["values"].get("(Default)") ==
              ("REG_SZ", FOLDER + "\\wmp_zimbler.dll"),
              "64-bit view: the class is served by the installed DLL: %r" % (server,))
        check(plugins is not None and plugins["values"].get("Capabilities") ==
              ("REG_DWORD", "0xe0000001"), "64-bit view: the player's UIPlugins entry is there")
        result = self.wine("reg", "query", CLASS_KEY, "/reg:32", check_exit=False)
        check(result.returncode != 0, "32-bit view: no class key from the 64-bit plug-in")
        values = entry["values"] if entry else {}
        check(values.get("DisplayName") == ("REG_SZ", "Harkvale for Windows Media Player")
              and values.get("DisplayVersion") == ("REG_SZ", version)
              and values.get("Publisher") == ("REG_SZ", "Harkvale")
              and values.get("UninstallString") == ("REG_SZ", '"%s\\Uninstall.exe"' % FOLDER)
              and values.get("QuietUninstallString")
              == ("REG_SZ", '"%s\\Uninstall.exe" /S' % FOLDER),
              "the uninstall entry names the product, %s, Harkvale and the uninstaller: %r"
              % (version, values))
        size_kb = int(values.get("EstimatedSize", ("", "0x0"))[1], 16)
        actual_kb = sum(os.path.getsize(self.installed(n)) for n in INSTALLED) // 1024
        check(abs(size_kb - actual_kb) <= 4, "the uninstall entry's size is what was installed "
              "(%d KB, files %d KB)" % (size_kb, actual_kb))

    def set_account(self):
        self.reg_add(SETTINGS_KEY, "submithost", "REG_SZ", self.args.address)
        self.reg_add(SETTINGS_KEY, "debugoverride", "REG_DWORD", "1")
        self.wine(self.args.host, "--account", USER, "s3cret pass")

    def install_while_in_use(self, older_bytes):
        """A player holds the installed DLL: the silent installer stops with exit code 2 and
        changes nothing."""
        log = os.path.join(self.data_dir, "Harkvale.log.txt")
        if os.path.exists(log):
            os.remove(log)
        # The player lets go once the file named as its "log" says so.
        signal = os.path.join(self.work, "installer-done.txt")
        script = os.path.join(self.work, "hold.txt")
        with open(script, "w", newline="\r\n") as f:
            f.write("\n".join(["logfile " + windows_path(signal), "create", "setcore",
                               "await 180 1 installer done", "setcore null", "release 5000"]))
        env = dict(os.environ, DISPLAY=self.xvfb.display if self.xvfb else "")
        held = os.path.join(self.work, "hold.out")
        with open(held, "w") as output:
            holder = subprocess.Popen(
                [self.args.wine_run, self.prefix, str(self.args.bits), self.args.host,
                 windows_path(script)],
                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT, env=env)
            try:
                deadline = time.time() + 90
                while time.time() < deadline and holder.poll() is None and not (
                        os.path.exists(log) and "Startup Complete." in open(
                            log, encoding="latin-1").read()):
                    time.sleep(0.2)
                loaded = holder.poll() is None and os.path.exists(log)
                result = self.wine(self.args.setup, "/S", check_exit=False) if loaded else None
            finally:
                with open(signal, "w") as f:
                    f.write("installer done\n")
                holder.wait(timeout=120)
        with open(held) as f:
            print(f.read(), end="")
        check(loaded, "a player has loaded the installed plug-in and holds it")
        check(result.returncode == 2, "while a player holds the DLL the silent installer stops "
              "with exit code 2 (exit %d)" % result.returncode)
        with open(self.installed("wmp_zimbler.dll"), "rb") as f:
            check(f.read() == older_bytes, "the DLL in use was left as it was")
        check(self.value(UNINSTALL_KEY, "DisplayVersion") == ("REG_SZ", "1.1.8"),
              "the uninstall entry still names the installed build")

    def play_through_installed_plugin(self):
        self.service.start()
        track = "item SourceURL=C:\\Music\\%s.mp3|Author=Installed|Title=%s|Album=A|Duration=30.6"
        result = self.host("\n".join([
            self.log_line(),
            "create", "setcore", "sinks 1", "await 30 1 Server handshake completed OK",
            track % ("one", "Sent"), "state 3", "await 30 1 " + COUNTED,
            "await 30 1 accepted OK @", "state 1",
            "setcore null", "sinks 0", "release 5000"]))
        check(result.returncode == 0, "the host ran a play through the installed plug-in")
        plays = [(r["artist"], r["title"]) for r in self.service.records()]
        check(plays == [("Installed", "Sent")], "the play reached the service: %r" % (plays,))

        # With the service gone the next play waits in the cache in the user's own folder, even
        # though a Wine prefix lets the player write beside the installed plug-in.
        self.service.stop()
        result = self.host("\n".join([
            self.log_line(),
            "create", "setcore", "sinks 1",
            track % ("two", "Kept"), "state 3", "await 30 1 " + COUNTED,
            "await 30 1 Caching for later", "state 1", "setcore null", "sinks 0",
            "release 5000"]))
        check(result.returncode == 0, "the host played while the service was down")
        cache = self.cache_file()
        size = os.path.getsize(cache) if os.path.exists(cache) else 0
        check(size == CACHE_RECORD_SIZE, "the play is kept in the user's cache file (%d bytes)"
              % size)
        check(os.path.isfile(os.path.join(self.data_dir, "Harkvale.log.txt")),
              "the debug log is written in the user's own folder")
        check(sorted(os.listdir(self.folder)) == sorted(INSTALLED),
              "no play or log lands in the installed folder: %r" % sorted(os.listdir(self.folder)))

    def uninstall(self):
        # The uninstaller copies itself to the temporary folder and runs from there; it is done
        # when its uninstall entry and its own file are gone.
        result = self.wine(FOLDER + "\\Uninstall.exe", "/S", check_exit=False)
        check(result.returncode == 0, "the silent uninstaller starts")
        deadline = time.time() + 120
        while time.time() < deadline and os.path.exists(self.installed("Uninstall.exe")):
            time.sleep(0.5)
        for name in INSTALLED:
            check(not os.path.exists(self.installed(name)), "the uninstaller removed %s" % name)
        cls, plugins, entry, stored = self.read_keys(CLASS_KEY, UI_PLUGINS + "\\" + CLASS_ID,
                                                     UNINSTALL_KEY, SETTINGS_KEY)
        check(cls is None, "the class key is gone")
        check(plugins is None, "the UIPlugins entry is gone")
        check(entry is None, "the uninstall entry is gone")
        check(stored is not None and stored["values"].get("username") == ("REG_SZ", USER),
              "the listener's settings stay")
        check(os.path.isfile(os.path.join(self.data_dir, "Harkvale.log.txt")),
              "the listener's log stays")
        check(os.path.getsize(self.cache_file()) == CACHE_RECORD_SIZE,
              "the play not yet sent stays")

    def run(self):
        self.set_up()
        self.set_account()
        with open(self.args.plugin, "rb") as f:
            plugin_bytes = f.read()
        self.run_setup(self.args.older_setup, "build 1.1.8")
        with open(self.installed("wmp_zimbler.dll"), "rb") as f:
            older_bytes = f.read()
        check(older_bytes != plugin_bytes and self.value(UNINSTALL_KEY, "DisplayVersion")
              == ("REG_SZ", "1.1.8"), "the older build is installed")
        self.install_while_in_use(older_bytes)
        self.run_setup(self.args.setup, "over the older build")
        self.check_installed(self.args.version, plugin_bytes)
        self.run_setup(self.args.setup, "installed a second time")
        self.check_installed(self.args.version, plugin_bytes)
        self.play_through_installed_plugin()
        self.uninstall()


def main():
    parser = argparse.ArgumentParser()
    for name in ["--address", "--wine-run", "--prefix", "--setup", "--older-setup", "--version",
                 "--plugin", "--host"]:
        parser.add_argument(name, required=True)
    parser.add_argument("--bits", type=int, default=64)
    parser.add_argument("--keep", action="store_true", help="keep the working folder")
    args = parser.parse_args()
    scenario = Install(args)
    return exit_code(scenario.run, scenario.tear_down)


if __name__ == "__main__":
    sys.exit(main())
