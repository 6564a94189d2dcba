#!/usr/bin/env bash
# Makes the guest's root file system: a Debian 12 minbase root with systemd as PID 1, udev, dbus, the
# Debian kernel and its initrd, and the packages named on the command line (the agent's Depends: the
# guest has no network, so they are put in here). Writes it as one tar archive.
# Usage: tests/vm/build-root.sh OUT.tar MIRROR PACKAGE...
set -euo pipefail
out=$1 mirror=$2
shift 2
work=$(mktemp -d "${out}.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
include=$(IFS=,; echo "systemd,systemd-sysv,udev,dbus,kmod,initramfs-tools,linux-image-amd64,$*")
echo "vm: debootstrap --variant=minbase bookworm with $include"
debootstrap --variant=minbase --include="$include" bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -40 "$work/debootstrap.log" >&2; echo "FAIL: debootstrap" >&2; exit 1; }
ls "$root"/boot/vmlinuz-* "$root"/boot/initrd.img-* >/dev/null ||
  { echo "FAIL: no kernel or initrd in the root" >&2; exit 1; }
# The guest: root on the first virtio disk, its console on the serial line, no network, no apt runs.
echo "/dev/vda / ext4 rw,errors=remount-ro 0 1" >"$root/etc/fstab"
echo vmguest >"$root/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 vmguest\n' >"$root/etc/hosts"
rm -f "$root"/etc/apt/sources.list.d/* "$root"/var/cache/apt/archives/*.deb
tar -C "$root" --one-file-system -cf "$out.part" .
mv "$out.part" "$out"
echo "vm: root image $(du -h "$out" | cut -f1)"
