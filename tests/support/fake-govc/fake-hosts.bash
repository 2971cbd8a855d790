# shellcheck shell=bash
# The simulated hosts of the fake govc, ssh and scp, sourced by each.
#
# $FAKE_GOVC_HOSTS names a file of hosts, one a line:
#     INVENTORY_PATH<TAB>HOST_ROOT
# A host's name (what ssh and scp reach) is the last part of its path.
#
# hostd reads the extension files only when it starts, so the fakes keep
# what each host's hostd read: the checksums of its extension files when
# hostd started. hostd starts at a host's first call (the files then
# there) and again at "/etc/init.d/hostd restart" over ssh. An extension
# command of a host whose files differ from that is one its hostd does not
# know.

# prog: the fake's name, set by the script that sources this.

# Reports what a fake does not play and exits 70, so that a test never
# mistakes it for a host's answer.
unplayed() {
    echo "fake $prog: $*" >&2
    exit 70
}

hosts_file="${FAKE_GOVC_HOSTS:-}"
[[ -n "$hosts_file" && -r "$hosts_file" ]] || unplayed "FAKE_GOVC_HOSTS names no readable hosts file"

host_paths=()
host_roots=()
while IFS=$'\t' read -r path root; do
    [[ -z "$path" ]] && continue
    host_paths+=("$path")
    host_roots+=("$root")
done <"$hosts_file"

# The root of the host named $1 (a host name, not a path), or "" when no
# host has that name.
root_of_name() {
    local i
    for i in "${!host_paths[@]}"; do
        if [[ "${host_paths[$i]##*/}" == "$1" ]]; then
            echo "${host_roots[$i]}"
            return
        fi
    done
}

# What hostd reads at its start: the checksums of the extension files of
# the host root $1.
extension_files() {
    local file
    for file in "$1"/usr/lib/vmware/esxcli/ext/*.xml; do
        if [[ -f "$file" ]]; then sha256sum -- "$file" || return; fi
    done
    return 0
}

# Where the fakes keep what the hostd of host root $1 read at its start.
hostd_state() {
    echo "$hosts_file.hostd.$(printf '%s' "$1" | sha256sum | cut -c1-16)"
}

# Starts the hostd of host root $1: it reads the extension files there now.
start_hostd() {
    extension_files "$1" >"$(hostd_state "$1")" || unplayed "cannot keep hostd's state of $1"
}

# Whether the hostd of host root $1 knows its extension files as they are
# (started at the first call).
hostd_knows_extensions() {
    local state
    state="$(hostd_state "$1")"
    [[ -e "$state" ]] || start_hostd "$1"
    [[ "$(extension_files "$1")" == "$(cat "$state")" ]]
}
