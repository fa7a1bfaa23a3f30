#!/usr/bin/env bash
# run.sh -- installs what is missing, builds the program and starts it. When no settings
# file lies beside the executable, writes a ready-to-use one first (port 2121, the server
# starts at once, one account with a fresh random password, printed below).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc 2>/dev/null || echo 2)

scripts/deps.sh build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev qt6-base-dev
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTI_TESTS=OFF >/dev/null
cmake --build build-release -j "$JOBS" --target orvanti-ftp

exe="$PWD/build-release/app/orvanti-ftp"
ini="$PWD/build-release/app/orvanti-ftp.ini"
if [ ! -e "$ini" ]; then
  home="${ORVANTI_FTP_HOME:-$HOME/orvanti-ftp-share}"
  mkdir -p "$home"
  password=$(head -c 48 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16)
  umask 077
  cat > "$ini" <<INI
[system]
ftpport=2121
maxconnections=0
greetmsg=Welcome to Orvanti FTP server
Launch=0
AutoActive=1
codepage=win32

[ftpuser]
userpassw=$password
userrealname=Default account
HomeDir=$home
INI
  echo "Wrote $ini"
  echo "  FTP account: ftpuser / $password   (home folder: $home)"
  echo "  Connect with:  curl -u ftpuser:$password ftp://127.0.0.1:2121/"
fi
exec "$exe"
