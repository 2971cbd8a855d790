#!/bin/sh
# Packs a staged install tree into a VIB: an ar archive of descriptor.xml,
# an empty sig.pkcs7 and the payload (the tree as a gzip-compressed tar).
# Uses ar, tar, gzip, sha256sum, sha1sum and the usual shell utilities only.
# The same tree, version and date give the same bytes: fixed owner, modes
# and times in the tar, no name or time in the gzip header, and a
# deterministic ar.
#
# make-vib.sh --stage DIR --out FILE.vib --version VERSION --esxi-release RELEASE
#             [--name NAME] [--vendor VENDOR] [--summary TEXT]
#             [--description TEXT] [--payload NAME]
#             [--epoch SECONDS | --date-from GITDIR] [--check PROGRAM]
#
# With --check, PROGRAM FILE.vib (the build's zul_vib_check) checks the
# packed VIB as a host's install does, and no VIB it refuses is written.
# The release date is --epoch, else $SOURCE_DATE_EPOCH, else the time of
# the last commit in --date-from, else now. RELEASE is the host release the
# package is for (e.g. 8.0): the descriptor's system-requires names it.
set -eu
export LC_ALL=C

usage() {
    echo "usage: make-vib.sh --stage DIR --out FILE --version VERSION --esxi-release RELEASE" \
        "[--name NAME]" \
        "[--vendor VENDOR] [--summary TEXT] [--description TEXT] [--payload NAME]" \
        "[--epoch SECONDS | --date-from GITDIR] [--check PROGRAM]" >&2
    exit 2
}

fail() {
    echo "make-vib.sh: $*" >&2
    exit 1
}

stage=
out=
name=zul-tools
version=
vendor=ZUL
summary="ZUL agent command-line tools"
description="Interval and reverse-mode tools of the ZUL agent, with esxcli commands for both"
payload=
epoch=
date_from=
release=
check=

while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case $1 in
    --stage) stage=$2 ;;
    --out) out=$2 ;;
    --name) name=$2 ;;
    --version) version=$2 ;;
    --vendor) vendor=$2 ;;
    --summary) summary=$2 ;;
    --description) description=$2 ;;
    --payload) payload=$2 ;;
    --epoch) epoch=$2 ;;
    --date-from) date_from=$2 ;;
    --esxi-release) release=$2 ;;
    --check) check=$2 ;;
    *) usage ;;
    esac
    shift 2
done
[ -n "$stage" ] && [ -n "$out" ] && [ -n "$version" ] && [ -n "$release" ] || usage
[ -d "$stage" ] || fail "no staged tree at $stage"

# Names and versions end up in element texts and in file names: keep them
# to characters that need no escaping anywhere.
only() { # only PATTERN VALUE WHAT
    case $2 in
    '' | *[!$1]*) fail "$3 must be made of $1: '$2'" ;;
    esac
}
only 'A-Za-z0-9._-' "$name" "--name"
only 'A-Za-z0-9._-' "$version" "--version"
only '0-9.' "$release" "--esxi-release"
if [ -z "$payload" ]; then
    payload=$(printf '%s' "$name" | tr -cd 'A-Za-z0-9' | cut -c1-8)
fi
only 'A-Za-z0-9_-' "$payload" "--payload"
# ar keeps member names of at most 15 characters in its header.
[ ${#payload} -le 15 ] || fail "--payload is longer than 15 characters"
case $payload in descriptor.xml | sig.pkcs7) fail "--payload clashes with a member name" ;; esac

if [ -z "$epoch" ]; then
    epoch=${SOURCE_DATE_EPOCH:-}
fi
if [ -z "$epoch" ] && [ -n "$date_from" ]; then
    epoch=$(git -C "$date_from" log -1 --format=%ct 2>/dev/null || true)
fi
if [ -z "$epoch" ]; then
    epoch=$(date +%s)
fi
only '0-9' "$epoch" "the release time"
release_date=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%S 2>/dev/null ||
    date -u -r "$epoch" +%Y-%m-%dT%H:%M:%S) || fail "cannot format the time $epoch"
release_date="$release_date.000000+00:00"

xml_text() {
    printf '%s' "$1" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g'
}

# The working files have a dot in their names, which no payload name has.
work=$(mktemp -d "${TMPDIR:-/tmp}/make-vib.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

# Every entry of the tree, parents before children, in byte order. Only
# plain files and directories, with names that need no escaping, go in.
(cd "$stage" && find . -mindepth 1) | sed 's|^\./||' | LC_ALL=C sort >"$work/entries.txt"
[ -s "$work/entries.txt" ] || fail "the staged tree $stage is empty"
: >"$work/files.txt"
while IFS= read -r entry; do
    case $entry in
    *[!A-Za-z0-9._/+-]*) fail "unsupported file name in the staged tree: '$entry'" ;;
    esac
    if [ -L "$stage/$entry" ]; then
        fail "symbolic link in the staged tree: $entry"
    elif [ -f "$stage/$entry" ]; then
        printf '%s\n' "$entry" >>"$work/files.txt"
    elif [ ! -d "$stage/$entry" ]; then
        fail "neither a file nor a directory: $entry"
    fi
done <"$work/entries.txt"

# --verbatim-files-from: a staged name that starts with "-" is a name,
# not an option of tar.
tar --format=ustar --no-recursion --owner=0 --group=0 --numeric-owner \
    --mtime="@$epoch" --mode='u+rw,go-w,a+rX' \
    -C "$stage" -cf "$work/payload.tar" --verbatim-files-from -T "$work/entries.txt"
gzip -n -9 -c "$work/payload.tar" >"$work/$payload"

sum() { # sum TOOL FILE
    "$1" "$2" | cut -d' ' -f1
}
gz_sha256=$(sum sha256sum "$work/$payload")
tar_sha256=$(sum sha256sum "$work/payload.tar")
tar_sha1=$(sum sha1sum "$work/payload.tar")
gz_size=$(wc -c <"$work/$payload" | tr -d ' ')
tar_size=$(wc -c <"$work/payload.tar" | tr -d ' ')

# One line without a line end, element by element as hosts write them.
{
    printf '<vib version="5.0">'
    printf '<type>bootbank</type>'
    printf '<name>%s</name>' "$name"
    printf '<version>%s</version>' "$version"
    printf '<vendor>%s</vendor>' "$(xml_text "$vendor")"
    printf '<summary>%s</summary>' "$(xml_text "$summary")"
    printf '<description>%s</description>' "$(xml_text "$description")"
    printf '<release-date>%s</release-date>' "$release_date"
    printf '<urls/>'
    printf '<relationships><depends/><conflicts/><replaces/><provides/><compatibleWith/>'
    printf '</relationships>'
    printf '<software-tags/>'
    printf '<system-requires><maintenance-mode>false</maintenance-mode>'
    printf '<softwarePlatform version="%s" locale="" productLineID="embeddedEsx"/>' "$release"
    printf '</system-requires>'
    printf '<file-list>'
    while IFS= read -r f; do
        printf '<file>%s</file>' "$f"
    done <"$work/files.txt"
    printf '</file-list>'
    printf '<acceptance-level>community</acceptance-level>'
    printf '<live-install-allowed>true</live-install-allowed>'
    printf '<live-remove-allowed>true</live-remove-allowed>'
    printf '<cimom-restart>false</cimom-restart>'
    printf '<stateless-ready>true</stateless-ready>'
    printf '<overlay>false</overlay>'
    printf '<payloads><payload name="%s" type="tgz" size="%s" uncompressed-size="%s">' \
        "$payload" "$gz_size" "$tar_size"
    printf '<checksum checksum-type="sha-256">%s</checksum>' "$gz_sha256"
    printf '<checksum checksum-type="sha-256" verify-process="gunzip">%s</checksum>' "$tar_sha256"
    printf '<checksum checksum-type="sha-1" verify-process="gunzip">%s</checksum>' "$tar_sha1"
    printf '</payload></payloads>'
    printf '</vib>'
} >"$work/descriptor.xml"
: >"$work/sig.pkcs7"

# Members in this order: descriptor, signature, payload. D: zero times,
# owners and fixed modes in the member headers.
# The VIB gets its own name here already, for the check's messages. Its
# path is taken inside $work, which may be given relative to here.
mkdir "$work/packed.d"
packed="packed.d/$(basename "$out")"
(cd "$work" && ar qcD "$packed" descriptor.xml sig.pkcs7 "$payload") ||
    fail "cannot pack the VIB with ar"
packed="$work/$packed"
if [ -n "$check" ]; then
    "$check" "$packed" || fail "the packed VIB does not pass $check; $out is not written"
fi
mkdir -p "$(dirname "$out")"
mv -f "$packed" "$out"
