#!/usr/bin/env bash
# Boots a Debian cloud kernel under qemu (software emulation) with an
# initramfs-only guest, runs one command as the guest's root and exits with
# that command's status. Used for kernel-facing tests that this host's own
# kernel cannot run (BPF LSM).
#
#   run-vm.sh --kernel 6.1|6.12 --cache DIR [--timeout SECS] [--mem MIB]
#             [--bin FILE]... [--file SRC=DEST]... [--env NAME=VALUE]...
#             -- COMMAND [ARG]...
#
# --bin copies an executable (without its debug info) to the same path inside
# the guest, with the shared libraries it needs (found with ldd). --file copies a file or
# directory to DEST. COMMAND runs with the guest's /init as parent; its output
# goes to the serial console and is printed here. A boot that ends without a
# verdict line is retried once; then the serial log is printed and the run
# fails.
set -euo pipefail

kernel=""
cache=""
timeout_s=300
mem=1024
bins=()
files=()
envs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --kernel) kernel=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --mem) mem=$2; shift 2 ;;
    --bin) bins+=("$2"); shift 2 ;;
    --file) files+=("$2"); shift 2 ;;
    --env) envs+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) echo "run-vm: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$kernel" ] && [ -n "$cache" ] && [ $# -gt 0 ] || {
  echo "usage: run-vm.sh --kernel 6.1|6.12 --cache DIR [options] -- COMMAND..." >&2; exit 2; }

case "$kernel" in
  6.1) meta=linux-image-cloud-amd64 ;;
  6.12) meta=linux-image-6.12-cloud-amd64 ;;
  *) echo "run-vm: unsupported kernel $kernel" >&2; exit 2 ;;
esac

for tool in qemu-system-x86_64 cpio dpkg-deb apt-get busybox; do
  command -v "$tool" >/dev/null || { echo "run-vm: $tool is missing (scripts/install-deps)" >&2; exit 2; }
done

mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# ---- kernel: fetched once per cache, never installed ------------------------
resolve_package() {
  apt-cache depends "$meta" 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}'
}
fetch_kernel() {
  local pkg=$1 dir=$2
  if ! ls "$dir"/boot/vmlinuz-* >/dev/null 2>&1; then
    local debs="$cache/debs"
    mkdir -p "$debs"
    if ! ls "$debs/${pkg}"_*.deb >/dev/null 2>&1; then
      (cd "$debs" && apt-get download "$pkg" >/dev/null 2>&1) || {
        apt-get update -qq >/dev/null 2>&1 || true
        (cd "$debs" && apt-get download "$pkg" >/dev/null)
      }
    fi
    rm -rf "$dir.tmp"
    dpkg-deb -x "$(ls "$debs/${pkg}"_*.deb | head -n1)" "$dir.tmp"
    rm -rf "$dir"
    mv "$dir.tmp" "$dir"
  fi
}
(
  flock 9
  pkg=$(resolve_package)
  if [ -z "$pkg" ]; then
    apt-get update -qq >/dev/null 2>&1 || true
    pkg=$(resolve_package)
  fi
  [ -n "$pkg" ] || { echo "run-vm: cannot resolve the package behind $meta" >&2; exit 1; }
  # One directory per versioned package, so a newer kernel is fetched anew.
  fetch_kernel "$pkg" "$cache/$pkg"
  echo "$pkg" > "$cache/current-$kernel"
) 9>"$cache/.lock"
vmlinuz=$(ls "$cache/$(cat "$cache/current-$kernel")"/boot/vmlinuz-* | head -n1)

# ---- initramfs ----------------------------------------------------------------
work=$(mktemp -d "$cache/run-$kernel.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
root="$work/root"
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,run,etc,root}
cp "$(command -v busybox)" "$root/bin/busybox"

copy_into_root() {  # copy a host file to the same path in the guest
  local src=$1
  local dest="$root$src"
  [ -e "$dest" ] && return 0
  mkdir -p "$(dirname "$dest")"
  cp -L "$src" "$dest"
}

for b in "${bins[@]}"; do
  b=$(readlink -f "$b")
  copy_into_root "$b"
  # Debug info only costs guest memory (the initramfs unpacks into RAM).
  strip --strip-debug "$root$b" 2>/dev/null || true
  # Shared libraries and the dynamic loader, by the paths the binary asks for.
  while read -r lib; do
    [ -n "$lib" ] && copy_into_root "$lib"
  done < <(ldd "$b" 2>/dev/null | awk '/=> \// {print $3} /^[[:space:]]*\// {print $1}')
done
for f in "${files[@]}"; do
  src=${f%%=*}
  dest=${f#*=}
  mkdir -p "$(dirname "$root$dest")"
  cp -a "$src" "$root$dest"
done

{
  echo '#!/bin/busybox sh'
  echo '/bin/busybox --install -s /bin'
  echo 'export PATH=/bin:/sbin:/usr/bin:/usr/sbin'
  echo 'mount -t proc proc /proc'
  echo 'mount -t sysfs sysfs /sys'
  echo 'mount -t devtmpfs devtmpfs /dev'
  echo 'mount -t securityfs securityfs /sys/kernel/security'
  echo 'mkdir -p /sys/fs/bpf && mount -t bpf bpf /sys/fs/bpf'
  echo 'mount -t tracefs tracefs /sys/kernel/tracing 2>/dev/null || true'
  # The initramfs root is already writable memory; a tmpfs over /tmp or /run
  # would hide guest files copied to host paths there (a build tree under /tmp).
  echo 'mkdir -p /tmp /run && chmod 1777 /tmp'
  echo 'mount -t cgroup2 cgroup2 /sys/fs/cgroup'
  echo 'ulimit -l unlimited'
  echo 'cd /root'
  echo 'export HOME=/root'
  for e in "${envs[@]}"; do
    printf 'export %q\n' "$e"
  done
  echo 'echo KORVANE-VM-BEGIN'
  printf '%q ' "$@"
  echo
  echo 'rc=$?'
  echo 'echo "KORVANE-VM-VERDICT rc=$rc"'
  echo 'sync'
  echo 'poweroff -f'
} > "$root/init"
chmod +x "$root/init"
(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) > "$work/initrd.cpio"

# ---- boot -------------------------------------------------------------------
boot() {
  local log=$1
  : > "$log"
  timeout -k 5 "$timeout_s" qemu-system-x86_64 \
    -accel tcg,thread=single -cpu max -m "$mem" -smp 2 -nic none -no-reboot \
    -display none -monitor none -serial "file:$log" \
    -kernel "$vmlinuz" -initrd "$work/initrd.cpio" \
    -append "console=ttyS0 lsm=lockdown,capability,landlock,bpf panic=-1 oops=panic quiet loglevel=4" \
    </dev/null >/dev/null 2>&1 || true
  grep -q '^KORVANE-VM-VERDICT rc=' "$log"
}

log="$work/serial.log"
if ! boot "$log"; then
  echo "run-vm: no verdict from the guest on kernel $kernel; retrying once" >&2
  boot "$log" || {
    echo "run-vm: no verdict from the guest on kernel $kernel; serial log:" >&2
    cat "$log" >&2
    exit 1
  }
fi
tr -d '\r' < "$log" | sed -n '/^KORVANE-VM-BEGIN/,/^KORVANE-VM-VERDICT/p' | sed '1d;$d'
rc=$(tr -d '\r' < "$log" | sed -n 's/^KORVANE-VM-VERDICT rc=\([0-9]*\).*/\1/p' | tail -n1)
exit "${rc:-1}"
