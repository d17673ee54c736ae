#!/usr/bin/env python3
"""Starts the service extracted from the package under ROOT as the unit would: in the
configuration directory, after `scanbridgectl check-config`, with a notification socket.
The packaged configuration's log and photo directories are moved into ROOT first (what
the maintainer script makes on a real host); every device address in it is on loopback.
Checks READY=1, the status text and the three start lines, then kills the process by PID."""
import json
import os
import socket
import subprocess
import sys

root = sys.argv[1]
etc = os.path.join(root, "etc/scanbridge")
ctl = os.path.join(root, "usr/bin/scanbridgectl")
service = os.path.join(root, "usr/bin/scanbridge")


def fail(message):
    sys.exit("package test: " + message)


config_path = os.path.join(etc, "config.json")
config = json.load(open(config_path))
for section, key in [("log", "directory"), ("camera", "data_dir"), ("camera", "watch_dir_base"),
                     ("http_server", "data_dir")]:
    moved = root + config[section][key]
    os.makedirs(moved, exist_ok=True)
    config[section][key] = moved
with open(config_path, "w") as out:
    json.dump(config, out, ensure_ascii=False, indent=2)

check = subprocess.run([ctl, "check-config"], cwd=etc, capture_output=True, text=True, timeout=60)
if check.returncode != 0:
    fail("check-config of the packaged configuration failed:\n" + check.stdout + check.stderr)
version = subprocess.run([ctl, "version"], capture_output=True, text=True, timeout=60, check=True).stdout.rstrip("\n")

notify_path = os.path.join(root, "notify")
notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
notify.bind(notify_path)
notify.settimeout(30)
env = dict(os.environ, NOTIFY_SOCKET=notify_path)
with open(os.path.join(root, "stdout"), "wb") as out, open(os.path.join(root, "stderr"), "wb") as err:
    process = subprocess.Popen([service], cwd=etc, env=env, stdout=out, stderr=err)
try:
    try:
        ready = notify.recv(4096).decode()
    except socket.timeout:
        fail("no notification within 30 s; exit status %s" % process.poll())
    if ready != "READY=1\nSTATUS=running (protocol s7), no container reported yet":
        fail("unexpected notification: %r" % ready)
    # The start lines are written before the station starts, so they are in the file now.
    log = open(os.path.join(config["log"]["directory"], "main.log"), encoding="utf-8").read().splitlines()
    start = [(line["level"], line["msg"]) for line in map(json.loads, log[:3])]
    # The version line is the newest release-note heading and its summary, which the build
    # writes for the commit built: "## <id> <time> build: <the version scanbridgectl prints>".
    wanted = [("info", "扫码枪监控程序启动"), ("info", "version: ## … build: " + version), ("info", "protocol: s7")]
    if len(start) == 3 and start[1][0] == "info":
        text = start[1][1]
        if text.startswith("version: ## ") and text.endswith(" build: " + version):
            start[1] = wanted[1]
    if start != wanted:
        fail("start lines %r, wanted %r" % (start, wanted))
    if process.poll() is not None:
        fail("the service ended with status %s" % process.returncode)
finally:
    process.kill()
    process.wait()
