#!/usr/bin/env bash
# The manuals against the command-line tool: every command and every long option that
# "lumenvault-cli --help" names is described in lumenvault-cli(1) (a tag of its COMMANDS or
# OPTIONS section), every option the manual describes is one the tool names, the exit statuses
# match, and both pages render without a warning from man.
#   test_man_pages.sh CLI DOCS_DIR
set -euo pipefail
cli=$1
docs=$2
page=$docs/lumenvault-cli.1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

help=$("$cli" --help)

# The tags of a section: the line after each .TP, without fonts and macros, "\-" as "-".
tags() {
  awk -v want="$1" '
    /^\.SH / { section = $0; sub(/^\.SH +"?/, "", section); sub(/"$/, "", section); next }
    section != want { next }
    /^\.TP/ { tag = 1; next }
    tag { print; tag = 0 }' "$page" |
    sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/^\.[A-Z]* *//' -e 's/"//g'
}
command_tags=$(tags COMMANDS | awk '{ print $1 }')
option_tags=$(tags OPTIONS | tr ' ,|' '\n\n\n' | grep -E '^--?[a-z]' || true)

# Commands: the first word after the program's name on each usage line.
commands=$(printf '%s\n' "$help" | sed -n -E 's/^(usage:)? *lumenvault-cli ([a-z][a-z-]*).*/\2/p' | sort -u)
[[ -n $commands ]] || fail "no commands found in the tool's help"
for c in $commands; do
  grep -qx -- "$c" <<<"$command_tags" || fail "command '$c' of the help is not described in $page"
done

options=$(printf '%s\n' "$help" | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)
[[ -n $options ]] || fail "no options found in the tool's help"
for o in $options; do
  grep -qx -- "$o" <<<"$option_tags" || fail "option '$o' of the help is not described in $page"
done
for o in $(grep -E '^--' <<<"$option_tags" | sort -u); do
  grep -qx -- "$o" <<<"$options" || fail "$page describes '$o', which the tool's help does not name"
done

# Exit statuses: those of the help's "Exit status:" paragraph, and no others.
help_statuses=$(printf '%s\n' "$help" | sed -n '/^Exit status:/,/^$/p' | grep -oE '(^Exit status:|;) [0-9]+' |
  grep -oE '[0-9]+$' | sort -u)
page_statuses=$(tags "EXIT STATUS" | sort -u)
[[ -n $help_statuses && $help_statuses == "$page_statuses" ]] ||
  fail "exit statuses differ: help '$(echo $help_statuses)', manual '$(echo $page_statuses)'"

# Rendering: no warning from man (troff's warnings all on), and the sections are there.
for p in "$docs"/lumenvault-cli.1 "$docs"/lumenvault.1; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$p" 2>"${TMPDIR:-/tmp}/man-warnings.$$") || fail "man -l $p failed"
  warnings=$(cat "${TMPDIR:-/tmp}/man-warnings.$$"); rm -f "${TMPDIR:-/tmp}/man-warnings.$$"
  [[ -z $warnings ]] || fail "man -l $p warns: $warnings"
  for section in NAME SYNOPSIS DESCRIPTION; do
    grep -q "^$section" <<<"$out" || fail "$p renders without $section"
  done
done

if ((failures > 0)); then exit 1; fi
echo "the manual names the $(wc -w <<<"$commands") commands and $(wc -w <<<"$options") options of the help"
