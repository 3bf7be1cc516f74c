#!/usr/bin/env python3
"""The Velociraptor artifact against the real program under Wine.

The artifact's YAML must parse and hold what Velociraptor needs; the command
it runs (its scan arguments with every parameter at its default, in the
order its Arguments chain adds them) runs here against the hooked scan
target; and the column names its Findings and Processes sources read
("Record.x AS Column", "_value.x AS Column") are applied to the lines the
program wrote, as the artifact's queries apply them: every line must be one
JSON object, and the rows must name the target's hooks.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import yaml

COLUMN = re.compile(r"\b(Record|_value)\.([A-Za-z_][\w.]*)\s+AS\s+(\w+)")


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def load_artifact(path):
    with open(path, encoding="utf-8") as file:
        text = file.read()
    if re.search(r"\b(https?|ftp|smb)://", text):
        fail("the artifact names a download address")
    artifact = yaml.safe_load(text)
    if artifact.get("name") != "Windows.Memory.Corvalent" or artifact.get("type") != "CLIENT":
        fail("name or type: %r, %r" % (artifact.get("name"), artifact.get("type")))
    tools = artifact.get("tools") or []
    if [tool.get("name") for tool in tools] != ["CorvalentCli"]:
        fail("tools: %r" % tools)
    if "EXECVE" not in (artifact.get("required_permissions") or []):
        fail("execve is used but EXECVE is not required")
    sources = {source["name"]: source["query"] for source in artifact["sources"]}
    if set(sources) != {"Findings", "Processes", "Report"}:
        fail("sources: %r" % sorted(sources))
    for source in artifact["sources"]:
        if "precondition" in source:
            fail("a source precondition would run the sources apart: they share the program's one run")
    parameters = {p["name"]: p for p in artifact["parameters"]}
    for name in ("ProcessRegex", "ExcludeProcesses", "ExcludeModules", "Baseline", "Suspend", "TimeoutSeconds",
                 "ScanArguments"):
        if name not in parameters:
            fail("no parameter " + name)
    if parameters["Suspend"].get("default") not in ("N", "n", "false", "FALSE", None):
        fail("--suspend must be off by default")
    return sources, parameters


def default_command(parameters):
    """What the Arguments chain gives when every parameter keeps its default."""
    arguments = json.loads(parameters["ScanArguments"]["default"])
    timeout = int(parameters["TimeoutSeconds"]["default"])
    if timeout:
        arguments.append("--timeout=%d" % timeout)
    for empty in ("ExcludeProcesses", "ExcludeModules"):
        if json.loads(parameters[empty]["default"]):
            fail(empty + " must be empty by default")
    if arguments[:4] != ["scan", "--all", "--ndjson", "-"]:
        fail("the artifact does not run scan --all --ndjson -: %r" % arguments)
    return arguments


def columns(query):
    found = COLUMN.findall(query)
    if not found:
        fail("no column names in the query")
    return found


def value(record, finding, origin, path):
    current = record if origin == "Record" else finding
    for part in path.split("."):
        if not isinstance(current, dict):
            return None
        current = current.get(part)
    return current


def rows_of(records, query, process_regex, per_finding):
    regex = re.compile(process_regex)
    rows = []
    for record in records:
        if record.get("type") != "process" or not regex.search(record.get("name", "")):
            continue
        for finding in record.get("findings", []) if per_finding else [None]:
            rows.append({name: value(record, finding, origin, path) for origin, path, name in columns(query)})
    return rows


def start_target(wine_exec, lane, target, output):
    process = subprocess.Popen([wine_exec, lane, target, "hooked"], stdout=output, stderr=subprocess.DEVNULL)
    deadline = time.time() + 300
    while time.time() < deadline:
        with open(output.name, encoding="utf-8", errors="replace") as lines:
            if "ready" in (line.strip() for line in lines):
                return process
        if process.poll() is not None:
            break
        time.sleep(0.5)
    process.kill()
    fail("the scan target did not become ready")


def main():
    parser = argparse.ArgumentParser()
    for option in ("--artifact", "--wine-exec", "--lane", "--cli", "--target"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()

    sources, parameters = load_artifact(args.artifact)
    command = default_command(parameters)
    with tempfile.NamedTemporaryFile("w+", suffix=".log", delete=False) as target_output:
        target = start_target(args.wine_exec, args.lane, args.target, target_output)
    try:
        run = subprocess.run([args.wine_exec, args.lane, args.cli] + command, capture_output=True, timeout=600)
    finally:
        target.terminate()
        target.wait(timeout=60)
        os.unlink(target_output.name)

    records = []
    for number, line in enumerate(run.stdout.decode("utf-8").splitlines(), 1):
        try:
            records.append(json.loads(line))
        except ValueError:
            fail("line %d of standard output is not one JSON object: %r" % (number, line[:200]))
    if run.returncode != 1:
        fail("exit code %d, not 1 (findings); standard error:\n%s" % (run.returncode, run.stderr.decode("utf-8", "replace")))
    if not records or records[0].get("type") != "scan" or records[-1].get("type") != "summary":
        fail("the stream does not begin with its scan line and end with its summary")

    regex = parameters["ProcessRegex"]["default"]
    findings = rows_of(records, sources["Findings"], regex, per_finding=True)
    processes = rows_of(records, sources["Processes"], regex, per_finding=False)
    # The target is found by its name: its Windows process id is not the Unix one.
    ours = [row for row in findings if row["ProcessName"] == os.path.basename(args.target)]
    if not ours:
        fail("no Findings row for the scan target")
    for row in ours:
        for column in ("Pid", "ProcessName", "Module", "Function", "Type", "Kind", "Id"):
            if row.get(column) in (None, ""):
                fail("Findings row without %s: %r" % (column, row))
    if not any(row["Destination"] for row in ours):
        fail("no Findings row says where a hook leads")
    if len(processes) != records[-1]["processes"]:
        fail("%d Processes rows for %d processes" % (len(processes), records[-1]["processes"]))
    for row in processes:
        if row["Status"] is None or row["Complete"] is None:
            fail("Processes row without its status or coverage: %r" % row)
    if "ReturnCode AS ExitCode" not in sources["Report"] or "upload(" not in sources["Report"]:
        fail("the Report source gives no exit code or no upload")
    print("PASS: %d lines, %d Findings rows (%d of the scan target), %d Processes rows"
          % (len(records), len(findings), len(ours), len(processes)))


if __name__ == "__main__":
    main()
