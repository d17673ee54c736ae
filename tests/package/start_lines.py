#!/usr/bin/env python3
"""Two lines on one host from the package extracted under ROOT, as the template unit runs
them: `scanbridgectl new-line` makes ROOT/etc/scanbridge/{a,b}/config.json from the
packaged sample (different ports and directories); each line's directories are moved into
ROOT and its devices onto free loopback ports; each service runs in its own configuration
directory after its check, against its own simulated line (`linesim line`, a few boxes),
and every box must reach that line's WMS. A real Prometheus server, given the file
`scanbridgectl prometheus-targets` printed, must see both lines' metrics up.
Every process started here is killed by PID."""
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

root = sys.argv[1]
etc = os.path.join(root, "etc/scanbridge")
bindir = os.path.join(root, "usr/bin")
ctl = os.path.join(bindir, "scanbridgectl")
processes = []


def fail(message):
    sys.exit("package test (two lines): " + message)


def run_ctl(*args):
    return subprocess.run([ctl, *args, "--etc-dir", etc], capture_output=True, text=True, timeout=60)


def free_ports(count):
    """Distinct ports the kernel just had free on 127.0.0.1."""
    sockets = [socket.socket() for _ in range(count)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def start(args, cwd, name, env=None):
    out = open(os.path.join(root, name + ".out"), "wb")
    process = subprocess.Popen(args, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT)
    processes.append(process)
    return process


def output(name):
    return open(os.path.join(root, name + ".out"), encoding="utf-8", errors="replace").read()


lines = {"a": "s7", "b": "modbus"}
# A box every 3 s: the shortest interval linesim allows for the S7 station's 1 s poll, and
# for the Modbus station (500 ms poll) a trigger held for two polls with room to spare.
every = {"a": "3s", "b": "3s"}
try:
    # new-line: the packaged sample (found beside the extracted bin directory), own ports.
    for name, protocol in lines.items():
        made = run_ctl("new-line", name, "--protocol", protocol)
        if made.returncode != 0:
            fail("new-line %s failed:\n%s%s" % (name, made.stdout, made.stderr))
    if run_ctl("new-line", "a").returncode != 1:
        fail("new-line accepted an existing line")
    configs = {name: json.load(open(os.path.join(etc, name, "config.json"))) for name in lines}
    a, b = configs["a"], configs["b"]
    for key in [("http_server", "port"), ("metrics", "port"), ("log", "directory"), ("camera", "data_dir"),
                ("camera", "watch_dir_base")]:
        if a[key[0]][key[1]] == b[key[0]][key[1]]:
            fail("both lines got %s.%s = %r" % (key[0], key[1], a[key[0]][key[1]]))
    for name, config in configs.items():
        if (config["protocol"], config["wms"]["loc_code"], config["log"]["directory"]) != (
                lines[name], name, "/var/log/scanbridge/" + name):
            fail("line %s: protocol, loc_code or log directory not the line's own: %r" % (name, config))

    # What the unit and the maintainer script give a real host: the line's directories
    # (here inside ROOT) and its devices' addresses (here free loopback ports, so that
    # nothing else on this host is in the way). The metrics ports move too, for the same
    # reason; the target file is printed afterwards, from the configurations as they run.
    for name, config in configs.items():
        for section, key in [("log", "directory"), ("camera", "data_dir"), ("camera", "watch_dir_base"),
                             ("http_server", "data_dir")]:
            config[section][key] = root + config[section][key]
            os.makedirs(config[section][key], exist_ok=True)
        device, wms, metrics = free_ports(3)
        config["s7"]["port"] = config["modbus"]["port"] = device
        config["wms"]["api_url"] = "http://127.0.0.1:%d/api/container/report" % wms
        config["metrics"]["port"] = metrics
        with open(os.path.join(etc, name, "config.json"), "w") as out:
            json.dump(config, out, ensure_ascii=False, indent=2)
        check = subprocess.run([ctl, "check-config", "--etc-dir", etc], cwd=os.path.join(etc, name),
                               capture_output=True, text=True, timeout=60)
        if check.returncode != 0 or "also the" in check.stdout:
            fail("check-config of line %s:\n%s%s" % (name, check.stdout, check.stderr))

    targets = run_ctl("prometheus-targets")
    if targets.returncode != 0:
        fail("prometheus-targets failed: " + targets.stderr)
    sd_file = os.path.join(root, "scanbridge-targets.json")
    with open(sd_file, "w") as out:
        out.write(targets.stdout)

    # Each line: its simulated devices and WMS first, then its service.
    sims = {}
    for name in lines:
        line_dir = os.path.join(etc, name)
        sims[name] = start([os.path.join(bindir, "linesim"), "line", "--config", "config.json", "--boxes", "3",
                            "--every", every[name]], line_dir, "linesim-" + name)
    for name in lines:
        env = dict(os.environ)
        env.pop("NOTIFY_SOCKET", None)
        start([os.path.join(bindir, "scanbridge")], os.path.join(etc, name), "scanbridge-" + name, env)

    # A real Prometheus on loopback, discovering both lines through the printed file.
    (prometheus_port,) = free_ports(1)
    prometheus_dir = os.path.join(root, "prometheus")
    os.makedirs(prometheus_dir)
    with open(os.path.join(prometheus_dir, "prometheus.yml"), "w") as out:
        out.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                  "scrape_configs:\n  - job_name: scanbridge\n    file_sd_configs:\n"
                  "      - files: [%s]\n" % json.dumps(sd_file))
    start(["/usr/bin/prometheus", "--config.file=" + os.path.join(prometheus_dir, "prometheus.yml"),
           "--storage.tsdb.path=" + os.path.join(prometheus_dir, "data"),
           "--web.listen-address=127.0.0.1:%d" % prometheus_port], prometheus_dir, "prometheus")
    wanted = {(name, "127.0.0.1:%d" % configs[name]["metrics"]["port"]) for name in lines}
    seen = None
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/api/v1/targets" % prometheus_port, timeout=5) as r:
                active = json.load(r)["data"]["activeTargets"]
            seen = {(t["labels"].get("line"), t["labels"].get("instance")) for t in active if t["health"] == "up"}
            if seen == wanted:
                break
        except (OSError, ValueError, KeyError):
            pass
        time.sleep(0.5)
    else:
        fail("Prometheus did not see both lines up within 90 s: up %r, wanted %r\n%s" %
             (seen, wanted, output("prometheus")[-2000:]))

    # Every box of each line reached that line's WMS exactly once.
    for name, sim in sims.items():
        try:
            status = sim.wait(timeout=120)
        except subprocess.TimeoutExpired:
            fail("linesim line of %s did not finish within 120 s:\n%s" % (name, output("linesim-" + name)))
        if status != 0:
            fail("line %s: not every box was reported (status %d):\n%s\nservice:\n%s" %
                 (name, status, output("linesim-" + name), output("scanbridge-" + name)))
    for name in lines:
        log = open(os.path.join(configs[name]["log"]["directory"], "main.log"), encoding="utf-8").read()
        if ("protocol: " + lines[name]) not in log:
            fail("line %s's log does not name its protocol" % name)
finally:
    for process in processes:
        if process.poll() is None:
            process.kill()
        process.wait()
print("package test: two lines on one host passed")
