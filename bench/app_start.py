#!/usr/bin/env python3
"""The application's start against a bare WebKitGTK window showing the same page.

Run from the repository's top after `scripts/build release orvane bare-webview`:
    python3 bench/app_start.py [--rounds 15] [--build build/release] [--program PATH]
                               [--state-root FOLDER]

exec -> page ready, in both: from the moment the program is started to the page's first request
over its bridge (the page's script loaded, run and asking for its data). The application's is
the first "bridge_message" its log records; the bare window's (bench/bare_webview.cpp, the page's
folder beside the program) the moment its stand-in bridge takes the first request, which it
prints. Rounds alternate the two, each start a new process, under one X server and one dbus
session of this script's own. The application runs on an empty state root of its own (under
$TMPDIR, removed at the end), or on a copy of --state-root (a folder holding home/, config/,
data/, state/ as a session left them, such as one with 30 tasks).

Printed: min / median / p90 / max of each (the application's also by phase, from its log: exec ->
the runtime's start, -> the page's load asked of the web view, -> the page's first request), and
the ratios of the medians and of the p90s.
Every process started is ended by its PID.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def p90(values):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(0.9 * (len(s) - 1))))]


def spread(values):
    return (f"{min(values):.0f} / {statistics.median(values):.0f} / {p90(values):.0f} / {max(values):.0f} ms"
            f" (n={len(values)})")


def environment(root):
    env = dict(os.environ)
    env.update(HOME=f"{root}/home", XDG_CONFIG_HOME=f"{root}/config", XDG_CACHE_HOME=f"{root}/cache",
               XDG_DATA_HOME=f"{root}/data", XDG_STATE_HOME=f"{root}/state", XDG_RUNTIME_DIR=f"{root}/r",
               TMPDIR=f"{root}/tmp", DUREZI_ZAD_LOG_DIR=f"{root}/log")
    return env


def make_root(root, seed):
    if seed:
        shutil.copytree(seed, root, symlinks=True, dirs_exist_ok=True)
        # The start is read from this run's log alone.
        shutil.rmtree(f"{root}/log", ignore_errors=True)
    for d in ("home", "config", "cache", "data", "state", "r", "tmp", "log"):
        os.makedirs(f"{root}/{d}", exist_ok=True)
    for d in (root, f"{root}/r", f"{root}/tmp"):
        os.chmod(d, 0o700)


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def start_marks(log, deadline):
    """The wall clock of the application's marks in its log: the runtime's start ("runtime.init"),
    the page's load asked of the web view ("webview.load") and the page's first request (the first
    "bridge_message"); None until the last is there."""
    while time.monotonic() < deadline:
        marks = {}
        try:
            with open(log) as f:
                for line in f:
                    if '"name":"runtime.init"' in line and "init" not in marks:
                        marks["init"] = json.loads(line)["timestamp_ns"]
                    elif '"name":"webview.load"' in line and "load" not in marks:
                        marks["load"] = json.loads(line)["timestamp_ns"]
                    elif '"event":"bridge_message"' in line:
                        marks["ready"] = json.loads(line)["timestamp_ns"]
                        return marks
        except FileNotFoundError:
            pass
        time.sleep(0.005)
    return None


def app_once(program, root, seed):
    shutil.rmtree(root, ignore_errors=True)
    make_root(root, seed)
    log = f"{root}/log/durezi-zad.jsonl"
    started = time.time_ns()
    process = subprocess.Popen([program], env=environment(root), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        marks = start_marks(log, time.monotonic() + 60)
    finally:
        stop(process)
    if marks is None or "init" not in marks or "load" not in marks:
        raise RuntimeError("the application's page sent no request within 60 s")
    return {"total": (marks["ready"] - started) / 1e6, "exec_to_init": (marks["init"] - started) / 1e6,
            "init_to_load": (marks["load"] - marks["init"]) / 1e6, "load_to_ready": (marks["ready"] - marks["load"]) / 1e6}


def bare_once(bare, folder, root):
    env = environment(root)
    started = time.time_ns()
    out = subprocess.run([bare, folder], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         timeout=60, check=True, text=True).stdout
    return (int(out.split()[0]) - started) / 1e6


def start_keyring(root):
    """The credential store as a desktop session has it running: gnome-keyring's secrets component
    with a throw-away password, its files and those of any service the bus starts under ROOT.
    Returns its PID (None when it did not come up)."""
    make_root(root, None)
    env = environment(root)
    subprocess.run(["dbus-update-activation-environment", "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                    "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"], env=env, check=True)
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], env=env,
                   input=f"orvane-start-{os.getpid()}", text=True, stdout=subprocess.DEVNULL, check=True)
    for _ in range(200):
        reply = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                "string:org.freedesktop.secrets"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True).stdout
        for word in reply.split():
            if word.isdigit():
                return int(word)
        time.sleep(0.05)
    return None


def inner(args):
    scratch = tempfile.mkdtemp(prefix="orv-start.")
    keyring = None
    try:
        keyring = start_keyring(f"{scratch}/keyring")
        program = os.path.abspath(args.program or f"{args.build}/app/main/orvane")
        folder = os.path.join(os.path.dirname(program), "frontend", "dist")
        bare = os.path.abspath(f"{args.build}/bench/bare-webview")
        bare_root = f"{scratch}/bare"
        make_root(bare_root, None)
        app_times, bare_times = [], []
        # One start of each first, not counted: the first start of a program after a build pays
        # for reading its files into the page cache.
        app_once(program, f"{scratch}/app", args.state_root)
        bare_once(bare, folder, bare_root)
        for i in range(args.rounds):
            pair = [("app", lambda: app_once(program, f"{scratch}/app", args.state_root)),
                    ("bare", lambda: bare_once(bare, folder, bare_root))]
            if i % 2 == 1:
                pair.reverse()
            for name, run in pair:
                (app_times if name == "app" else bare_times).append(run())
        load = os.getloadavg()
        print(f"load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
        print(f"application: {spread([a['total'] for a in app_times])}")
        for phase, what in (("exec_to_init", "exec -> the runtime's start"),
                            ("init_to_load", "the runtime's start -> the page's load asked"),
                            ("load_to_ready", "the page's load asked -> its first request")):
            print(f"  {what}: {spread([a[phase] for a in app_times])}")
        print(f"bare window: {spread(bare_times)}")
        totals = [a["total"] for a in app_times]
        print(f"ratio of the medians {statistics.median(totals) / statistics.median(bare_times):.2f}x, "
              f"of the p90s {p90(totals) / p90(bare_times):.2f}x")
    finally:
        if keyring is not None:
            try:
                os.kill(keyring, signal.SIGTERM)
            except ProcessLookupError:
                pass
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--build", default=f"{TOP}/build/release")
    parser.add_argument("--program", metavar="PATH", help="the orvane program (its folder holds the page)")
    parser.add_argument("--state-root", metavar="FOLDER", help="a state root to copy for each start")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inner:
        return inner(args)
    # Under an X server and a dbus session of this run's own.
    command = [sys.executable, os.path.abspath(__file__), "--inner", "--rounds", str(args.rounds),
               "--build", os.path.abspath(args.build)]
    if args.program:
        command += ["--program", os.path.abspath(args.program)]
    if args.state_root:
        command += ["--state-root", os.path.abspath(args.state_root)]
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    return subprocess.call(["dbus-run-session", "--", f"{TOP}/cmake/with_display.sh", "-screen", "1280x900x24"]
                           + command, env=env)


if __name__ == "__main__":
    sys.exit(main() or 0)
