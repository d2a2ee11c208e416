# Sourced by the bench scripts that start the program's pieces: sets BUILD_DIR
# and points HOME, the XDG folders, TMPDIR and both registry hives into a
# temporary folder ($work) that is removed on exit.
BUILD_DIR=${TESSERA_BUILD_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_STATE_HOME="$work/home/.local/state" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp"
export TESSERA_USER_HIVE="$work/user.reg" TESSERA_MACHINE_HIVE="$work/machine.reg"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" && chmod 700 "$XDG_RUNTIME_DIR"
