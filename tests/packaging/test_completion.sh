#!/usr/bin/env bash
# The bash completion of lumenvault-cli, driven as bash drives it: COMP_WORDS, COMP_CWORD,
# COMP_LINE and COMP_POINT set, the completion function called, COMPREPLY checked. Device
# paths come from a folder of fake devices; files and folders from a folder of the test's own.
# Every command and option of the tool's help is offered somewhere.
#   test_completion.sh COMPLETION_FILE CLI [BASH_COMPLETION]
set -uo pipefail
script=$(realpath "$1")
cli=$(realpath "$2")
framework=${3:-/usr/share/bash-completion/bash_completion}
if [[ ! -r $framework ]]; then
  echo "bash-completion is not installed ($framework)"
  exit 77
fi
# shellcheck disable=SC1090
source "$framework"
source "$script"
help=$("$cli" --help) || { echo "cannot run $cli --help"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/dev" "$work/files/cards"
for d in sda sda1 sdb mmcblk0 mmcblk0p1 mmcblk0boot0 mmcblk0rpmb loop0 nvme0n1; do : >"$work/dev/$d"; done
: >"$work/files/card.img"
: >"$work/files/scan.vk3"
_lumenvault_cli_dev=$work/dev
cd "$work/files" || exit 1

# complete WORD... : the words of the line, the last one being completed.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  # As bash writes the line: "--workspace=DIR" is one word to the user, three in COMP_WORDS.
  COMP_LINE=$1
  local i
  for ((i = 1; i < $#; i++)); do
    if [[ ${COMP_WORDS[i]} == "=" || ${COMP_WORDS[i - 1]} == "=" ]]; then
      COMP_LINE+=${COMP_WORDS[i]}
    else
      COMP_LINE+=" ${COMP_WORDS[i]}"
    fi
  done
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _lumenvault_cli lumenvault-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sed "s|^$work/dev/|DEV:|" | sort | tr '\n' ' ' | sed 's/ $//'
}

failures=0
# case: the words (| between them), the completions expected (sorted, devices as DEV:name).
check() {
  local words=$1 want=$2
  IFS='|' read -r -a argv <<<"$words|"
  local got
  got=$(complete_words "${argv[@]}")
  if [[ $got != "$want" ]]; then
    echo "FAIL: '$words': want '$want', got '$got'"
    failures=$((failures + 1))
  fi
}
# A case whose completions must include (+) or leave out (-) each of the words given.
check_has() {
  local words=$1
  shift
  IFS='|' read -r -a argv <<<"$words|"
  local got w
  got=" $(complete_words "${argv[@]}") "
  for w in "$@"; do
    case $w in
      +*) [[ $got == *" ${w#+} "* ]] || { echo "FAIL: '$words': ${w#+} missing from '$got'"; failures=$((failures + 1)); } ;;
      -*) [[ $got != *" ${w#-} "* ]] || { echo "FAIL: '$words': ${w#-} offered in '$got'"; failures=$((failures + 1)); } ;;
    esac
  done
}

D=$work/dev
check 'lumenvault-cli|' '--help --version clone format load-scans media recover save-scan scan scans test'
check 'lumenvault-cli|sc' 'scan scans'
check 'lumenvault-cli|--v' '--version'
check_has 'lumenvault-cli|scan|--' +--deep +--quick +--deleted +--recover +--list +--json +--workspace \
  +--keep +--resume +--demo +--verbose -- -'--fs' -'--yes'
check_has 'lumenvault-cli|format|/dev/sdb|--' +--fs +--gpt +--label +--secure +--yes +--json -'--deep' -'--list'
check 'lumenvault-cli|media|--' '--json --verbose'
check 'lumenvault-cli|recover|KEY|--r' '--recover'
# Option values.
check 'lumenvault-cli|format|/dev/sdb|--fs|' 'exfat fat32'
check 'lumenvault-cli|format|/dev/sdb|--fs|e' 'exfat'
check 'lumenvault-cli|format|/dev/sdb|--label|' ''
check 'lumenvault-cli|scan|card.img|--workspace|' 'cards'
check 'lumenvault-cli|scan|card.img|--workspace|=|c' 'cards'
check 'lumenvault-cli|scan|--demo|--recover|' 'cards'
check 'lumenvault-cli|scan|--resume|' ''
# Cards: the devices of disks that may be cards, whole or partitions; for scan also image files.
check "lumenvault-cli|scan|$D/" 'DEV:mmcblk0 DEV:mmcblk0p1 DEV:sda DEV:sda1 DEV:sdb'
check "lumenvault-cli|scan|$D/mm" 'DEV:mmcblk0 DEV:mmcblk0p1'
check "lumenvault-cli|scan|" "DEV:mmcblk0 DEV:mmcblk0p1 DEV:sda DEV:sda1 DEV:sdb card.img cards scan.vk3"
check "lumenvault-cli|scan|ca" 'card.img cards'
check "lumenvault-cli|test|" 'DEV:mmcblk0 DEV:mmcblk0p1 DEV:sda DEV:sda1 DEV:sdb'
check "lumenvault-cli|format|$D/sd" 'DEV:sda DEV:sda1 DEV:sdb'
# Nothing where no argument goes: after SOURCE, after --demo, after a card of test.
check 'lumenvault-cli|scan|card.img|' ''
check 'lumenvault-cli|scan|--demo|' ''
check "lumenvault-cli|test|$D/sdb|" ''
# Files where the commands take them.
check 'lumenvault-cli|save-scan|KEY|s' 'scan.vk3'
check 'lumenvault-cli|load-scans|s' 'scan.vk3'
check 'lumenvault-cli|load-scans|scan.vk3|' ''
# clone: a card or an image file, then the image; the strategies by name.
check "lumenvault-cli|clone|$D/mm" 'DEV:mmcblk0 DEV:mmcblk0p1'
check "lumenvault-cli|clone|$D/sdb|ca" 'card.img cards'
check 'lumenvault-cli|clone|card.img|x.img|--strategy|' 'bisect reverse segment straight'
check 'lumenvault-cli|clone|card.img|x.img|' ''

# Nothing of the help left out.
for word in $( (printf '%s\n' "$help" | sed -n -E 's/^(usage:)? *lumenvault-cli ([a-z][a-z-]*).*/\2/p'
  printf '%s\n' "$help" | grep -oE -- '--[a-z][a-z0-9-]*') | sort -u); do
  grep -qE -- "(^|[ \"])$word( |\"|\))" "$script" || { echo "FAIL: $word of the help is never offered"; failures=$((failures + 1)); }
done

if ((failures > 0)); then exit 1; fi
echo "completion cases passed"
