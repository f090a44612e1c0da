#!/usr/bin/env python3
"""The listener's installer, the x86 HarkvaleSetup-<version>.exe that ships, under Wine in a 64-bit
prefix: it installs all or nothing (a failing 64-bit regsvr32 and locked files leave the machine
as it was), never while a player holds the plug-in and never over a newer version; it installs
both plug-ins over an older build and again, each registered in its own registry view and loaded
by a host of its own kind; a play goes through the installed plug-in and one is kept while the
service is down; the registered quiet uninstall string waits for the uninstaller and returns its
exit code: it stops while a player holds the plug-in, and otherwise removes it and keeps the
listener's settings, log and unsent play, or, asked to, deletes them, in the listener's own
profile only: not where the listener's Shell Folders point, not through a link, and nothing when
the listener's profile cannot be found; asked by a listener with plays not yet sent, it offers to
export them first and, told so, writes the export before it deletes anything. The installer's
welcome and finish pages and the uninstaller's question are captured into the screenshot folder.

    install.py --address 127.0.0.N --wine-run W --prefix P --setup EXE --older-setup EXE
               --version V --plugin32 DLL --plugin64 DLL --host32 EXE --host64 EXE
               --screenshots DIR [--keep]

Exit 77 (skipped) where 32-bit programs cannot run.
"""

import argparse
import contextlib
import ctypes
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scenarios import (CACHE_RECORD_SIZE, CLASS_ID, CLASS_KEY, COUNTED,  # noqa: E402
                       SETTINGS_KEY, UI_PLUGINS, USER, Scenario, check, exit_code,
                       skip_unless_32bit_runs, windows_path)

UNINSTALL_KEY = ("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                 "Harkvale WMP Plugin")
FOLDER32 = "C:\\Program Files (x86)\\Harkvale"
FOLDER64 = "C:\\Program Files\\Harkvale"
INSTALLED = {FOLDER32: ["wmp_zimbler.dll", "harkvale.html", "Uninstall.exe"],
             FOLDER64: ["wmp_zimbler.dll", "harkvale.html"]}
PROFILE_LIST = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList"
SHELL_FOLDERS = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
# The installer's and the uninstaller's exit codes.
IN_USE, FAILED, NEWER_INSTALLED, DATA_KEPT = 2, 3, 5, 6


# What the installer says after a failure (the message box's text, as Wine traces it).
FAILURE_MESSAGE = re.compile(r'set_window_text L"(Setup could not [^"]*?, (?:so|and) it [^"]*)"')


def press(display, key):
    """Presses and releases one key on the virtual display, as the listener would."""
    x11, xtst = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XStringToKeysym.restype = ctypes.c_ulong
    connection = ctypes.c_void_p(x11.XOpenDisplay(display.encode()))
    check(connection.value is not None, "the virtual display %s opens" % display)
    code = x11.XKeysymToKeycode(connection, x11.XStringToKeysym(key.encode()))
    xtst.XTestFakeKeyEvent(connection, code, 1, 0)
    xtst.XTestFakeKeyEvent(connection, code, 0, 0)
    x11.XCloseDisplay(connection)


class Install(Scenario):
    def __init__(self, args):
        args.scenario = "install"
        args.bits = 32
        args.host, args.plugin = args.host32, args.plugin32
        super().__init__(args)
        self.done = os.path.join(self.work, "holder-done.txt")

    def local(self, folder, name=""):
        """The path in the prefix of a file of C:\\Program Files or C:\\Program Files (x86)."""
        return os.path.join(self.prefix, "drive_c", *folder[3:].split("\\"), name)

    def player_file(self, name):
        """A file the installed 32-bit plug-in writes in the user's own folder: its log, its
        cache of unsent plays."""
        return os.path.join(self.data_dir, name)

    def run_setup(self, setup):
        return self.wine(setup, "/S", check_exit=False).returncode

    def keys(self, host):
        return self.read_keys(CLASS_KEY + "\\InprocServer32", UI_PLUGINS + "\\" + CLASS_ID,
                              UNINSTALL_KEY, host=host)

    def snapshot(self):
        """What an installation changes: the files of both folders and the keys of both views."""
        files = {}
        for folder, names in INSTALLED.items():
            for name in names:
                if os.path.exists(self.local(folder, name)):
                    with open(self.local(folder, name), "rb") as f:
                        files[folder + "\\" + name] = hashlib.sha256(f.read()).hexdigest()
        files["folders"] = [f for f in INSTALLED if os.path.exists(self.local(f))]
        return {"files": files, "32-bit view": self.keys(self.args.host32),
                "64-bit view": self.keys(self.args.host64)}

    def check_unchanged(self, before, what):
        after = self.snapshot()
        changed = {part: after[part] for part in after if after[part] != before[part]}
        check(not changed, "%s: files and registry are as they were%s" % (
            what, "" if not changed else ", but for %r" % changed))

    def check_installed(self, version):
        state = self.snapshot()
        for folder, plugin in ((FOLDER32, self.args.plugin32), (FOLDER64, self.args.plugin64)):
            for name in INSTALLED[folder]:
                check(folder + "\\" + name in state["files"], "%s is in %s" % (name, folder))
            with open(plugin, "rb") as f:
                check(state["files"][folder + "\\wmp_zimbler.dll"]
                      == hashlib.sha256(f.read()).hexdigest(),
                      "the DLL in %s is the one of build %s" % (folder, version))
        for view, folder in (("32-bit view", FOLDER32), ("64-bit view", FOLDER64)):
            server, plugins, _ = state[view]
            check(server is not None and server["values"].get("(Default)") ==
                  ("REG_SZ", folder + "\\wmp_zimbler.dll"),
                  "%s: the class is served by the DLL in %s: %r" % (view, folder, server))
            check(plugins is not None and plugins["values"].get("Capabilities") ==
                  ("REG_DWORD", "0xe0000001"), "%s: the player's UIPlugins entry is there" % view)
        entry = state["32-bit view"][2]
        values = entry["values"] if entry else {}
        uninstaller = FOLDER32 + "\\Uninstall.exe"
        check(values.get("DisplayName") == ("REG_SZ", "Harkvale for Windows Media Player")
              and values.get("DisplayVersion") == ("REG_SZ", version)
              and values.get("Publisher") == ("REG_SZ", "Harkvale")
              and values.get("UninstallString") == ("REG_SZ", '"%s"' % uninstaller)
              and values.get("QuietUninstallString") ==
              ("REG_SZ", '"%s" /S _?=%s' % (uninstaller, FOLDER32)),
              "the uninstall entry names the product, %s, Harkvale and the uninstaller: %r"
              % (version, values))
        size_kb = int(values.get("EstimatedSize", ("", "0x0"))[1], 16)
        actual_kb = sum(os.path.getsize(self.local(folder, name))
                        for folder, names in INSTALLED.items() for name in names) // 1024
        check(abs(size_kb - actual_kb) <= 8, "the uninstall entry's size is what was installed "
              "(%d KB, files %d KB)" % (size_kb, actual_kb))
        return state

    def set_account(self):
        self.reg_add(SETTINGS_KEY, "submithost", "REG_SZ", self.args.address)
        self.reg_add(SETTINGS_KEY, "debugoverride", "REG_DWORD", "1")
        self.wine(self.args.host, "--account", USER, "s3cret pass")

    @contextlib.contextmanager
    def holding(self, what, host, *arguments, ready):
        """Runs the host with the arguments until its output holds `ready`, and on while the
        body of the with statement runs; then it is let go through the file self.done."""
        if os.path.exists(self.done):
            os.remove(self.done)
        env = dict(os.environ, DISPLAY=self.xvfb.display if self.xvfb else "")
        output_path = os.path.join(self.work, "holder.out")
        with open(output_path, "w") as output:
            holder = subprocess.Popen(
                [self.args.wine_run, self.prefix, "32", host] + list(arguments),
                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT, env=env)
        try:
            deadline = time.time() + 90
            while time.time() < deadline and holder.poll() is None and \
                    ready not in open(output_path, errors="replace").read():
                time.sleep(0.2)
            check(holder.poll() is None, what)
            yield
        finally:
            with open(self.done, "w") as f:
                f.write("installer done\n")
            holder.wait(timeout=120)
            print(open(output_path, errors="replace").read(), end="")

    def holding_plugin(self, host):
        """A player (the host) that has loaded the installed plug-in of its own kind; the file
        named as its debug log lets it go."""
        script = self.write_script(["logfile " + windows_path(self.done), "create", "setcore",
                                    "await 180 1 installer done", "setcore null", "release 5000"])
        return self.holding("a %s-bit host has loaded the installed plug-in and holds it"
                            % ("64" if host == self.args.host64 else "32"),
                            host, windows_path(script), ready="await 180 1 installer done")

    def write_script(self, lines):
        path = os.path.join(self.work, "host-script.txt")
        with open(path, "w", newline="\r\n") as f:
            f.write("\n".join(lines) + "\n")
        return path

    @contextlib.contextmanager
    def failing_64bit_regsvr32(self):
        """The 64-bit regsvr32 fails, after the 32-bit plug-in was registered."""
        regsvr32 = os.path.join(self.prefix, "drive_c", "windows", "system32", "regsvr32.exe")
        with open(regsvr32, "rb") as f:
            original = f.read()
        # The folder's files are hard links into the build's prefix: the stand-in replaces the
        # link, never the file. The test host, which knows none of regsvr32's arguments, exits 2;
        # Wine starts a program of a system DLL's name from the file only when told so.
        os.remove(regsvr32)
        shutil.copy(self.args.host64, regsvr32)
        overrides = "HKEY_CURRENT_USER\\Software\\Wine\\DllOverrides"
        self.reg_add(overrides, "regsvr32.exe", "REG_SZ", "native,builtin")
        try:
            yield
        finally:
            os.remove(regsvr32)
            with open(regsvr32, "wb") as f:
                f.write(original)
            self.reg("delete", overrides, "/v", "regsvr32.exe", "/f")

    def failing_registration(self):
        """The 64-bit regsvr32 fails after the 32-bit plug-in was registered: the installer
        takes it all back and leaves no uninstall entry."""
        nothing = self.snapshot()
        with self.failing_64bit_regsvr32():
            code = self.run_setup(self.args.setup)
        check(code == FAILED, "a failing 64-bit regsvr32 fails the installation (exit %d)" % code)
        self.check_unchanged(nothing, "after the failed installation (nor the folders)")

    def run_setup_interactively(self, setup):
        """Runs the installer as a listener does, on the virtual display: Next on the welcome
        page, OK on each message, and Cancel on the page that says the installation failed.
        Returns its exit code, the messages it showed after the failure, and how many of them
        and what files and keys there were when that page showed, before Cancel."""
        trace = os.path.join(self.work, "setup-trace.txt")
        env = dict(os.environ, DISPLAY=self.xvfb.display, WINEDEBUG="-all,trace+win")
        with open(trace, "w") as output:
            setup_process = subprocess.Popen([self.args.wine_run, self.prefix, "32", setup],
                                             stdin=subprocess.DEVNULL, stdout=output,
                                             stderr=subprocess.STDOUT, env=env)
        messages, answered, cancelled = [], 0, None
        deadline = time.time() + 180
        try:
            while setup_process.poll() is None and time.time() < deadline:
                time.sleep(0.5)
                text = open(trace, errors="replace").read()
                if "Welcome to " in text and "Please wait while" not in text:
                    # Next, again until the page moves on: the window may not have the focus yet.
                    if time.time() > answered + 3:
                        answered = time.time()
                        press(self.xvfb.display, "Return")
                    continue
                shown = [m.replace("\\\\", "\\") for m in FAILURE_MESSAGE.findall(text)]
                if len(shown) > len(messages):
                    messages = shown
                    time.sleep(1)
                    press(self.xvfb.display, "Return")
                elif "Setup was not completed successfully" in text and not cancelled:
                    time.sleep(1)
                    cancelled = (len(messages), self.snapshot())
                    press(self.xvfb.display, "Escape")
        finally:
            if setup_process.poll() is None:
                setup_process.kill()
        code = setup_process.wait()
        check(answered and cancelled, "the installer showed its welcome page and, after the "
              "failure, the page that says so (see %s)" % trace)
        return code, messages, cancelled

    def screenshot(self, name):
        """The virtual display as a PNG in the screenshot folder."""
        os.makedirs(self.args.screenshots, exist_ok=True)
        subprocess.run(["import", "-display", self.xvfb.display, "-window", "root",
                        os.path.join(self.args.screenshots, name + ".png")], check=True)

    def drive(self, command, steps):
        """Runs a Windows program as a listener does, on the virtual display, and walks its
        windows: for each step (text, picture, key), once Wine has given a window that text
        (after the previous step's), the screen is captured as the picture (when one is named)
        and the key pressed; the first step's key again every few seconds until the progress
        page shows (the first window may not have the focus yet). Returns the exit code and the
        trace."""
        trace = os.path.join(self.work, "drive-trace.txt")
        env = dict(os.environ, DISPLAY=self.xvfb.display, WINEDEBUG="-all,trace+win")
        with open(trace, "w") as output:
            process = subprocess.Popen([self.args.wine_run, self.prefix, "32"] + command,
                                       stdin=subprocess.DEVNULL, stdout=output,
                                       stderr=subprocess.STDOUT, env=env)
        step, position, pressed = 0, 0, None
        deadline = time.time() + 300
        try:
            while process.poll() is None and time.time() < deadline:
                time.sleep(0.5)
                text = open(trace, errors="replace").read()
                found = text.find(steps[step][0], position) if step < len(steps) else -1
                if found >= 0:
                    text_, picture, key = steps[step]
                    time.sleep(1)
                    if picture:
                        self.screenshot(picture)
                    press(self.xvfb.display, key)
                    pressed = time.time() if step == 0 else None
                    position, step = found + len(text_), step + 1
                elif pressed and "Please wait while" in text[position:]:
                    pressed = None
                elif pressed and time.time() > pressed + 3:
                    pressed = time.time()
                    press(self.xvfb.display, steps[0][2])
        finally:
            if process.poll() is None:
                process.kill()
        code = process.wait()
        check(step == len(steps), "the windows showed %r in turn (%d of %d seen, see %s)"
              % ([t for t, _, _ in steps], step, len(steps), trace))
        return code, open(trace, errors="replace").read()

    def install_interactively(self):
        """Install on the welcome page, Finish on the last one: the installer installs (a
        second time, over the same build)."""
        code, _ = self.drive([self.args.setup], [("Welcome to ", "installer-welcome", "Return"),
                                                 ("Completing ", "installer-finish", "Return")])
        check(code == 0, "the installer, clicked through, installs (exit %d)" % code)

    def failing_rollback(self, older):
        """A file of the older build cannot be put back (another program holds it) after the
        64-bit regsvr32 failed: the rest goes back, the older DLLs first, and the message names
        that file instead of saying that everything was put back. All that happens before the
        page that says the installation failed, not once the listener clicks Cancel there."""
        held = FOLDER32 + "\\Uninstall.exe"
        with self.failing_64bit_regsvr32(), \
                self.holding("another program holds " + held, self.args.host64, "--lock", held,
                             windows_path(self.done), ready="locked "):
            code, messages, (said, state) = self.run_setup_interactively(self.args.setup)
        check(code == FAILED, "the failed installation exits with code 3 (exit %d)" % code)
        changed = {part: state[part] for part in state if state[part] != older[part]}
        check(said == 1 and not changed, "the installer had put the machine back and said so "
              "before the page of the failure showed (%d messages%s)" % (
                  said, "" if not changed else ", changed: %r" % changed))
        check(len(messages) == 1 and held in messages[0] and "everything" not in messages[0],
              "the one message after the failure names %s as not put back: %r" % (held, messages))
        self.check_unchanged(older, "after the failed installation whose rollback missed a file")

    def install_while_in_use(self, installed):
        """A player holds the installed DLL: the silent installer stops with exit code 2."""
        with self.holding_plugin(self.args.host32):
            code = self.run_setup(self.args.setup)
        check(code == IN_USE, "while a player holds the DLL the silent installer stops with exit "
              "code 2 (exit %d)" % code)
        self.check_unchanged(installed, "after the installation stopped for the player")

    def install_with_locked_files(self, installed):
        """Another program holds a file open: the 64-bit DLL, which the in-use check finds
        before anything changes, or the 64-bit help page, which the installer finds only when it
        gets there, after the 32-bit plug-in was replaced; it puts that back and fails."""
        for name, expected in (("wmp_zimbler.dll", IN_USE), ("harkvale.html", FAILED)):
            with self.holding("another program holds %s\\%s" % (FOLDER64, name),
                              self.args.host64, "--lock", FOLDER64 + "\\" + name,
                              windows_path(self.done), ready="locked "):
                code = self.run_setup(self.args.setup)
            check(code == expected, "a locked %s fails the silent installation with exit code %d "
                  "(exit %d)" % (name, expected, code))
            self.check_unchanged(installed, "after the locked " + name)

    def downgrade(self, installed):
        code = self.run_setup(self.args.older_setup)
        check(code == NEWER_INSTALLED, "the silent installer of build 1.1.8 leaves the newer "
              "build in place (exit %d)" % code)
        self.check_unchanged(installed, "after the refused downgrade")

    def load_in_64bit_host(self):
        result = self.wine(self.args.host64, windows_path(self.write_script(
            ["create", "setcore", "sinks 1", "setcore null", "sinks 0", "release 5000"])),
            check_exit=False)
        print(result.stdout, end="")
        check(result.returncode == 0, "a 64-bit host creates the installed 64-bit plug-in")

    def play_through_installed_plugin(self):
        # The 32-bit host loads the 32-bit plug-in through its registration.
        self.service.start()
        track = "item SourceURL=C:\\Music\\%s.mp3|Author=Installed|Title=%s|Album=A|Duration=30.6"
        result = self.host("\n".join([
            "logfile " + windows_path(self.player_file("Harkvale.log.txt")),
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
            "logfile " + windows_path(self.player_file("Harkvale.log.txt")),
            "create", "setcore", "sinks 1",
            track % ("two", "Kept"), "state 3", "await 30 1 " + COUNTED,
            "await 30 1 Caching for later", "state 1", "setcore null", "sinks 0",
            "release 5000"]))
        check(result.returncode == 0, "the host played while the service was down")
        cache = self.player_file("harkvale.99.cache")
        size = os.path.getsize(cache) if os.path.exists(cache) else 0
        check(size == CACHE_RECORD_SIZE, "the play is kept in the user's cache file (%d bytes)"
              % size)
        check(os.path.isfile(self.player_file("Harkvale.log.txt")),
              "the debug log is written in the user's own folder")
        for folder in INSTALLED:
            check(sorted(os.listdir(self.local(folder))) == sorted(INSTALLED[folder]),
                  "no play or log lands in %s: %r" % (folder, sorted(os.listdir(self.local(folder)))))

    def quiet_uninstall(self, *options):
        """Runs the uninstall entry's QuietUninstallString, as a deployment tool does, with the
        options added; returns its exit code."""
        entry, = self.read_keys(UNINSTALL_KEY)
        command = entry["values"]["QuietUninstallString"][1]
        program, arguments = re.fullmatch(r'"([^"]+)" (.*)', command).groups()
        # "_?=" takes the rest of the command line as it stands: Wine would quote an argument
        # with spaces, so the words go one by one.
        switches, in_place, folder = arguments.partition("_?=")
        return self.wine(program, *switches.split(), *options,
                         *((in_place + folder).split(" ") if in_place else ()),
                         check_exit=False).returncode

    def uninstall_while_in_use(self):
        """A player holds the 64-bit plug-in: the registered quiet uninstall string returns the
        uninstaller's exit code 2, and nothing is removed."""
        installed = self.snapshot()
        with self.holding_plugin(self.args.host64):
            code = self.quiet_uninstall()
        check(code == IN_USE, "while a player holds the DLL the quiet uninstall string stops with "
              "exit code 2 (exit %d)" % code)
        self.check_unchanged(installed, "after the uninstallation stopped for the player")

    def listener_folder(self, user=None):
        """The listener's own Harkvale folder (the 64-bit player's data in x64 inside it), or
        that of another account, with a log, an unsent play and the plays the service kept
        refusing in each where the plug-in has not written them."""
        users = os.path.join(self.prefix, "drive_c", "users")
        if user is None:
            user, = [n for n in os.listdir(users) if n not in ("Public", "other")]
        folder = os.path.join(users, user, "AppData", "Local", "Harkvale")
        for inner in (folder, os.path.join(folder, "x64")):
            os.makedirs(inner, exist_ok=True)
            for file in ("Harkvale.log.txt", "harkvale.99.cache", "refused.txt"):
                if not os.path.exists(os.path.join(inner, file)):
                    with open(os.path.join(inner, file), "w") as f:
                        f.write("the listener's\n")
        return folder

    @staticmethod
    def files_in(folder):
        return sorted(os.path.relpath(os.path.join(root, name), folder)
                      for root, _, names in os.walk(folder) for name in names)

    def uninstall(self, *options):
        """Runs the quiet uninstall string with the options and checks that the plug-in is
        gone; returns the exit code."""
        code = self.quiet_uninstall(*options)
        self.check_uninstalled()
        return code

    def check_uninstalled(self):
        # A running uninstaller holds its own file: its copy deletes it once it has ended.
        deadline = time.time() + 60
        while time.time() < deadline and os.path.exists(self.local(FOLDER32, "Uninstall.exe")):
            time.sleep(0.2)
        for folder, names in INSTALLED.items():
            for name in names:
                check(not os.path.exists(self.local(folder, name)),
                      "the uninstaller removed %s\\%s" % (folder, name))
        for view, host in (("32-bit view", self.args.host32), ("64-bit view", self.args.host64)):
            server, plugins, entry = self.keys(host)
            check(server is None and plugins is None and entry is None,
                  "%s: the class key, the UIPlugins entry and the uninstall entry are gone" % view)

    @staticmethod
    def check_exit(code, expected, what):
        check(code == expected, "the quiet uninstall string returns %d %s (exit %d)"
              % (expected, what, code))

    def uninstall_keeping_data(self):
        data = self.listener_folder()
        kept = self.files_in(data)
        self.check_exit(self.uninstall(), 0, "once it has removed the plug-in")
        check(self.files_in(data) == kept, "the listener's Harkvale folder stays: %r" % kept)
        self.check_settings_kept("unless asked to go")
        check(os.path.isfile(self.player_file("Harkvale.log.txt")),
              "the listener's log stays")
        check(os.path.getsize(self.player_file("harkvale.99.cache")) == CACHE_RECORD_SIZE,
              "the play not yet sent stays")

    def check_settings_kept(self, what):
        stored, = self.read_keys(SETTINGS_KEY)
        check(stored is not None and stored["values"].get("username") == ("REG_SZ", USER),
              "the listener's settings stay " + what)

    def uninstall_interactively(self, steps):
        """Runs the installed uninstaller in place, as Add or Remove Programs does, walking its
        windows through `steps` (see drive) after its first page; returns the exit code and the
        trace once the plug-in is gone."""
        entry, = self.read_keys(UNINSTALL_KEY)
        program = re.fullmatch(r'"([^"]+)"', entry["values"]["UninstallString"][1]).group(1)
        code, trace = self.drive(
            [program, *("_?=" + FOLDER32).split(" ")],
            [("will be uninstalled from the following folder", None, "Return")] + steps)
        self.check_uninstalled()
        return code, trace

    def uninstall_exporting(self):
        """With plays not yet sent (one in the cache, one set aside), the listener who asks to
        delete the data is told how many and offered to export them first. Chosen, the export
        (the settings window's) goes to the listener's desktop before anything is deleted, then
        the data goes; but when the desktop is a link (as Wine makes it, into the home folder),
        nothing is exported through it and nothing is deleted."""
        data = self.listener_folder()
        refused = "Old\tSong\t\t200\t2026-01-01 10:00:00\tC:\\Music\\b.mp3\tin the future\r\n"
        with open(os.path.join(data, "refused.txt"), "w", newline="") as f:
            f.write(refused)
        desktop = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(data))),
                               "Desktop")
        export = os.path.join(desktop, "Harkvale unsent plays.txt")
        question = ("have not reached your Harkvale account yet", "uninstaller-unsent-plays", "y")

        check(self.run_setup(self.args.setup) == 0, "the installer installs again")
        check(os.path.islink(desktop), "Wine made the desktop a link")
        kept = self.files_in(data)
        code, _ = self.uninstall_interactively(
            [question, ("is a link to another file or folder", None, "Return"),
             ("Uninstallation Complete", None, "Return")])
        check(code == DATA_KEPT, "through a link, nothing is exported (exit %d)" % code)
        check(self.files_in(data) == kept and not os.path.exists(export),
              "and nothing is deleted: %r" % self.files_in(data))
        self.check_settings_kept("when the export could not be written")

        os.remove(desktop)
        os.mkdir(desktop)
        check(self.run_setup(self.args.setup) == 0, "the installer installs again")
        code, trace = self.uninstall_interactively(
            [question, ("Uninstallation Complete", "uninstaller-done", "Return")])
        check(code == 0, "the uninstaller, clicked through, exits 0 (exit %d)" % code)
        check("2 plays have not reached your Harkvale account yet (1 of them refused by the "
              "service)" in trace, "the question counts the unsent plays and those refused")
        steps = [trace.find(t) for t in ("Exporting the unsent plays", "Removing the plug-in",
                                         "Deleted the Harkvale settings")]
        check(-1 < steps[0] < steps[1] < steps[2], "the export comes before the plug-in and the "
              "data go: %r" % steps)
        lines = open(export, "rb").read().decode().split("\r\n") if os.path.exists(export) else []
        check(lines[:1] == ["Artist\tTitle\tAlbum\tLength\tTime played (UTC)\tFile\t"
                            "Refused by the service"]
              and lines[1].startswith("Installed\tKept\tA\t") and lines[2:] ==
              [refused[:-2], ""], "the export on the desktop holds both plays: %r" % lines)
        check(not os.path.exists(data), "then the listener's Harkvale folder went")
        stored, = self.read_keys(SETTINGS_KEY)
        check(stored is None, "and the listener's settings")

    def uninstall_deleting_data(self):
        """Asked to (/DELETEDATA answers the uninstaller's question in silent mode), the
        uninstaller deletes the data of the listener, the user of the session it runs in, in the
        listener's own profile: not where the listener's Shell Folders say it is, a value the
        listener may point at another account's folder."""
        check(self.run_setup(self.args.setup) == 0, "the installer installs again")
        data = self.listener_folder()
        others = self.listener_folder("other")
        kept = self.files_in(others)
        keys = [SHELL_FOLDERS + "Shell Folders", SHELL_FOLDERS + "User Shell Folders"]
        values = [key["values"]["Local AppData"] for key in self.read_keys(*keys)]
        for key in keys:
            self.reg_add(key, "Local AppData", "REG_SZ", "C:\\users\\other\\AppData\\Local")
        code = self.uninstall("/DELETEDATA")
        for key, (kind, value) in zip(keys, values):
            self.reg_add(key, "Local AppData", kind, value)
        check(self.files_in(others) == kept, "the other account's Harkvale folder, where the "
              "listener's Shell Folders point, is untouched: %r" % self.files_in(others))
        check(not os.path.exists(data), "the listener's own Harkvale folder is gone")
        stored, harkvale = self.read_keys(SETTINGS_KEY, SETTINGS_KEY.rsplit("\\", 1)[0])
        check(stored is None and harkvale is None, "the listener's settings are gone")
        check(not os.path.exists(self.local(FOLDER32)), "so is what older builds kept beside "
              "the plug-in, and with it the folder")
        self.check_exit(code, 0, "once it has deleted the listener's data")

    def uninstall_through_link(self):
        """The listener's Harkvale folder, or the x64 folder inside it, is a link (a junction on
        Windows, a symbolic link under Wine) to another account's: asked to delete the
        listener's data, the uninstaller deletes nothing, through the link, beside it or in the
        settings, and says so in its exit code."""
        self.set_account()
        for linked in ("Harkvale", "Harkvale/x64"):
            check(self.run_setup(self.args.setup) == 0, "the installer installs again")
            others = self.listener_folder("other")
            data = self.listener_folder()
            link = os.path.join(os.path.dirname(data), linked)
            shutil.rmtree(link)
            os.symlink(os.path.relpath(os.path.join(os.path.dirname(others), linked),
                                       os.path.dirname(link)), link)
            kept = self.files_in(others), self.files_in(data)
            code = self.uninstall("/DELETEDATA")
            check((self.files_in(others), self.files_in(data)) == kept,
                  "%s is a link: nothing is deleted, through it or beside it: %r"
                  % (linked, (self.files_in(others), self.files_in(data))))
            self.check_settings_kept("when %s is a link" % linked)
            self.check_exit(code, DATA_KEPT, "when it deleted nothing")
            os.remove(link)

    def uninstall_without_listener(self):
        """The machine's profile list does not name the listener's folder: asked to delete the
        listener's data, the uninstaller deletes nobody's, and says so in its exit code."""
        check(self.run_setup(self.args.setup) == 0, "the installer installs again")
        data = self.listener_folder()
        kept = self.files_in(data)
        profiles, = self.read_keys(PROFILE_LIST, host=self.args.host64)
        for sid in profiles["keys"]:
            self.wine("reg", "delete", PROFILE_LIST + "\\" + sid, "/v", "ProfileImagePath", "/f",
                      "/reg:64", bits=64)
        code = self.uninstall("/DELETEDATA")
        check(self.files_in(data) == kept, "the listener's Harkvale folder stays: %r"
              % self.files_in(data))
        self.check_settings_kept("when the listener cannot be found")
        self.check_exit(code, DATA_KEPT, "when it deleted nothing")

    def run(self):
        self.set_up()
        self.set_account()
        self.failing_registration()
        check(self.run_setup(self.args.older_setup) == 0, "build 1.1.8 installs")
        older = self.snapshot()
        check(older["32-bit view"][2]["values"].get("DisplayVersion") == ("REG_SZ", "1.1.8"),
              "the older build is installed")
        self.install_while_in_use(older)
        self.install_with_locked_files(older)
        self.failing_rollback(older)
        check(self.run_setup(self.args.setup) == 0, "the installer installs over the older build")
        installed = self.check_installed(self.args.version)
        self.downgrade(installed)
        self.install_interactively()
        self.check_installed(self.args.version)
        self.load_in_64bit_host()
        self.play_through_installed_plugin()
        self.uninstall_while_in_use()
        self.uninstall_keeping_data()
        self.uninstall_exporting()
        self.uninstall_deleting_data()
        self.uninstall_through_link()
        self.uninstall_without_listener()


def main():
    parser = argparse.ArgumentParser()
    for name in ["--address", "--wine-run", "--prefix", "--setup", "--older-setup", "--version",
                 "--plugin32", "--plugin64", "--host32", "--host64"]:
        parser.add_argument(name, required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the working folder")
    args = parser.parse_args()
    skip_unless_32bit_runs(32, "this machine's kernel cannot execute 32-bit programs, so the "
                           "installer cannot run")
    scenario = Install(args)
    return exit_code(scenario.run, scenario.tear_down)


if __name__ == "__main__":
    sys.exit(main())
