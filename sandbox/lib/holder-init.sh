#!/usr/bin/env bash
# First process of the sandbox: PID 1 of a fresh PID namespace, already in the sandbox's own
# network and mount namespaces (unshare made all three, with private mount propagation, so
# nothing mounted here is seen by the machine).
#
# It builds the private root: the machine's top-level directories bound into an empty
# directory (with STATE/package/usr, when present, laid over /usr), fresh tmpfs on "data"
# and "run" (the service's fixed paths live there), the sandbox's hosts file and CA bundle
# bound over the machine's, then becomes the namespace's init inside that root. Everything
# the sandbox starts later enters these namespaces and this root, so killing this one process
# ends all of it.
set -euo pipefail

state=$1
root=$state/root
shift
# The system's directories, plus the top-level directories holding the sandbox's state and
# the repository (given as arguments).
wanted=(usr etc var tmp opt srv home root "$@")

ip link set lo up

mkdir -p "$root"
# The root must be a mount point of its own: the engine changes the propagation of "/"
# when it unpacks image layers, which fails on a plain directory.
mount --bind "$root" "$root"
for entry in /*; do
  name=${entry#/}
  if [ -L "$entry" ]; then
    # /bin, /lib, /sbin... are links into /usr on Debian 12.
    ln -sfn "$(readlink "$entry")" "$root/$name"
    continue
  fi
  for w in "${wanted[@]}"; do
    if [ "$w" = "$name" ] && [ -d "$entry" ] && ! mountpoint -q "$root/$name"; then
      mkdir -p "$root/$name"
      if [ "$name" = usr ] && [ -d "$state/package/usr" ]; then
        # What a package installs below /usr, laid over the machine's own (read-only), so
        # the root holds it where the package puts it and the machine's /usr stays as it is.
        mount -t overlay sandbox-usr -o "lowerdir=$state/package/usr:/usr" "$root/usr"
        continue
      fi
      # Not recursive: the root lies inside one of these directories, and a recursive bind
      # would carry the root's own mounts into itself.
      mount --bind "$entry" "$root/$name"
    fi
  done
done

mkdir -p "$root/proc" "$root/sys" "$root/dev" "$root/run" "$root/data"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"

# The host's own run-time directory, with the metadata key directory on a tmpfs of its own.
mount -t tmpfs -o mode=0755 sandbox-run "$root/run"
mkdir -p "$root/run/config"
mount -t tmpfs -o mode=0755 sandbox-run-config "$root/run/config"
mkdir -p "$root/run/config/ssh"

# One tmpfs for all of /data: the service renames between its run and download
# directories, which needs both on one file system.
mount -t tmpfs -o mode=0755 sandbox-data "$root/data"
mkdir -p "$root/data/ssh"

mount --bind "$state/etc/hosts" "$root/etc/hosts"
mount --bind "$state/etc/ca-certificates.crt" "$root/etc/ssl/certs/ca-certificates.crt"
mount --bind "$state/etc/resolv.conf" "$root/etc/resolv.conf"

# docker-init (tini) as PID 1 reaps the orphans a killed service leaves behind.
exec chroot "$root" /usr/bin/docker-init -- /bin/sleep infinity
