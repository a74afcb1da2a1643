#!/usr/bin/env bash
# Installs everything lintara needs to build and test, pinned and idempotent;
# with --fuzz also the compiler of the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${PYTHON:-python3}
DEBIAN_PACKAGES=(libicu-dev libpcre2-dev zlib1g-dev libgtest-dev ccache ninja-build cmake g++)
# Only for the fuzz targets (scripts/fuzz.sh): clang with libFuzzer.
if [ "${1:-}" = "--fuzz" ]; then
  DEBIAN_PACKAGES+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Install only what differs from the pins; --no-build-isolation keeps pip from
# ever resolving torch inside a throwaway build environment.
need_pip=0
while read -r line; do
  line=${line%%#*}; line=$(echo "$line" | tr -d '[:space:]')
  [ -z "$line" ] && continue
  name=${line%%==*}; want=${line##*==}
  have=$("$PY" -m pip show "$name" 2>/dev/null | awk '/^Version:/{print $2}' || true)
  have=${have%%+*}
  [ "$have" = "$want" ] || need_pip=1
done < requirements.txt
if [ $need_pip -eq 1 ]; then
  "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation -r requirements.txt
fi
