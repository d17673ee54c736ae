#!/usr/bin/env bash
# Builds the Debian package with scripts/package.sh (in build/package, or in the build
# directory given, whatever its prefix), checks its control data, file list and systemd
# units, then extracts it into a scratch root and starts the extracted service with the
# packaged configuration moved into that root (every device address in it is on loopback):
# it must pass its own check, report READY=1 to a notification socket and log its start
# lines. Then two lines made with `scanbridgectl new-line` run side by side against their
# own simulated lines, scraped by a real Prometheus. Exits non-zero on the first failure.
#
#   bash tests/package/package_test.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."

deb=$(bash scripts/package.sh "${1:-build/package}" | tail -n 1)
build=$(dirname "$deb")

fail() { echo "package test: $*" >&2; exit 1; }

debs=("$build"/scanbridge_*_amd64.deb)
{ [ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ]; } || fail "expected one scanbridge_<version>_amd64.deb in $build"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
# The commit built: its UTC time and short id, "+dirty" when tracked files had changed.
expected=$(TZ=UTC git show -s --format=0.%cd --date=format-local:%Y%m%d.%H%M%S HEAD)+g$(git rev-parse HEAD | cut -c1-7)
[ -z "$(git status --porcelain --untracked-files=no)" ] || expected+=+dirty
[ "$version" = "$expected" ] || fail "version $version, expected $expected (the commit built)"
[ "$("$build/scanbridgectl" version)" = "$version" ] || fail "scanbridgectl version differs from the package's"
[ "$(basename "$deb")" = "scanbridge_${version}_amd64.deb" ] || fail "file name $(basename "$deb") does not carry version $version"
[ "$(dpkg-deb -f "$deb" Package)" = scanbridge ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"

# Dependencies: the shared libraries the binaries use, and useradd for the maintainer script.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libsystemd0 libcurl4 libre2-9 libmicrohttpd12 libfmt9 libjpeg62-turbo zlib1g libc6 libstdc++6 passwd; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
done

# Files, and the configuration as a conffile.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/scanbridge ./usr/bin/scanbridgectl ./usr/bin/linesim ./etc/scanbridge/config.json \
  ./usr/lib/scanbridge/http.so ./usr/lib/scanbridge/metrics.so \
  ./usr/lib/systemd/system/scanbridge.service ./usr/lib/systemd/system/scanbridge@.service \
  ./usr/share/scanbridge/config.json ./usr/share/doc/scanbridge/README.md \
  ./usr/share/doc/scanbridge/docs/configuration.md ./usr/share/doc/scanbridge/docs/many-lines.md; do
  grep -qx "$path" <<<"$contents" || fail "the package lacks $path"
done
# A Debian package installs under /usr and /etc only, whatever prefix the build has.
outside=$(grep -v '/$' <<<"$contents" | grep -vE '^\./(usr/(bin|share|lib/systemd/system|lib/scanbridge)|etc/scanbridge)/' || true)
[ -z "$outside" ] ||
  fail "files outside /usr/bin, /usr/share, /usr/lib/systemd/system, /usr/lib/scanbridge and /etc/scanbridge: $outside"
control=$(mktemp -d)
trap 'rm -rf "$control" "${root:-}"' EXIT
dpkg-deb -e "$deb" "$control"
[ "$(cat "$control/conffiles")" = /etc/scanbridge/config.json ] || fail "conffiles: $(cat "$control/conffiles")"
for script in postinst prerm postrm; do
  { [ -x "$control/$script" ] && sh -n "$control/$script"; } || fail "$script is not an executable shell script"
done
for dir in /var/log/scanbridge /var/lib/scanbridge/pictures /var/lib/scanbridge/camera \
  /var/lib/scanbridge/camera/images; do
  grep -q "install -d .*-o scanbridge -g scanbridge $dir" "$control/postinst" || fail "postinst does not make $dir"
done

# The unit, verified against the extracted tree (its binaries exist there; a missing one fails).
root=$(mktemp -d)
dpkg-deb -x "$deb" "$root"
# The maintainer script's decisions, with the commands it runs replaced by recorders:
# a first installation creates the user and restricts the configuration; an upgrade
# (the user exists, a previous version is given) does neither.
stubs=$(mktemp -d)
for cmd in getent useradd install chgrp chmod systemctl; do
  # shellcheck disable=SC2016 # $* and USER_EXISTS belong to the stub
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n[ %s != getent ] || [ -n "${USER_EXISTS:-}" ]\n' \
    "$cmd" "$stubs" "$cmd" >"$stubs/$cmd"
  chmod +x "$stubs/$cmd"
done
PATH=$stubs:$PATH sh "$control/postinst" configure
{ grep -qx 'useradd --system --home-dir /var/lib/scanbridge --no-create-home --shell /usr/sbin/nologin --comment scanbridge service --user-group scanbridge' "$stubs/calls" &&
  grep -qx 'chgrp scanbridge /etc/scanbridge/config.json' "$stubs/calls" &&
  grep -qx 'chmod 0640 /etc/scanbridge/config.json' "$stubs/calls"; } || fail "postinst on first installation: $(cat "$stubs/calls")"
# The camera's JPEGs arrive in the watched sub-directory that the packaged configuration names.
watch_key=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["camera"]["watch_dir_key"])' \
  "$root/etc/scanbridge/config.json")
[ "$watch_key" = images ] || fail "packaged camera.watch_dir_key: $watch_key"
[ -d /var/lib/scanbridge/camera/images ] ||
  grep -qx 'install -d -m 2775 -o scanbridge -g scanbridge /var/lib/scanbridge/camera/images' "$stubs/calls" ||
  fail "postinst does not make the watched sub-directory: $(cat "$stubs/calls")"
rm "$stubs/calls"
USER_EXISTS=1 PATH=$stubs:$PATH sh "$control/postinst" configure "$version"
! grep -qE '^(useradd|chgrp|chmod) ' "$stubs/calls" || fail "postinst on upgrade: $(cat "$stubs/calls")"
# An upgrade restarts the single service and every line instance that runs (when systemd runs).
if [ -d /run/systemd/system ]; then
  grep -qx 'systemctl try-restart scanbridge.service scanbridge@\*.service' "$stubs/calls" ||
    fail "postinst on upgrade does not restart the instances: $(cat "$stubs/calls")"
fi
grep -q "try-restart scanbridge.service 'scanbridge@\*.service'" "$control/postinst" ||
  fail "postinst on upgrade does not restart the line instances"
rm -rf "$stubs"

# The packaged configuration is the sample with the log and photo directories moved and
# the redelivery of undelivered reports on.
/usr/bin/python3 - "$root/etc/scanbridge/config.json" <<'PY' || fail "packaged config.json"
import json, sys
packaged = json.load(open(sys.argv[1]))
sample = json.load(open("config.json"))
moved = {("log", "directory"): "/var/log/scanbridge", ("camera", "data_dir"): "/var/lib/scanbridge/pictures",
         ("camera", "watch_dir_base"): "/var/lib/scanbridge/camera",
         ("http_server", "data_dir"): "/var/lib/scanbridge/pictures", ("wms", "redeliver"): True}
for (section, key), value in moved.items():
    assert packaged[section][key] == value, (section, key, packaged[section][key])
    sample[section][key] = value
assert packaged == sample, "differs from config.json beyond the moved directories and wms.redeliver"
PY

unit=$root/usr/lib/systemd/system/scanbridge.service
for line in Type=notify User=scanbridge WorkingDirectory=/etc/scanbridge \
  "ExecStartPre=/usr/bin/scanbridgectl check-config" ExecStart=/usr/bin/scanbridge Restart=always \
  NoNewPrivileges=yes ProtectSystem=strict "ReadWritePaths=/var/log/scanbridge /var/lib/scanbridge" \
  PrivateTmp=yes ProtectHome=yes; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
template=$root/usr/lib/systemd/system/scanbridge@.service
for line in Type=notify User=scanbridge WorkingDirectory=/etc/scanbridge/%i \
  "ExecStartPre=/usr/bin/scanbridgectl check-config --etc-dir /etc/scanbridge" ExecStart=/usr/bin/scanbridge \
  Restart=always LogsDirectory=scanbridge/%i StateDirectory=scanbridge/%i NoNewPrivileges=yes \
  ProtectSystem=strict "ReadWritePaths=/var/log/scanbridge/%i /var/lib/scanbridge/%i" PrivateTmp=yes ProtectHome=yes; do
  grep -qx "$line" "$template" || fail "the template unit lacks $line"
done
# The scratch root needs the host's units (targets the unit is ordered against) beside it.
cp -rn /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
verify=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no --generators=no --root="$root" \
  /usr/lib/systemd/system/scanbridge.service 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
verify=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no --generators=no --root="$root" \
  /usr/lib/systemd/system/scanbridge@line-1.service 2>&1) || fail "systemd-analyze verify (instance): $verify"
[ -z "$verify" ] || fail "systemd-analyze verify (instance): $verify"

# Start the extracted service with the packaged configuration moved into the scratch root.
/usr/bin/python3 tests/package/start_extracted.py "$root"
# Two lines on the same host, each against its own simulated line, and Prometheus.
/usr/bin/python3 tests/package/start_lines.py "$root"
echo "package test: $(basename "$deb") passed"
