#!/usr/bin/env python3
"""Runs every GoogleTest program of a build whole: one process per program with
all its cases, instead of ctest's one process per case. Cases that pass alone
but fail beside the cases before them (state left behind in a module) show up
here. The programs, their environment and working folder are taken from ctest,
so the extra programs of tests/<folder>/tests.cmake run as ctest would run them.

Usage: scripts/test_whole.py [build folder] [-j N] [-R regex]
Exit status 0 when every program passed."""
import argparse
import json
import os
import re
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor


def programs(build):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], check=True,
                         capture_output=True, text=True).stdout
    found = {}
    for t in json.loads(out).get("tests", []):
        cmd = t.get("command") or []
        if not cmd or "--gtest_also_run_disabled_tests" not in cmd[1:]:
            continue  # not a case that ctest discovered (already a whole program, or no GoogleTest)
        env, wd = {}, None
        for p in t.get("properties", []):
            if p["name"] == "ENVIRONMENT":
                for kv in p["value"]:
                    k, _, v = kv.partition("=")
                    env[k] = v
            elif p["name"] == "WORKING_DIRECTORY":
                wd = p["value"]
        found.setdefault(cmd[0], (env, wd))
    return found


def run(exe, env, wd, timeout):
    full = dict(os.environ)
    full.update(env)
    start = time.monotonic()
    try:
        r = subprocess.run([exe], env=full, cwd=wd, capture_output=True, text=True, timeout=timeout,
                           stdin=subprocess.DEVNULL)
        code, out = r.returncode, r.stdout + r.stderr
    except subprocess.TimeoutExpired as e:
        code, out = "timeout", (e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
    return exe, code, out, time.monotonic() - start


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(top, "build"))
    ap.add_argument("-j", type=int, default=os.cpu_count() or 2)
    ap.add_argument("-R", default="", help="only programs whose path matches this regex")
    ap.add_argument("--timeout", type=int, default=900)
    a = ap.parse_args()
    progs = {k: v for k, v in programs(a.build).items() if re.search(a.R, k)}
    if not progs:
        print("no GoogleTest programs found in %s" % a.build, file=sys.stderr)
        return 1
    passed, failed = 0, []
    with ThreadPoolExecutor(max_workers=a.j) as pool:
        jobs = [pool.submit(run, exe, env, wd, a.timeout) for exe, (env, wd) in sorted(progs.items())]
        for j in jobs:
            exe, code, out, secs = j.result()
            name = os.path.basename(exe)
            if code == 0:
                passed += 1
                print("ok     %-50s %6.1f s" % (name, secs), flush=True)
            else:
                failed.append(name)
                print("FAILED %-50s %6.1f s (exit %s)" % (name, secs, code), flush=True)
                lines = out.splitlines()
                bad = [l for l in lines if "[  FAILED  ]" in l or "ERROR: " in l or "runtime error" in l]
                tail = "\n".join((bad or lines)[-40:])
                print(tail, flush=True)
    print("%d passed, %d failed" % (passed, len(failed)))
    for f in failed:
        print("  failed: " + f)
    return 0 if not failed else 1


if __name__ == "__main__":
    sys.exit(main())
