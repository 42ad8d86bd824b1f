# Shared by the whole-program tests that drive velora-helper.exe under Wine
# from the Linux side. Sourced, not run.

export WINEDEBUG=-all

# waitfor SECONDS CMD...: runs CMD until it succeeds, at most SECONDS long;
# for states that announce nothing (a service's, a window's, a log line).
waitfor() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# The Windows name of a Linux path, through Wine's Z: drive.
winpath() { echo "Z:${1//\//\\}"; }

# A TCP port of 127.0.0.1 that was free a moment ago.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
