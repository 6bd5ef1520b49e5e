#!/usr/bin/env bash
# Installs what building, running and testing Tavlo needs on a Debian machine.
# Costs nothing when everything is already there, so every command may call it.
set -euo pipefail
# The package and its checks (tools/package.sh, the install tests): dpkg-dev
# for dpkg-shlibdeps, lintian, desktop-file-validate and systemd-analyze;
# dbus for the session bus the alert tests run their notifications on;
# libsystemd-dev for sd_notify (the user unit is Type=notify); prometheus for
# promtool, which checks the metrics and the shipped alert rules;
# libmosquitto-dev for the MQTT client, mosquitto (a broker) and
# mosquitto-clients for its tests.
packages=(qt6-base-dev libqt6gui6 libcurl4-openssl-dev libmicrohttpd-dev libgtest-dev googletest libbenchmark-dev
          libcpp-httplib-dev cmake g++ make pkg-config xvfb xauth fonts-dejavu-core ca-certificates
          libqcustomplot-dev libqcustomplot2.1-qt6 libre2-dev libssl-dev openssl
          libsystemd-dev libpng-dev
          dpkg-dev fakeroot lintian desktop-file-utils systemd appstream prometheus
          dbus libmosquitto-dev mosquitto mosquitto-clients)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  # RUNLEVEL=1: a package's service (prometheus's) is installed, not started.
  "${sudo_cmd[@]}" env RUNLEVEL=1 apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
