#!/usr/bin/env python3
"""Ctrl+C during a scan that holds its targets' threads suspended.

Under Wine a console program learns of Ctrl+C the way it does from a
terminal: the Unix side sends the Wine process SIGINT, which Wine hands to
its console control handler (tests/WINE-NOTES.md). The check starts the
hooked scan target, starts `corvalent-cli scan --all --suspend --ndjson -`,
sends the interrupt as soon as the first process is reported (the next one
is being scanned then), and then wants: a program that ended by itself,
with exit code 1 or 3; a stream whose every line parses, with a process
whose scan the user stopped and a summary; and no suspended thread anywhere
in the prefix.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def wait_for(predicate, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    fail("no " + what + " within %d seconds" % seconds)


def text_of(path):
    with open(path, encoding="utf-8", errors="replace") as file:
        return file.read()


def main():
    parser = argparse.ArgumentParser()
    for option in ("--wine-exec", "--lane", "--cli", "--target", "--suspended-threads"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="corvalent-stop-")
    target_log = os.path.join(folder, "target.log")
    stream = os.path.join(folder, "stream.ndjson")
    # Output to regular files: wine-exec then runs the Wine process itself, so its pid is the one to signal.
    with open(target_log, "w") as output:
        target = subprocess.Popen([args.wine_exec, args.lane, args.target, "hooked"], stdout=output,
                                  stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: "ready" in text_of(target_log).split(), 300, "ready scan target")
        with open(stream, "w") as output:
            scan = subprocess.Popen([args.wine_exec, args.lane, args.cli, "scan", "--all", "--suspend", "--ndjson", "-"],
                                    stdout=output, stderr=subprocess.DEVNULL)
        wait_for(lambda: text_of(stream).count("\n") >= 2, 120, "first process line of the stream")
        scan.send_signal(signal.SIGINT)
        try:
            code = scan.wait(timeout=120)
        except subprocess.TimeoutExpired:
            scan.kill()
            fail("the console program did not end after Ctrl+C")

        lines = []
        for number, line in enumerate(text_of(stream).splitlines(), 1):
            try:
                lines.append(json.loads(line))
            except ValueError:
                fail("line %d is not one JSON object: %r" % (number, line[:200]))
        if code not in (1, 3):
            fail("exit code %d after Ctrl+C (1 or 3 expected)" % code)
        if not lines or lines[-1].get("type") != "summary":
            fail("the stream has no summary line: the report was not completed")
        stopped = [line for line in lines if line.get("error") == "stopped by the user"]
        if not stopped:
            fail("no scan was stopped by the user: the interrupt came too late, or was not taken (%r)" % lines[-1])

        check = subprocess.run([args.wine_exec, args.lane, args.suspended_threads], capture_output=True, timeout=120)
        if check.returncode != 0:
            fail("threads left suspended: " + check.stdout.decode("utf-8", "replace"))
        print("PASS: exit code %d, %d lines, the scan of %s stopped, %d processes stopped in all, no thread suspended"
              % (code, len(lines), stopped[0]["name"], lines[-1]["stopped"]))
    finally:
        target.terminate()
        target.wait(timeout=60)


if __name__ == "__main__":
    main()
