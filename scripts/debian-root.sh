# Sourced by the checks that build and test inside a Debian root of their own (check-i386.sh,
# check-sid.sh, check-emulated.sh). A root is made once with debootstrap from the same Debian
# archive that this machine's apt uses, kept in a cache directory outside the tree and made again
# when its package list changes. Every package is named to debootstrap, so apt never runs inside
# a root (the archive may be a dated snapshot whose Release files apt inside would call expired).
# Needs root (debootstrap, chroot, mounts).

# The first Debian (not security) archive named by apt's sources, one-line or deb822 style.
debian_mirror() {
    local line uri
    if [ -f /etc/apt/sources.list ]; then
        while read -r line; do
            set -- $line
            if [ "${1:-}" = deb ] && [ -n "${3:-}" ] && [[ $3 != *security* ]]; then
                uri=$2; [[ $uri == \[* ]] && uri=$3
                echo "$uri"; return
            fi
        done < <(grep -v '^\s*#' /etc/apt/sources.list)
    fi
    # One awk over every deb822 file, which stops at the first match: no reader can go away
    # while another writer still has lines for it, which under pipefail fails the whole call.
    # Stanzas are read whole, as their fields come in any order and their names in any case.
    local files=(/etc/apt/sources.list.d/*.sources)
    [ -f "${files[0]}" ] || return 0
    awk '
        function stanza_end() {
            if (types ~ /(^| )deb( |$)/ && uri != "" && suites != "" && suites !~ /security/ &&
                enabled !~ /^(no|false)$/) {
                print uri
                found = 1
                exit
            }
            types = uri = suites = enabled = ""
        }
        FNR == 1 { stanza_end() }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { stanza_end(); next }
        {
            field = tolower($1)
            value = $0
            sub(/^[^:]*:[ \t]*/, "", value)
            if (field == "types:") types = value
            else if (field == "uris:") uri = $2
            else if (field == "suites:") suites = value
            else if (field == "enabled:") enabled = tolower($2)
        }
        END { if (!found) stanza_end() }
    ' "${files[@]}"
}

# ensure_emulation ARCH: makes this kernel run the binaries of Debian architecture ARCH (one
# that this x86 machine cannot run natively) through QEMU's user-mode emulator, or says why it
# cannot. The handler must have the F flag: the kernel then opens the emulator when the handler
# is registered, so it runs binaries inside a root that has no emulator of its own.
ensure_emulation() {
    local arch=$1 name handler
    case $arch in
        arm64) name=aarch64 ;;
        *) name=$arch ;;
    esac
    handler=/proc/sys/fs/binfmt_misc/qemu-$name
    bash scripts/apt-ensure.sh qemu-user-static binfmt-support
    if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
        # Where no init system mounted it (a container, a CI machine without systemd).
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || {
            echo "$arch emulation: binfmt_misc is not mounted and cannot be" >&2; return 1; }
    fi
    [ -e "$handler" ] || update-binfmts --enable "qemu-$name" >&2 || {
        echo "$arch emulation: update-binfmts cannot register qemu-$name" >&2; return 1; }
    if [ "$(head -n 1 "$handler" 2>/dev/null)" != enabled ] ||
        [ "$(head -n 1 /proc/sys/fs/binfmt_misc/status)" != enabled ]; then
        echo "$arch emulation: the binfmt_misc handler qemu-$name (or binfmt_misc) is disabled" >&2
        return 1
    fi
    if ! grep -q '^flags: .*F' "$handler"; then
        echo "$arch emulation: the handler qemu-$name lacks the F flag, so a root cannot use it:" \
            "$(grep '^flags:' "$handler")" >&2
        return 1
    fi
}

# ensure_root ARCH SUITE ROOT PACKAGES: makes ROOT unless it was made for exactly these. A root
# of a foreign ARCH needs ensure_emulation first, as debootstrap runs its packages' scripts in it.
ensure_root() {
    local arch=$1 suite=$2 root=$3 packages=$4 mirror
    # The marker holds the package list, so a root made for another list is made again.
    [ "$(cat "$root/.tarnwell-ready" 2>/dev/null)" = "$packages" ] && return 0
    bash scripts/apt-ensure.sh debootstrap
    mirror=$(debian_mirror)
    [ -n "$mirror" ] || { echo "no Debian archive in apt's sources" >&2; return 1; }
    rm -rf "$root"
    mkdir -p "$root"
    echo "debootstrap $arch $suite into $root"
    debootstrap --arch="$arch" --variant=minbase --include="$packages" "$suite" "$root" "$mirror" \
        > "$root.log" 2>&1 || { tail -n 30 "$root.log" >&2; return 1; }
    # The downloaded packages are of no use once unpacked (a few hundred MB).
    rm -f "$root"/var/cache/apt/archives/*.deb
    echo "$packages" > "$root/.tarnwell-ready"
}

# copy_tree ROOT: a fresh copy of the sources and tests in ROOT/tmp/tarnwell for every run,
# nothing from the host's builds. All tracked files, as the tests may read any of them.
copy_tree() {
    local root=$1 repo=$PWD
    rm -rf "$root/tmp/tarnwell"
    mkdir -p "$root/tmp/tarnwell"
    if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
        (cd "$repo" && git ls-files -z | tar --null -T - -cf -) | tar xf - -C "$root/tmp/tarnwell"
    else
        (cd "$repo" && tar --exclude=.git --exclude=build -cf - .) | tar xf - -C "$root/tmp/tarnwell"
    fi
}

# run_in_root ROOT SCRIPT [COMMAND...]: runs bash SCRIPT (a path inside the root) in a clean
# environment, chrooted by COMMAND... (e.g. setarch i686; none by default). A private mount
# namespace takes /proc and /dev away again when the chroot ends, however it ends.
run_in_root() {
    local root=$1 script=$2
    shift 2
    unshare --mount --fork bash -euo pipefail -c '
        root=$1 script=$2
        shift 2
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        exec "$@" chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp \
            LANG=C.UTF-8 bash "$script"
    ' bash "$root" "$script" "$@"
}
