#!/usr/bin/env bash
# The Debian package, made by CPack from this build tree as tools/make-package makes it from a
# release build, then taken apart with dpkg -x into a temporary root: its name and control
# fields, the files it installs, the installed command-line tool on the sample card, and the
# installed desktop program started offscreen. The installed programs find their resources
# only in the package's /usr/share/lumenvault.
#   test_package.sh BUILD_DIR VERSION [CPACK]
set -euo pipefail
build=$1
version=$2
cpack=${3:-cpack}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# zstd at its default level: the sanitizer build's binaries are large, and the test is about the
# package's content, not its compression.
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=zstd >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
arch=$(dpkg --print-architecture)
deb=$work/out/lumenvault_${version}_${arch}.deb
[[ -f $deb ]] || { ls "$work/out"; echo "FAIL: no $(basename "$deb")"; exit 1; }

# Control fields: dependencies from dpkg-shlibdeps (libraries with versions), a summary and a
# long description.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in 'libc6 (>=' 'libqt6widgets6 (>=' 'libsqlite3-0 (>=' 'libicu72' 'qt6-qpa-plugins'; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks '$lib': $depends"
done
[[ $(dpkg-deb -f "$deb" Package) == lumenvault ]] || fail "Package is not lumenvault"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "Version is not $version"
description=$(dpkg-deb -f "$deb" Description)
[[ $(wc -l <<<"$description") -ge 3 ]] || fail "the description has no long part: $description"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "no Maintainer"

root=$work/root
dpkg -x "$deb" "$root"
for f in usr/bin/lumenvault usr/bin/lumenvault-cli \
  usr/share/lumenvault/en.lproj/Localizable.strings usr/share/lumenvault/demo/demo-card.img.gz \
  usr/share/man/man1/lumenvault-cli.1.gz usr/share/man/man1/lumenvault.1.gz \
  usr/share/bash-completion/completions/lumenvault-cli \
  usr/share/applications/example.quillon.Lumenvault.desktop \
  usr/share/metainfo/example.quillon.Lumenvault.metainfo.xml \
  usr/share/mime/packages/example.quillon.Lumenvault.xml \
  usr/share/icons/hicolor/scalable/apps/lumenvault.svg usr/share/doc/lumenvault/copyright \
  usr/share/doc/lumenvault/changelog.gz; do
  [[ -s $root/$f ]] || fail "the package lacks /$f"
done
# A PNG's width and height, from its IHDR chunk.
png_size() {
  local b
  read -r -a b < <(od -An -tu1 -j16 -N8 "$1" 2>/dev/null)
  ((${#b[@]} == 8)) || return 1
  echo "$(((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]))x$(((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7]))"
}
for n in 16 22 24 32 48 64 128 256; do
  icon=$root/usr/share/icons/hicolor/${n}x${n}/apps/lumenvault.png
  [[ $(head -c 8 "$icon" 2>/dev/null | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a &&
    $(png_size "$icon") == "${n}x${n}" ]] || fail "no ${n}x${n} PNG icon"
done
# The version everywhere the package states it: the manuals, the newest release of the
# metadata, the changelog.
for page in lumenvault lumenvault-cli; do
  zcat "$root/usr/share/man/man1/$page.1.gz" | grep -q "^\.TH .* \"Lumenvault $version\"" ||
    fail "the manual $page(1) does not name version $version"
done
grep -m1 -o '<release version="[^"]*"' "$root/usr/share/metainfo/example.quillon.Lumenvault.metainfo.xml" |
  grep -qx "<release version=\"$version\"" || fail "the metadata's newest release is not $version"
zcat "$root/usr/share/doc/lumenvault/changelog.gz" | head -1 | grep -q "^lumenvault ($version) " ||
  fail "the changelog's newest entry is not $version"
# Nothing of the build tree: no tests, no libraries, nothing outside /usr.
extra=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr; find "$root/usr/bin" -type f ! -name 'lumenvault*')
[[ -z $extra ]] || fail "unexpected files: $extra"
# The installed desktop entry and metadata together, as a software centre reads them.
if command -v appstreamcli >/dev/null; then
  appstreamcli validate-tree --no-net "$root" >"$work/appstream.log" 2>&1 || { cat "$work/appstream.log"; fail "appstreamcli validate-tree"; }
fi
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/example.quillon.Lumenvault.desktop" || fail "desktop-file-validate"
fi

# A private home for both programs.
export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config \
  XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/home/runtime TMPDIR=$work/tmp
mkdir -p "$HOME" "$TMPDIR" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# The command-line tool: its version, and the sample card scanned and recovered.
cli=$root/usr/bin/lumenvault-cli
[[ $("$cli" --version) == "lumenvault-cli $version" ]] || fail "lumenvault-cli --version: $("$cli" --version)"
if out=$("$cli" scan --demo --recover "$work/recovered" --json 2>"$work/cli.err"); then
  # Twelve photos, each one result (carving and the card's folders found it both ways).
  for want in '"status":0' '"totalFiles":12' '"incompleteFiles":0'; do
    [[ $out == *"$want"* ]] || fail "scan --demo: no $want in $out"
  done
  photos=$(find "$work/recovered" -type f -iname '*.jpg' | wc -l)
  [[ $photos -eq 12 ]] || fail "scan --demo recovered $photos photos, not 12"
else
  fail "scan --demo failed: $(cat "$work/cli.err")"
fi

# The desktop program, offscreen: the window comes up, the engine lists the cards, it quits.
# (Run by someone who may not read cards, it first warns in a dialog; the check needs root.)
if [[ $(id -u) -eq 0 ]]; then
  if QT_QPA_PLATFORM=offscreen timeout 120 "$root/usr/bin/lumenvault" --quit-when-ready \
    >"$work/app.log" 2>&1; then
    log=$(find "$XDG_DATA_HOME" -name ScanEngineLog.txt | head -1)
    [[ -n $log ]] || fail "the program wrote no engine log"
    [[ -n $log ]] && { grep -q "resource directory = $root/usr/share/lumenvault$" "$log" ||
      fail "the program's engine did not take the package's resources: $(grep 'resource directory' "$log")"; }
  else
    fail "the installed program did not start and quit: $(cat "$work/app.log")"
  fi
else
  echo "the installed program is not started: it needs root to start without a dialog"
fi

if ((failures > 0)); then exit 1; fi
echo "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB, installs and runs"
