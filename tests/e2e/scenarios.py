#!/usr/bin/env python3
"""End-to-end scenarios: the plug-in registered with regsvr32 in a Wine prefix of its own, driven
by the test player host against the test service on port 80 of a loopback address of the
scenario's own (given to the plug-in as "submithost"), so scenarios run side by side.

    scenarios.py <scenario> --address 127.0.0.N --wine-run W --prefix P --bits 64 --plugin DLL
                 --host EXE [--keep]

Each scenario copies the build's prefix, copies the DLL into a fresh folder, runs, and checks
what the service, the registry, the cache file and the debug log show (both in the user's own
data folder, %LOCALAPPDATA%\Harkvale, the 64-bit plug-in's in x64 inside it). Exit 0 on success, 1 on failure, 77 when 32-bit programs cannot run.
"""

import argparse
import getpass
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "service"))
import harkvale_service  # noqa: E402

CLASS_ID = "{E7C0F450-9B76-4481-B3DF-B3447B383762}"
CLASS_KEY = "HKEY_CLASSES_ROOT\\CLSID\\" + CLASS_ID
UI_PLUGINS = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\MediaPlayer\\UIPlugins"
SETTINGS_KEY = "HKEY_CURRENT_USER\\Software\\Harkvale\\WMP Plugin"
USER, PASSWORD = "listener", "s3cret pass"
CACHE_RECORD_SIZE = 803
USER_SHELL_FOLDERS = ("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer"
                      "\\User Shell Folders")
# A local application data folder whose name the ANSI code page (1252 under Wine) cannot spell.
PROFILE_FOLDER = "\u0414\u0430\u043d\u043d\u044b\u0435 \u6570\u636e"
# What the debug log says when a tick counts a play.
COUNTED = "Submission data gathering complete"


# What Wine prints when it could not start the program at all.
NOT_STARTED = ("Application could not be started, or no application associated with the "
               "specified file")


class Failure(Exception):
    pass


STARTED = time.time()


def check(condition, what):
    print("%s[%5.1f s] %s" % ("ok   " if condition else "FAIL ", time.time() - STARTED, what),
          flush=True)
    if not condition:
        raise Failure(what)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def data_folder(prefix, bits, local_app_data=os.path.join("AppData", "Local")):
    """Where the plug-in of `bits` keeps its cache and logs in a prefix: the user's
    %LOCALAPPDATA%\\Harkvale (`local_app_data` in the user's profile folder), the 64-bit plug-in
    in x64 inside it."""
    folder = os.path.join(prefix, "drive_c", "users", getpass.getuser(), local_app_data,
                          "Harkvale")
    return os.path.join(folder, "x64") if int(bits) == 64 else folder


def windows_data_folder(local_app_data, bits):
    """data_folder() as the plug-in names it."""
    folder = "C:\\users\\%s\\%s\\Harkvale" % (getpass.getuser(), local_app_data)
    return folder + "\\x64" if int(bits) == 64 else folder


class Xvfb:
    """A virtual display for the host's and the dialog's windows; Xvfb picks a free number."""

    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as numbers:
            number = numbers.readline().strip()
        if not number:
            raise Failure("Xvfb gave no display")
        self.display = ":" + number

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Service:
    """The test service on the scenario's address, port 80, in this process; it can be stopped
    and started again with the same users, plays and requests. Over TLS on another port, given an
    SSL context (which may change between starts) and the name clients give in Host."""

    def __init__(self, address, port=80, context=None, host_name=None):
        self.address, self.port, self.context, self.host_name = address, port, context, host_name
        self.server = None
        self.state = None

    def start(self):
        # The address is this scenario's; a run of the same scenario in another build may hold
        # it for a moment.
        deadline = time.time() + 90
        while True:
            try:
                server = harkvale_service.make_server(self.port, self.address,
                                                      users=[(USER, PASSWORD)],
                                                      context=self.context,
                                                      host_name=self.host_name)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.5)
        if self.state is not None:
            server.state = self.state
            server.RequestHandlerClass.state = self.state
        self.state = server.state
        self.server = server
        self.thread = threading.Thread(target=server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def records(self):
        with self.state.lock:
            return [dict(r) for r in self.state.records]

    def requests(self):
        """The requests of our client, not the scenario's control requests."""
        with self.state.lock:
            return [dict(r) for r in self.state.requests
                    if dict(r["headers"]).get("User-Agent", "").startswith("Harkvale for WMP/wmp/")]


class Scenario:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="e2e-%s-" % args.scenario,
                                     dir=os.path.dirname(os.path.abspath(args.prefix)))
        self.prefix = os.path.join(self.work, "prefix")
        self.plugin_dir = os.path.join(self.work, "plugin")
        self.plugin = os.path.join(self.plugin_dir, "wmp_zimbler.dll")
        self.data_dir = data_folder(self.prefix, args.bits)
        self.service = Service(args.address)
        self.xvfb = None

    # --- Wine ---------------------------------------------------------------------------------

    def wine(self, *command, check_exit=True, timeout=240, live=False, bits=None):
        """Runs the command under Wine, as a program of the scenario's bitness unless `bits`
        says otherwise."""
        bits = str(bits or self.args.bits)
        env = dict(os.environ, DISPLAY=self.xvfb.display if self.xvfb else "")
        if live:
            process = subprocess.run(
                [self.args.wine_run, self.prefix, bits] + list(command),
                stdin=subprocess.DEVNULL, env=env, timeout=timeout)
            return subprocess.CompletedProcess(process.args, process.returncode, "")
        for attempt in (1, 2):
            # Output goes through a file: Wine's own helper processes inherit a pipe and would
            # keep it open long after the command ended.
            with tempfile.TemporaryFile("w+", errors="replace") as output:
                process = subprocess.run(
                    [self.args.wine_run, self.prefix, bits] + list(command),
                    stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT, env=env,
                    timeout=timeout)
                output.seek(0)
                result = subprocess.CompletedProcess(process.args, process.returncode,
                                                     output.read())
            # Now and then, on a loaded machine, Wine cannot find one of its own tools (reg.exe)
            # and says so; nothing ran, so the command is tried once more.
            if result.returncode == 0 or NOT_STARTED not in result.stdout or attempt == 2:
                break
            print("(Wine could not start %s; trying again)" % command[0], flush=True)
        if check_exit and result.returncode != 0:
            print(result.stdout)
            raise Failure("%s exited with %d" % (" ".join(command), result.returncode))
        return result

    def regsvr32(self, *flags):
        tool = "regsvr32" if self.args.bits == 64 else "C:\\windows\\syswow64\\regsvr32.exe"
        return self.wine(tool, "/s", *flags, windows_path(self.plugin), check_exit=False)

    def reg_view(self):
        return "/reg:64" if self.args.bits == 64 else "/reg:32"

    def read_keys(self, *keys, host=None):
        """Each key's values and subkeys as {"values": {name: (type, data)}, "keys": [...]}, or
        None when the key does not exist; the host (the build's, or the one given) reads them
        all in one process, in its own registry view."""
        result = self.wine(host or self.args.host, "--registry", *keys)
        found, current = {}, None
        for line in result.stdout.splitlines():
            parts = line.split("\t")
            if parts[0] == "MISSING" and len(parts) == 2:
                found[parts[1]] = None
            elif parts[0] == "KEY" and len(parts) == 2:
                current = found[parts[1]] = {"values": {}, "keys": []}
            elif parts[0] == "VALUE" and len(parts) == 4 and current is not None:
                current["values"][parts[1]] = (parts[2], parts[3])
            elif parts[0] == "SUBKEY" and len(parts) == 2 and current is not None:
                current["keys"].append(parts[1])
        missing = [key for key in keys if key not in found]
        if missing:
            print(result.stdout)
            raise Failure("the host did not read %s" % missing)
        return [found[key] for key in keys]

    def reg(self, *arguments):
        """reg.exe in the plug-in's registry view. The 64-bit tool serves both views: where
        32-bit programs are emulated, each one started costs seconds of processor."""
        return self.wine("reg", *arguments, self.reg_view(), bits=64)

    def reg_add(self, key, name, kind, data):
        self.reg("add", key, "/v", name, "/t", kind, "/d", data, "/f")

    def host(self, script, timeout=240, live=False):
        path = os.path.join(self.work, "script.txt")
        with open(path, "w", encoding="utf-8", newline="\r\n") as f:
            f.write(script.strip() + "\n")
        result = self.wine(self.args.host, windows_path(path), check_exit=False, timeout=timeout,
                           live=live)
        print(result.stdout, end="", flush=True)
        return result

    def log_path(self):
        return os.path.join(self.data_dir, "Harkvale.log.txt")

    def log_line(self):
        """The host's script line that names the debug log, for its await lines."""
        return "logfile " + windows_path(self.log_path())

    def log_text(self, encoding="latin-1"):
        with open(self.log_path(), encoding=encoding, errors="replace") as f:
            return f.read()

    def cache_file(self):
        return os.path.join(self.data_dir, "harkvale.99.cache")

    # --- Set-up shared by the scenarios --------------------------------------------------------

    def set_up(self, display=True):
        copier = os.path.join(os.path.dirname(os.path.abspath(self.args.wine_run)),
                              "wine-prefix-copy")
        subprocess.run([copier, self.args.prefix, str(self.args.bits), self.prefix], check=True)
        # One wineserver for the whole scenario, started apart from any pipe we read: a server
        # that a command starts inherits its output and holds the pipe open after it ends.
        subprocess.run(["wineserver", "-p"], env=dict(os.environ, WINEPREFIX=self.prefix),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        os.makedirs(self.plugin_dir)
        shutil.copy(self.args.plugin, self.plugin)
        if display:
            self.xvfb = Xvfb()

    def register_with_account(self):
        check(self.regsvr32().returncode == 0, "regsvr32 registers the plug-in")
        self.reg_add(SETTINGS_KEY, "submithost", "REG_SZ", self.args.address)
        self.reg_add(SETTINGS_KEY, "debugoverride", "REG_DWORD", "1")
        self.wine(self.args.host, "--account", USER, PASSWORD)
        stored, = self.read_keys(SETTINGS_KEY)
        check(stored and stored["values"].get("password", ("",))[0] == "REG_BINARY"
              and PASSWORD not in str(stored), "the account is stored with a protected digest")

    def tear_down(self):
        self.service.stop()
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=self.prefix),
                       capture_output=True)
        if self.xvfb:
            self.xvfb.stop()
        shutil.rmtree(self.prefix, ignore_errors=True)
        if not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)

    # --- Scenarios ----------------------------------------------------------------------------

    def registration(self):
        self.set_up(display=False)
        check(self.regsvr32("/u").returncode == 0, "unregistering a module never registered succeeds")
        check(self.regsvr32().returncode == 0, "regsvr32 succeeds")
        self.check_registered()
        # A stray value and key under a force-remove key go at the next registration.
        self.reg_add(CLASS_KEY + "\\Stray", "left", "REG_SZ", "over")
        self.reg_add(UI_PLUGINS + "\\" + CLASS_ID, "Stray", "REG_SZ", "over")
        check(self.regsvr32().returncode == 0, "registering again succeeds")
        self.check_registered()
        check(self.regsvr32("/u").returncode == 0, "regsvr32 /u succeeds")
        cls, entry, classes, plugins = self.read_keys(
            CLASS_KEY, UI_PLUGINS + "\\" + CLASS_ID, "HKEY_CLASSES_ROOT\\CLSID", UI_PLUGINS)
        check(cls is None, "unregistering removes the class key")
        check(entry is None, "unregistering removes the UIPlugins entry")
        check(classes is not None, "HKEY_CLASSES_ROOT\\CLSID stays")
        check(plugins is not None, "the UIPlugins chain stays")

    def check_registered(self):
        cls, server, entry = self.read_keys(CLASS_KEY, CLASS_KEY + "\\InprocServer32",
                                            UI_PLUGINS + "\\" + CLASS_ID)
        check(cls is not None and cls["values"] == {"(Default)": ("REG_SZ", "Wmp_zimbler Class")}
              and cls["keys"] == ["InprocServer32"],
              "the class key holds exactly its name and InprocServer32: %r" % (cls,))
        check(server is not None and server["values"] == {
            "(Default)": ("REG_SZ", windows_path(self.plugin)),
            "ThreadingModel": ("REG_SZ", "Apartment")} and server["keys"] == [],
              "InprocServer32 holds the module path and Apartment: %r" % (server,))
        check(entry is not None and entry["values"] == {
            "FriendlyName": ("REG_SZ", "res://wmp_zimbler.dll/RT_STRING/#102"),
            "Description": ("REG_SZ", "res://wmp_zimbler.dll/RT_STRING/#103"),
            "Capabilities": ("REG_DWORD", "0xe0000001")} and entry["keys"] == [],
              "the UIPlugins entry holds its three values: %r" % (entry,))

    def server(self):
        self.set_up()
        result = self.wine(self.args.host, "--server", windows_path(self.plugin), check_exit=False)
        print(result.stdout, end="")
        check(result.returncode == 0, "the exports and the class factory answer as documented")

    def first_run(self):
        self.set_up()
        check(self.regsvr32().returncode == 0, "regsvr32 registers the plug-in")
        result = self.host("""
            create
            setcore
            dialog open 30
            properties
            wait 0.5
            dialog open
            setcore null
            release 5000
            dialog closed
        """)
        check(result.returncode == 0, "with no settings, SetCore opens the configuration dialog; "
              "the property page shows it again; the final release closes it")

    def adapter(self):
        self.set_up()
        check(self.regsvr32().returncode == 0, "regsvr32 registers the plug-in")
        long_artist = "x" * 2000
        result = self.host("\n".join([
            "create",
            "adapter trackinfo=0;mediaduration=-1;position=-1;playing=0;paused=0;version=;url=",
            "setcore",
            "adapter version=Windows Media Player 10.0.0.3646;trackinfo=0;mediaduration=-1",
            "item SourceURL=C:\\Music\\long.mp3|Author=%s|Title=T|Duration=245.9|Track= 7th|Year=abc"
            % long_artist,
            "adapter trackinfo=1;artistlength=1023;path=C:\\Music\\long.mp3;duration=245;track=7;"
            "year=0;mediaduration=245;position=0;url=C:\\Music\\long.mp3",
            "item SourceURL=C:\\Music\\bare.mp3|Title=T",
            "adapter trackinfo=1;artist=;duration=0;track=0;mediaduration=0",
            "state 3",
            "adapter playing=1;paused=0",
            "state 2",
            "adapter playing=0;paused=1",
            "noitem",
            "adapter trackinfo=0;mediaduration=-1;url=",
            "setcore null",
            "adapter version=;trackinfo=0;playing=0;mediaduration=-1;position=-1",
            "release 5000",
        ]))
        check(result.returncode == 0, "the player adapter reads the fake core as documented")

    def play(self):
        self.set_up()
        self.service.start()
        self.register_with_account()
        track = "item SourceURL=C:\\Music\\%s.mp3|Author=%s|Title=%s|Album=%s|Duration=30.6|Track=3"
        # A play is awaited until a tick counts it (ticks come ten seconds apart, a little more on
        # a loaded machine); a fixed wait stays only where a tick must pass without a count.
        result = self.host("\n".join([
            self.log_line(),
            "create",
            "setcore",
            "sinks 1",
            # Counts at the first tick that finds it playing.
            track % ("one", "The Listeners", "First Song", "Debut"),
            "state 3",
            "await 30 1 " + COUNTED,
            # Paused and resumed over more than one tick: counted once.
            "state 8", "state 9",
            track % ("two", "The Listeners", "Second Song", "Debut"),
            "state 3", "await 30 2 " + COUNTED, "state 2", "wait 1", "state 3", "wait 11",
            # Stopped and played again: counted twice.
            "state 1",
            track % ("three", "Ann Other", "Third Song", "Stop & Go"),
            "state 3", "await 30 3 " + COUNTED, "state 1", "state 3", "await 30 4 " + COUNTED,
            # A video file and a stream never count: a tick passes while each plays.
            "state 9",
            "item SourceURL=C:\\Video\\clip.wmv|Author=Film|Title=Clip|Duration=40",
            "state 3", "wait 11",
            "state 9",
            "item SourceURL=http://radio.example/live|Author=Radio|Title=Live|Duration=0",
            "state 3", "wait 11",
            "error 5",
            "error",
            "canunload S_FALSE",
            "setcore null",
            "sinks 0",
            "release 5000",
            "unloadable 5",
        ]))
        check(result.returncode == 0, "the host ran the playlist")
        plays = [(r["artist"], r["title"], r["album"], r["length"]) for r in self.service.records()]
        check(plays == [("The Listeners", "First Song", "Debut", 30),
                        ("The Listeners", "Second Song", "Debut", 30),
                        ("Ann Other", "Third Song", "Stop & Go", 30),
                        ("Ann Other", "Third Song", "Stop & Go", 30)],
              "the service accepted exactly the plays that count: %r" % (plays,))
        broken = [r for r in self.service.requests() if r.get("verdict") == "broken"]
        check(not broken, "every request kept the encoding rules: %r" % (broken,))
        check(all(r["user"] == USER for r in self.service.records()), "plays carry the user name")
        log = self.log_text()
        for line in ["Windows Media Player 10.0.0.3646",
                     "New song detected - The Listeners - First Song (Debut)",
                     "Cannot submit Video files", "Cannot submit HTTP streams",
                     "Error code is 5", "Error code is 0"]:
            check(line in log, "the debug log shows %r" % line)

    def cache(self):
        self.set_up()
        self.service.start()
        self.register_with_account()
        self.play_while_service_down()
        size = os.path.getsize(self.cache_file()) if os.path.exists(self.cache_file()) else 0
        check(size == CACHE_RECORD_SIZE, "the play is in the cache file (%d bytes)" % size)
        check(self.service.records() == [], "nothing reached the service while it was down")

        self.send_cache_after_restart()
        plays = [(r["artist"], r["title"], r["album"], r["length"]) for r in self.service.records()]
        check(plays == [("Cached Band", "Offline", "Away", 31)],
              "the cached play was sent when the service came back: %r" % (plays,))
        check(not os.path.exists(self.cache_file()), "the cache file is gone once sent")

    def play_while_service_down(self):
        """Plays one track ("Cached Band - Offline") once the service, up for the handshake, has
        gone down; the host ends once the request thread has given up and cached the play."""
        stopped = threading.Event()

        def stop_service_after_handshake():
            deadline = time.time() + 30
            while time.time() < deadline and not any(
                    r["method"] == "GET" for r in self.service.requests()):
                time.sleep(0.1)
            time.sleep(0.5)  # the handshake's answer is on its way
            self.service.stop()
            stopped.set()

        threading.Thread(target=stop_service_after_handshake, daemon=True).start()
        # The play starts after the handshake, so the tick that counts it comes after the service
        # went down.
        result = self.host("\n".join([
            self.log_line(),
            "create", "setcore", "await 30 1 Server handshake completed OK",
            "item SourceURL=C:\\Music\\four.mp3|Author=Cached Band|Title=Offline|Album=Away|Duration=31",
            "state 3", "await 30 1 " + COUNTED, "state 1",
            "setcore null", "release 5000", "unloadable 60"]))
        check(result.returncode == 0, "the host played while the service was down")
        check(stopped.is_set(), "the service was stopped after the handshake")

    def send_cache_after_restart(self):
        """Starts the service again and the player with it, until a batch of the cache went."""
        self.service.start()
        result = self.host("\n".join([
            self.log_line(),
            "create", "setcore", "await 60 1 Submission of cache file accepted OK",
            "setcore null", "release 5000", "unloadable 30"]))
        check(result.returncode == 0, "the host ran again with the service up")

    def leftover(self):
        """A cache an earlier version left beside the DLL is taken over by the user whose player
        starts first, sent once, and gone from the plug-in's folder."""
        self.set_up()
        self.service.start()
        self.plant_leftover_cache()
        self.register_with_account()
        result = self.host("\n".join([
            self.log_line(),
            "create", "setcore", "await 60 1 Submission of cache file accepted OK",
            "setcore null", "release 5000"]))
        check(result.returncode == 0, "the host ran with the leftover cache")
        plays = [(r["artist"], r["title"], r["album"]) for r in self.service.records()]
        check(plays == [("Earlier Version", "Left Behind", "Upgrade")],
              "the leftover play was sent once, for this user: %r" % (plays,))
        check(os.listdir(self.plugin_dir) == ["wmp_zimbler.dll"],
              "the plug-in's folder holds the DLL alone: %r" % os.listdir(self.plugin_dir))
        check(not os.path.exists(self.cache_file()), "the user's cache is gone once sent")

    def start(self):
        """The engine starts on its own thread: a release during the start (which reads 1000
        cached plays) returns quickly and loses nothing, and a play begun during a start counts
        once."""
        self.set_up()
        self.service.start()
        self.register_with_account()
        os.makedirs(os.path.dirname(self.cache_file()), exist_ok=True)
        played = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(time.time() - 3600))
        with open(self.cache_file(), "wb") as f:
            for n in range(1000):
                fields = [("Waiting %d" % n, 128), ("Title", 128), ("Album", 128), ("", 128),
                          (played, 20), ("200", 6), ("C:\\Music\\w.mp3", 260), ("mp3", 5)]
                f.write(b"".join(t.encode("latin-1").ljust(size, b"\0") for t, size in fields))
        with open(self.cache_file(), "rb") as f:
            cached = f.read()
        settings = self.read_keys(SETTINGS_KEY)
        # Whatever the start reaches, no answer comes.
        harkvale_service.control("POST", "/_faults", {"on": "any", "times": 100, "delay": 30},
                                 address=self.args.address)
        # The engine's thread is made at the player's first turn of its message loop (the
        # start's timer, 50 ms after the creation): the release comes just after the start began.
        # The release waits for the start's current step, never for the network (the service
        # hangs for 30 s); ./dev bench measures how long it takes (milliseconds), and the bound
        # here leaves room for a 32-bit Wine that is emulated on a loaded machine.
        result = self.host("create\nsetcore\nstatus 0 Starting\nwait 0.06\nsetcore null\n"
                           "release 5000")
        check(result.returncode == 0 and "status held" in result.stdout,
              "the release during the start (status \"Starting\") returned within five seconds")
        with open(self.cache_file(), "rb") as f:
            check(f.read() == cached, "the 1000 cached plays are all still in the cache file")
        check(self.read_keys(SETTINGS_KEY) == settings, "the settings are as they were")

        # Without plays waiting, the play goes out on its own once counted.
        harkvale_service.control("POST", "/_reset", address=self.args.address)
        os.remove(self.cache_file())
        result = self.host("\n".join([
            self.log_line(),
            "create", "pace 100", "setcore", "status 0 Starting",
            "item SourceURL=C:\\Music\\early.mp3|Author=Early Bird|Title=During Start|Duration=30",
            "state 3", "await 60 1 " + COUNTED,
            # Ten more (paced) ticks of the same play: it counts once.
            "wait 2", "setcore null", "release 5000"]))
        check(result.returncode == 0 and "status held" in result.stdout,
              "the play began while the engine started, and a tick counted it")
        log = self.log_text()
        check(log.rfind("New song detected - Early Bird - During Start") <
              log.rfind("Startup Complete."), "the play was taken while the engine started")
        deadline = time.time() + 30
        while time.time() < deadline and not any(
                r["title"] == "During Start" for r in self.service.records()):
            time.sleep(0.1)
        early = [r for r in self.service.records() if r["title"] == "During Start"]
        check(len(early) == 1, "the service accepted the play once: %r" % (early,))

    def plant_leftover_cache(self):
        """A cache file of an earlier version beside the DLL: one play, an hour ago."""
        played = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(time.time() - 3600))
        fields = [("Earlier Version", 128), ("Left Behind", 128), ("Upgrade", 128), ("", 128),
                  (played, 20), ("200", 6), ("C:\\Music\\left.mp3", 260), ("mp3", 5)]
        record = b"".join(text.encode("latin-1").ljust(size, b"\0") for text, size in fields)
        check(len(record) == CACHE_RECORD_SIZE, "a cache record of an earlier version")
        with open(os.path.join(self.plugin_dir, "harkvale.99.cache"), "wb") as f:
            f.write(record)

    def profile_name(self):
        """A user whose local application data folder the ANSI code page cannot spell (Cyrillic
        and Chinese letters): the cache lives there while the service is down, the earlier
        version's cache beside the DLL is taken over into it, and both plays go after a
        restart."""
        self.set_up()
        self.use_local_app_data(PROFILE_FOLDER)
        self.service.start()
        self.plant_leftover_cache()
        self.register_with_account()
        self.play_while_service_down()
        size = os.path.getsize(self.cache_file()) if os.path.exists(self.cache_file()) else 0
        check(size == 2 * CACHE_RECORD_SIZE,
              "the leftover and the new play are in the cache file in %s (%d bytes)"
              % (PROFILE_FOLDER, size))
        check(os.listdir(self.plugin_dir) == ["wmp_zimbler.dll"],
              "the plug-in's folder holds the DLL alone: %r" % os.listdir(self.plugin_dir))
        check("Data folder " + windows_data_folder(PROFILE_FOLDER, self.args.bits)
              in self.log_text(encoding="utf-8"), "the debug log names the data folder")
        check(self.service.records() == [], "nothing reached the service while it was down")

        self.send_cache_after_restart()
        plays = sorted((r["artist"], r["title"]) for r in self.service.records())
        check(plays == [("Cached Band", "Offline"), ("Earlier Version", "Left Behind")],
              "both plays were sent when the service came back: %r" % (plays,))
        check(not os.path.exists(self.cache_file()), "the cache file is gone once sent")

    def use_local_app_data(self, name):
        """Makes C:\\users\\<user>\\<name> the user's local application data folder, as a
        profile of that name would, and the scenario's data folder the plug-in's in it. A .reg
        file in UTF-16 carries the name whatever the locale of the Wine tools' command lines."""
        windows_folder = "C:\\users\\%s\\%s" % (getpass.getuser(), name)
        reg = os.path.join(self.work, "local-app-data.reg")
        with open(reg, "w", encoding="utf-16", newline="\r\n") as f:
            f.write("Windows Registry Editor Version 5.00\n\n[%s]\n\"Local AppData\"=\"%s\"\n"
                    % (USER_SHELL_FOLDERS, windows_folder.replace("\\", "\\\\")))
        self.wine("regedit", "/s", windows_path(reg))
        self.data_dir = data_folder(self.prefix, self.args.bits, name)

    def shutdown(self):
        self.set_up()
        self.service.start()
        self.register_with_account()
        # The service holds the submission long enough for the host to release the plug-in while
        # it is in flight; the host learns of its arrival through a file the scenario writes.
        harkvale_service.control("POST", "/_faults", {"on": "submit", "delay": 8},
                                 address=self.args.address)
        arrived = os.path.join(self.work, "arrived.txt")

        def note_the_submission():
            deadline = time.time() + 120
            while time.time() < deadline and not any(
                    r["method"] == "POST" for r in self.service.requests()):
                time.sleep(0.05)
            with open(arrived, "w") as f:
                f.write("POST arrived\n")

        threading.Thread(target=note_the_submission, daemon=True).start()
        # From before the release until the module may go, the host asks DllCanUnloadNow over
        # and over on a thread of its own and holds each answer against the threads the module
        # has started.
        result = self.host("\n".join([
            "logfile " + windows_path(arrived),
            "create", "watchthreads", "setcore",
            "item SourceURL=C:\\Music\\five.mp3|Author=Slow|Title=Answer|Album=Late|Duration=30",
            "state 3", "await 60 1 POST arrived",
            "unloadwatch start",
            "setcore null",
            "release 2000",
            "canunload S_FALSE",
            "unloadable 40",
            "unloadwatch end",
        ]))
        check(result.returncode == 0,
              "release while a request is in flight returns at once, the module stays loaded "
              "until the request thread has ended (DllCanUnloadNow never answers S_OK while a "
              "thread of the module runs), and the host exits cleanly")
        submits = [r for r in self.service.requests() if r["method"] == "POST"]
        check(len(submits) == 1, "the submission was in flight when the plug-in was released")
        check(os.path.exists(self.cache_file()) and os.path.getsize(self.cache_file()) == 803,
              "the aborted submission kept its play in the cache file")


def exit_code(action, tear_down):
    """0 when `action` passes every check, 1 when one fails; `tear_down` runs either way."""
    try:
        action()
        return 0
    except Failure:
        return 1
    finally:
        tear_down()


def add_host_arguments(parser):
    """The arguments of a run of the test player host in a prefix of its own."""
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--bits", type=int, default=64)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the working folder")


def skip_unless_32bit_runs(bits, why=None):
    """Skips a run of `bits` 32 where 32-bit programs cannot run here: prints "SKIPPED: " and
    `why` (by default tests/support/can-run-32bit's reason) and exits 77."""
    if int(bits) != 32:
        return
    sys.stdout.flush()
    probe = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                         "can-run-32bit")
    skipped = subprocess.call([probe, "--skip"] + ([why] if why else []))
    if skipped:
        sys.exit(skipped)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario",
                        choices=["registration", "server", "first_run", "adapter", "play", "cache",
                                 "leftover", "profile_name", "shutdown", "start"])
    parser.add_argument("--address", required=True, help="the service's loopback address")
    add_host_arguments(parser)
    args = parser.parse_args()
    skip_unless_32bit_runs(args.bits)
    scenario = Scenario(args)
    return exit_code(getattr(scenario, args.scenario), scenario.tear_down)


if __name__ == "__main__":
    sys.exit(main())
