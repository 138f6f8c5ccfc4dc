#!/usr/bin/env bash
# Installs the R packages that building, testing and the demo need, when
# they are missing: Debian's r-cran-* builds where apt-get can be used (as
# root), CRAN through install.packages() otherwise.
# Bioconductor packages come from Debian's r-bioc-* builds only.
# An argument deb:NAME names a Debian package (a system tool such as pandoc),
# installed with apt-get when it is missing and apt-get can be used.
# The arguments --imports and --suggests stand for the packages that the
# package's DESCRIPTION names under Imports and LinkingTo, and under
# Suggests, so that the list lives in one place.
# Usage: tools/install-deps.sh [R package | deb:NAME | --imports | --suggests ...]
#        (default: --imports --suggests, everything the package can use)
set -euo pipefail
cd "$(dirname "$0")/.."

# The packages of the DESCRIPTION's fields, one a line, without R itself,
# the base packages and version requirements.
description_packages() {
  Rscript --vanilla -e 'fields <- commandArgs(TRUE)
    d <- read.dcf("DESCRIPTION", fields = fields)
    p <- unlist(strsplit(d[!is.na(d)], ","))
    p <- trimws(sub("\\(.*", "", p))
    base <- rownames(installed.packages(priority = "base"))
    writeLines(setdiff(p[nzchar(p)], c("R", base)))' "$@"
}

packages=()
system=()
[ $# -gt 0 ] || set -- --imports --suggests
for arg in "$@"; do
  case "$arg" in
    deb:*) system+=("${arg#deb:}") ;;
    --imports) mapfile -t -O "${#packages[@]}" packages < <(description_packages Imports LinkingTo) ;;
    --suggests) mapfile -t -O "${#packages[@]}" packages < <(description_packages Suggests) ;;
    *) packages+=("$arg") ;;
  esac
done

can_apt() { [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; }
apt_updated=no
# Another apt process (an unattended upgrade, a second install) may hold the
# lock: wait for it rather than fall through.
apt_wait=(-o DPkg::Lock::Timeout=600)
apt_update() {
  if [ "$apt_updated" = no ]; then
    apt-get "${apt_wait[@]}" update -qq || true
    apt_updated=yes
  fi
}

if [ ${#system[@]} -gt 0 ] && can_apt; then
  todo_deb=()
  for d in "${system[@]}"; do
    dpkg -s "$d" >/dev/null 2>&1 || todo_deb+=("$d")
  done
  if [ ${#todo_deb[@]} -gt 0 ]; then
    apt_update
    echo "Installing ${todo_deb[*]} with apt-get"
    DEBIAN_FRONTEND=noninteractive apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends \
      "${todo_deb[@]}" >/dev/null || echo "could not install: ${todo_deb[*]}" >&2
  fi
fi
[ ${#packages[@]} -gt 0 ] || exit 0

# The packages among the arguments that cannot be loaded, one a line.
missing() {
  Rscript --vanilla -e 'p <- commandArgs(TRUE)
    for (x in p) if (!requireNamespace(x, quietly = TRUE)) writeLines(x)' \
    "$@" | grep -v '^$' || true
}

mapfile -t todo < <(missing "${packages[@]}")
[ ${#todo[@]} -gt 0 ] || exit 0

if can_apt; then
  apt_update
  debs=()
  for p in "${todo[@]}"; do
    lower=$(echo "$p" | tr '[:upper:]' '[:lower:]')
    for deb in "r-cran-$lower" "r-bioc-$lower"; do
      if apt-cache show "$deb" >/dev/null 2>&1; then
        debs+=("$deb")
        break
      fi
    done
  done
  echo "Installing ${debs[*]} with apt-get"
  DEBIAN_FRONTEND=noninteractive apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends \
    "${debs[@]}" >/dev/null || true
  mapfile -t todo < <(missing "${todo[@]}")
fi

if [ ${#todo[@]} -gt 0 ]; then
  echo "Installing ${todo[*]} from CRAN"
  # the first mirror of CRAN's list, unless one is set already
  Rscript --vanilla -e 'repos <- getOption("repos")
    if (is.na(repos["CRAN"]) || repos["CRAN"] == "@CRAN@")
      chooseCRANmirror(graphics = FALSE, ind = 1)
    install.packages(commandArgs(TRUE), Ncpus = max(1L, parallel::detectCores() %/% 2L))' "${todo[@]}"
  mapfile -t todo < <(missing "${todo[@]}")
  if [ ${#todo[@]} -gt 0 ]; then
    echo "could not install: ${todo[*]}" >&2
    exit 1
  fi
fi
