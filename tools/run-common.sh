# SPDX-License-Identifier: GPL-3.0-or-later
# What run.sh and tools/other-release share, sourced by both: messages,
# root's commands, the packages apt installs and this machine's release.

say() { printf '==> %s\n' "$*"; }

# Root's commands: directly as root, else through sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
# apt waits for another apt on the machine instead of failing at once.
APT=(apt-get -o DPkg::Lock::Timeout=900)

# Whether a package is installed: "name:arch" for that architecture, a bare
# name for the machine's own or "all". dpkg-query of a bare name answers for
# any architecture: the arm64 copy of a package that is not Multi-Arch: same
# would pass for the machine's own.
installed() { # package[:arch]
  local want
  case $1 in
    *:*) want=${1#*:} ;;
    *) want="$(dpkg --print-architecture)|all" ;;
  esac
  dpkg-query -W -f='${Architecture} ${db:Status-Abbrev}\n' "$1" 2>/dev/null | grep -Eq "^($want) ii"
}

# Installs the Debian packages that are missing, and only those.
need_packages() {
  local missing=() p
  for p in "$@"; do
    installed "$p" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]}"
  as_root "${APT[@]}" update -qq
  # Through env: sudo clears the caller's environment, and a debconf question
  # asked behind the >/dev/null below would wait for an answer nobody sees.
  as_root env DEBIAN_FRONTEND=noninteractive "${APT[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# This machine's Debian release ("bookworm", "trixie"; Raspberry Pi OS names
# its releases alike). ADS1256_OS_RELEASE_FILE reads another file in place of
# /etc/os-release, so that the other release's path can be tested anywhere.
this_release() {
  (. "${ADS1256_OS_RELEASE_FILE:-/etc/os-release}" && echo "${VERSION_CODENAME:-unknown}")
}
