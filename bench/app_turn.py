#!/usr/bin/env python3
"""The application's turn against engine-host's, and the web process's CPU with many tasks.

Run from the repository's top after `scripts/build release orvane workbench-driver fake-provider
engine-host`:
    python3 bench/app_turn.py [--turns 28] [--engine-runs 15] [--build build/release] [--program PATH]
                              [--driver PATH] [--seed-tasks N] [--strace FILE | --perf FILE]

One exchange, the same in both: the fake provider (tests/fixtures/scenarios/workbench.json)
answers the prompt with one Bash call (cat notes.txt), then with the answer.

- The application: the workbench driver runs it under its own X server (the session script of
  the e2e tests, in a dbus session of its own, a keyring daemon, the fake provider), seeds the
  fake model and plays --turns tasks of one turn each in full access (scenario "turns"): Send ->
  outcome shown (the page's clock, a mutation observer) and Send -> the first request the
  provider logs (its clock mapped onto the wall clock by a probe request just before Send).
  Then a new run of the application on the same state root, the page shown and ten seconds
  idle (scenario "idle"): the web process's CPU over that time, with the --turns tasks listed.
- --seed-tasks N (build `history-seed` too): the state root's history file starts with N full
  tasks of 16 completed Runs each in a workspace of their own (bench/history_seed.h, the seeding
  of history_turn_bench), so that the turns run with the workbench full; a workbench holds at
  most 50 tasks, so N + --turns must not pass 50 (47 seeded leave 3 turns).
- engine-host: --engine-runs runs of the same prompt against a fake provider of its own, half
  before the application's turns and half after: exec -> exit, and exec -> the first request.

After the figures, the phases of a turn (turn_phases: the application's log laid beside the
provider's request log) as medians over the turns.

Every figure is printed as min / median / max. The state root is a folder under $TMPDIR, removed
at the end whatever way the run ends; every process started is ended by its PID.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROMPT = "What do the notes in notes.txt say about building and testing?"
NOTES = "build: bash scripts/build ci|release [targets...]\ntest: bash scripts/test\n"


def spread(values):
    if not values:
        return "none"
    return f"{min(values):.1f} / {statistics.median(values):.1f} / {max(values):.1f} ms (n={len(values)})"


def probe(port):
    """An empty POST /probe; the wall clock in microseconds once its head is sent."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"POST /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        sent = time.time_ns() // 1000
        while s.recv(4096):
            pass
    return sent


def logged(path):
    out = []
    with open(path) as f:
        for line in f:
            entry = json.loads(line)
            out.append((entry["target"], entry["arrival_us"]))
    return out


# The phases of a turn, in order: (name, what it spans).
PHASES = [
    ("click", "Send -> the create message at the UI thread"),
    ("create", "the create handled (its durable save)"),
    ("page", "the create's reply -> the run message"),
    ("run", "the run handled (its durable save)"),
    ("first", "the run's reply -> the first provider request"),
    ("pull1", "the first pull's head handled (its build)"),
    ("tool", "first -> second provider request"),
    ("end", "second request -> the last pull's head message (the Run's end, the fold, their saves)"),
    ("build", "the last pull's head handled (its build)"),
    ("chunks", "its head's reply -> its last chunk answered"),
    ("shown", "the last chunk answered -> outcome shown (the page's decode, parse and render)"),
]


def turn_phases(log_path, requests_path, printed):
    """Per turn, the PHASES in ms, from the application's log (each bridge request's arrival and
    its dispatch; the create, the run, a snapshot head and a chunk told apart by the request's
    and the reply's sizes) and the provider's request log. A turn whose log does not show each step is left out."""
    turns = [(float(s), int(o), float(w)) for w, s, o in
             re.findall(r"send_to_outcome_ms ([\d.]+) .*?send_wall_ms ([\d.]+) provider_offset_us (\d+)", printed)]
    requests = []
    with open(requests_path) as f:
        for line in f:
            entry = json.loads(line)
            if entry["target"] != "/probe":
                requests.append(entry["arrival_us"])
    records = []
    with open(log_path) as f:
        for line in f:
            entry = json.loads(line)
            records.append((entry["timestamp_ns"] / 1e6, entry.get("name"), entry.get("fields") or {}))
    rows = []
    for send, offset, outcome in turns:
        provider = [(a + offset) / 1000 - send for a in requests]
        provider = [t for t in provider if 0 < t < outcome]
        handled, arrived = [], None
        for at, name, fields in records:
            t = at - send
            if t < -1 or t > outcome + 1:
                continue
            if fields.get("event") == "bridge_message":
                arrived = t
            elif name == "bridge.dispatch" and arrived is not None:
                handled.append((arrived, t, fields.get("request_bytes", 0), fields.get("response_bytes", 0)))
        create = [h for h in handled if 300 < h[2] < 400]
        run = [h for h in handled if 150 < h[2] < 250]
        heads = [h for h in handled if 55 <= h[2] <= 70 and h[3] < 200]
        chunks = [h for h in handled if 90 <= h[2] < 150 and h[3] >= 1000]
        if not (create and run and heads and chunks and len(provider) >= 2):
            continue
        c, r, h1, h2, last = create[0], run[0], heads[0], heads[-1], chunks[-1]
        rows.append({"click": c[0], "create": c[1] - c[0], "page": r[0] - c[1], "run": r[1] - r[0],
                     "first": provider[0] - r[1], "pull1": h1[1] - h1[0], "tool": provider[1] - provider[0],
                     "end": h2[0] - provider[1], "build": h2[1] - h2[0], "chunks": last[1] - h2[1],
                     "shown": outcome - last[1]})
    return rows


def traced_turns(prefix):
    """Per turn of the traced sessions, on the UI thread (the first thread of a trace, where the
    application runs): (fsync and fdatasync calls, replaces of the history store). A turn runs from
    one probe connect to the next; the last turn of a session is left out (its end is the shutdown)."""
    out = []
    directory, base = os.path.split(prefix)
    for name in sorted(os.listdir(directory or ".")):
        if not name.startswith(base + "."):
            continue
        ui, turns = None, []
        with open(os.path.join(directory, name)) as f:
            for line in f:
                parts = line.split(None, 2)
                if len(parts) < 3:
                    continue
                ui = ui or parts[0]
                if parts[0] != ui:
                    continue
                call = parts[2]
                if call.startswith("connect(") and "AF_INET" in call:
                    turns.append([0, 0])
                elif turns and call.startswith(("fsync(", "fdatasync(")):
                    turns[-1][0] += 1
                elif turns and call.startswith("renameat(") and '"workbench-history.store"' in call:
                    turns[-1][1] += 1
        out += turns[:-1]
    return out


def engine_host_runs(build, root, runs):
    """runs of engine-host's exchange: (exec -> exit ms, exec -> first request ms) each."""
    fake = os.path.join(build, "tools/fake-provider/fake-provider")
    host = os.path.join(build, "tools/engine-host/engine-host")
    work = tempfile.mkdtemp(dir=root, prefix="eh.")
    workspace = os.path.join(work, "workspace")
    os.mkdir(workspace)
    with open(os.path.join(workspace, "notes.txt"), "w") as f:
        f.write(NOTES)
    port_file, log = os.path.join(work, "port"), os.path.join(work, "requests.jsonl")
    server = subprocess.Popen([fake, "--scenario", os.path.join(TOP, "tests/fixtures/scenarios/workbench.json"),
                               "--port-file", port_file, "--log", log], stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if os.path.exists(port_file) and os.path.getsize(port_file) > 0:
                break
            time.sleep(0.05)
        port = int(open(port_file).read().split()[0])
        env = dict(os.environ, BENCH_FAKE_KEY="sk-bench-fake", HOME=work)
        whole, first = [], []
        for _ in range(runs):
            sent = probe(port)
            before = len(logged(log))
            start = time.time_ns() // 1000
            done = subprocess.run([host, "--workspace", workspace, "--family", "messages",
                                   "--base-url", f"http://127.0.0.1:{port}/v1/messages", "--model", "zoziri-sonnet-4-5",
                                   "--permission-mode", "full_access",
                                   "--key-env", "BENCH_FAKE_KEY", "--prompt", PROMPT],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            end = time.time_ns() // 1000
            if done.returncode != 0 or '"stop_reason":1' not in done.stdout.replace(" ", ""):
                sys.exit(f"engine-host failed ({done.returncode}): {done.stdout[-400:]} {done.stderr[-400:]}")
            entries = logged(log)
            offset = sent - [a for t, a in entries if t == "/probe"][-1]
            requests = [a + offset for t, a in entries[before:] if t != "/probe"]
            whole.append((end - start) / 1000)
            first.append((requests[0] - start) / 1000)
        return whole, first
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait()


def seed_history(build, session, tasks):
    """The session's history file with `tasks` full tasks, where the application reads it
    ($XDG_DATA_HOME/Orvane). They belong to a workspace of their own ($session/seeded): the turns'
    workspace is chosen through the page's folder dialog as in an empty root, which grants it."""
    folder = os.path.join(session, "data", "Orvane", "workbench")
    os.makedirs(folder, 0o700)
    seeded = os.path.join(session, "seeded")
    os.mkdir(seeded, 0o700)
    done = subprocess.run([os.path.join(build, "bench/history-seed"), str(tasks), seeded,
                           os.path.join(folder, "workbench-history.store")], stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"seeding the history failed ({done.returncode}): {done.stderr[-400:]}")


def application(build, root, turns, trace, profile, program=None, driver=None, seed_tasks=0, call_graph="fp"):
    session = os.path.join(root, "app")
    os.mkdir(session, 0o700)
    if seed_tasks:
        seed_history(build, session, seed_tasks)
    env = dict(os.environ, ORVANE_BENCH_TURNS=str(turns))
    driver = driver or os.path.join(build, "tests/e2e/workbench-driver")
    if trace:
        # The driver (the application runs in it) under strace: the calls that reach the disk
        # and the probe's connect, which marks each turn's start on the UI thread.
        wrapper = os.path.join(root, "traced-driver")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec strace -f -tt -T -y -e trace=fsync,fdatasync,openat,rename,renameat,renameat2,connect "
                    f"-o {trace}.$$ {driver} \"$@\"\n")
        os.chmod(wrapper, 0o700)
        driver = wrapper
    elif profile:
        # The driver under perf record (call graphs), its samples to FILE.PID, stamped with the
        # wall clock so that they can be laid beside the application's log (--keep-log).
        wrapper = os.path.join(root, "profiled-driver")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec perf record -e cpu-clock:u -F 1999 -k CLOCK_REALTIME --call-graph {call_graph} "
                    f"-o {profile}.$$ {driver} \"$@\"\n")
        os.chmod(wrapper, 0o700)
        driver = wrapper
    done = subprocess.run(
        ["dbus-run-session", "--", "bash", os.path.join(TOP, "tests/e2e/workbench/workbench_session.sh"), "drive",
         session, os.path.join(build, "tools/fake-provider/fake-provider"),
         driver, program or os.path.join(build, "app/main/orvane"),
         os.path.join(TOP, "tests/fixtures/scenarios/workbench.json"), "turns", "idle"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"the application's session failed ({done.returncode}):\n{done.stdout[-2000:]}\n{done.stderr[-3000:]}")
    rows = [tuple(map(float, m)) for m in
            re.findall(r"turn \d+: send_to_outcome_ms ([\d.]+) send_to_first_request_ms ([\d.-]+)", done.stdout)]
    idle = re.search(r"idle: web process CPU ([\d.]+) s", done.stdout)
    return rows, float(idle.group(1)) if idle else None, done.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--turns", type=int, default=28)
    parser.add_argument("--engine-runs", type=int, default=15)
    parser.add_argument("--build", default=os.path.join(TOP, "build/release"))
    parser.add_argument("--program", metavar="PATH",
                        help="the orvane program the driver is given (its folder holds the page; default the build's), "
                             "e.g. a link beside another bundle of the page, to compare two pages with one build")
    parser.add_argument("--driver", metavar="PATH",
                        help="the workbench driver to run (default the build's), e.g. a copy of an earlier build's, to "
                             "compare two drivers with one program")
    parser.add_argument("--strace", metavar="FILE",
                        help="run the application's sessions under strace -f -tt -T -y, their logs to FILE.PID (a profile, "
                             "not a figure: the times are strace's); prints the UI thread's fsyncs and history "
                             "replaces per turn")
    parser.add_argument("--keep-log", metavar="FILE", help="copy the application's log (one JSON record a line) to FILE, the provider's "
                        "request log to FILE.requests, the driver's output to FILE.turns")
    parser.add_argument("--perf", metavar="FILE", help="run the application's sessions under perf record -g, "
                        "their samples to FILE.PID")
    parser.add_argument("--perf-call-graph", default="fp", metavar="MODE",
                        help="perf record's --call-graph with --perf (fp, or dwarf for a release build without frame "
                             "pointers); the samples carry the wall clock (-k CLOCK_REALTIME), as the log's records do")
    parser.add_argument("--seed-tasks", type=int, default=0, metavar="N",
                        help="start the state root with N full tasks of 16 Runs in the workspace (at most 50 - --turns)")
    args = parser.parse_args()
    if args.seed_tasks < 0 or args.seed_tasks + args.turns > 50:
        parser.error(f"--seed-tasks {args.seed_tasks} with --turns {args.turns}: a workbench holds at most 50 tasks")
    root = tempfile.mkdtemp(prefix="orv-turn.")
    os.chmod(root, 0o700)
    try:
        eh_whole, eh_first = engine_host_runs(args.build, root, args.engine_runs // 2)
        rows, idle_cpu, printed = application(args.build, root, args.turns,
                                     os.path.abspath(args.strace) if args.strace else None,
                                     os.path.abspath(args.perf) if args.perf else None,
                                     os.path.abspath(args.program) if args.program else None,
                                     os.path.abspath(args.driver) if args.driver else None, args.seed_tasks,
                                     args.perf_call_graph)
        w, f = engine_host_runs(args.build, root, args.engine_runs - args.engine_runs // 2)
        eh_whole += w
        eh_first += f
        phases = turn_phases(os.path.join(root, "app/log/durezi-zad.jsonl"), os.path.join(root, "app/requests.jsonl"),
                             printed)
        if args.keep_log:
            shutil.copyfile(os.path.join(root, "app/log/durezi-zad.jsonl"), args.keep_log)
            shutil.copyfile(os.path.join(root, "app/requests.jsonl"), args.keep_log + ".requests")
            with open(args.keep_log + ".turns", "w") as f:
                f.write(printed)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    app_whole = [r[0] for r in rows]
    app_first = [r[1] for r in rows]
    if args.seed_tasks:
        print(f"the history started with {args.seed_tasks} full tasks of 16 Runs")
    print("turn  send->outcome ms  send->first request ms")
    for i, (a, b) in enumerate(rows, 1):
        print(f"{i:4d}  {a:16.1f}  {b:22.1f}")
    print(f"application, Send -> outcome shown:      {spread(app_whole)}")
    print(f"engine-host, exec -> exit:               {spread(eh_whole)}")
    if app_whole and eh_whole:
        print(f"  ratio of medians: {statistics.median(app_whole) / statistics.median(eh_whole):.2f}x")
    print(f"application, Send -> first request:      {spread(app_first)}")
    print(f"engine-host, exec -> first request:      {spread(eh_first)}")
    if app_first and eh_first:
        print(f"  difference of medians: {statistics.median(app_first) - statistics.median(eh_first):.1f} ms")
    k = min(5, len(app_whole) // 2)
    if k:
        print(f"tasks 1-{k}: {spread(app_whole[:k])}; tasks {len(app_whole) - k + 1}-{len(app_whole)}: "
              f"{spread(app_whole[-k:])}")
    if phases:
        print(f"phases of a turn, medians of {len(phases)} turns (ms):")
        for key, what in PHASES:
            print(f"  {key:7s} {statistics.median([p[key] for p in phases]):7.2f}  {what}")
    if idle_cpu is not None:
        print(f"web process CPU over the start and 10 s idle with {len(rows) + args.seed_tasks} tasks: {idle_cpu:.2f} s")
    if args.strace:
        traced = traced_turns(os.path.abspath(args.strace))
        if traced:
            def counts(values):
                return f"{min(values)} / {statistics.median(values):g} / {max(values)}"
            print(f"strace, per turn on the UI thread (n={len(traced)}): fsyncs {counts([t[0] for t in traced])}, "
                  f"history replaces {counts([t[1] for t in traced])}")


if __name__ == "__main__":
    main()
