#!/usr/bin/env bash
# scripts/install-desktop-entry, as scripts/run calls it: the launcher entry it writes for this user
# passes desktop-file-validate, names the icon it installs and the window class the application
# sets, and its Exec starts the binary it was given, also from a folder whose name needs quoting.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/../.."
fail() { echo "FAIL: $*"; exit 1; }
command -v desktop-file-validate >/dev/null || fail "desktop-file-validate is missing (scripts/setup installs it)"
[ -x "${QUORVEL_APP:-}" ] || fail "QUORVEL_APP does not name the application binary"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# exec_of <entry>: the program that the entry's Exec line names, unquoted as a launcher does.
exec_of() {
    python3 - "$1" <<'PY'
import sys
line = next(l for l in open(sys.argv[1]) if l.startswith("Exec="))[5:].rstrip("\n")
value, i = "", 0
while i < len(line):  # the string value's own escapes
    if line[i] == "\\" and i + 1 < len(line):
        value += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(line[i + 1], "\\" + line[i + 1]); i += 2
    else:
        value += line[i]; i += 1
value = value.replace("%%", "%")
if value.startswith('"'):
    word, i = "", 1
    while value[i] != '"':
        if value[i] == "\\":
            i += 1
        word += value[i]; i += 1
    print(word)
else:
    print(value.split(" ")[0])
PY
}

install_for() {
    HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" "$root/scripts/install-desktop-entry" "$1" >"$tmp/install.log" 2>&1 \
        || { cat "$tmp/install.log"; fail "install-desktop-entry failed for $1"; }
}
entry="$tmp/data/applications/com.quorvel.Quorvel.desktop"

install_for "$QUORVEL_APP"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
[ -f "$tmp/data/icons/hicolor/scalable/apps/com.quorvel.Quorvel.svg" ] || fail "the icon was not installed"
grep -qx "Icon=com.quorvel.Quorvel" "$entry" || fail "the entry names another icon"
grep -qx "StartupWMClass=Quorvel" "$entry" || fail "the entry does not name the window class"
program="$(exec_of "$entry")"
[ "$program" = "$(realpath "$QUORVEL_APP")" ] || fail "Exec names $program"
"$program" --version | grep -q "^Quorvel " || fail "Exec does not start Quorvel"

# A checkout in a folder with a space, a quote and a dollar in its name.
odd="$tmp/my \"apps\" \$HOME 100%"
mkdir -p "$odd"
printf '#!/bin/sh\necho "Quorvel stand-in $*"\n' >"$odd/quorvel"
chmod +x "$odd/quorvel"
install_for "$odd/quorvel"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry for $odd"
program="$(exec_of "$entry")"
[ "$program" = "$odd/quorvel" ] || fail "Exec names '$program' for '$odd/quorvel'"
"$program" --version | grep -q "^Quorvel stand-in --version" || fail "Exec does not start the binary in $odd"
echo PASS
