#!/usr/bin/env bash
# The one list of build and test dependencies (Debian 12 packages).
# Idempotent and quick when everything is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libssl-dev zlib1g-dev libbrotli-dev
  libboost-dev libspdlog-dev libzip-dev libpugixml-dev libexpat1-dev libicu-dev libstb-dev libwebp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev
  libsecret-1-dev xdotool python3-gi gir1.2-gtk-3.0 dbus-daemon
  nodejs chromium xvfb xauth
  fonts-wqy-microhei
  python3-openpyxl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
