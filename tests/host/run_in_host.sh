#!/bin/bash
# run_in_host.sh TEST [ARGS...]: runs TEST inside a container of a private test host.
#
# The host is a mount, network and IPC namespace of its own with tmpfs on /dev (loop devices made
# by hand), /run, /var/tmp, /usr/src and /usr/local/sbin. The fakes of nvme and dmsetup sit in its
# /usr/local/sbin, the SPDK setup script and spdk_tgt under /usr/src/spdk. A process named
# "containerd" stands for the host's container runtime: its namespaces are the host's, and it is
# the parent of the container, which has its own mount and network namespaces, the host's process
# folder at /host/proc, and no fakes on its PATH. TEST runs in the container. Nothing outside the
# host namespace is touched, except the loop devices it attaches and detaches again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stage=${1:-}

if [ "$stage" = --container ]; then
  shift
  ip link set lo up
  # A root of bind mounts: the same files as the host's, plus /host/proc, minus the fakes.
  root=/mnt
  mount -t tmpfs -o mode=755 container-root "$root"
  for d in /*; do
    name=${d#/}
    if [ -L "$d" ]; then
      cp -P "$d" "$root/$name"
    elif [ -d "$d" ] && [ "$name" != mnt ]; then
      mkdir "$root/$name"
      mount --rbind "$d" "$root/$name"
    fi
  done
  mkdir -p "$root/host/proc" "$root/.oldroot"
  mount --rbind /proc "$root/host/proc"
  mount -t tmpfs -o mode=755 no-fakes "$root/usr/local/sbin"
  cd "$root"
  pivot_root . .oldroot
  cd /
  umount -l /.oldroot
  rmdir /.oldroot
  exec "$@"
fi

if [ "$stage" = --host ]; then
  shift
  ip link set lo up
  mount -t tmpfs -o mode=755 host-dev /dev
  for spec in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r n ma mi <<<"$spec"
    mknod -m 666 "/dev/$n" c "$ma" "$mi"
  done
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
  mknod -m 660 /dev/loop-control c 10 237
  for i in $(seq 0 255); do mknod -m 660 "/dev/loop$i" b 7 "$i"; done
  for d in /run /var/tmp /usr/src /usr/local/sbin; do mount -t tmpfs -o mode=755 host-tmp "$d"; done
  mkdir -p /run/fakehost/bin /run/fakehost/log /run/fakehost/images /run/fakehost/nvme /run/fakehost/dm \
    /run/fakehost/dm-busy /usr/src/spdk/scripts /usr/src/spdk/build/bin
  cp "$here/fakes/nvme" "$here/fakes/dmsetup" /usr/local/sbin/
  cp "$here/fakes/setup.sh" /usr/src/spdk/scripts/setup.sh
  cp "$here/fakes/spdk_tgt" /usr/src/spdk/build/bin/spdk_tgt
  cp "$here/fakes/fakehost.py" "$here/fake_spdk.py" /run/fakehost/bin/
  # The runtime stays the container's parent: the command is its child, not an exec.
  printf '#!/bin/bash\n"$@"\nrc=$?\nexit $rc\n' >/run/fakehost/bin/containerd
  chmod +x /run/fakehost/bin/containerd
  cleanup() {
    [ -f /run/fakehost/spdk_tgt.pid ] && kill -9 "$(cat /run/fakehost/spdk_tgt.pid)" 2>/dev/null || true
    if [ -f /run/fakehost/loops.list ]; then
      # Stacked devices were attached last: detach in reverse order.
      tac /run/fakehost/loops.list | while read -r dev; do losetup -d "$dev" 2>/dev/null || true; done
    fi
  }
  trap cleanup EXIT
  rc=0
  /run/fakehost/bin/containerd unshare -m -n --propagation private -- bash "$here/run_in_host.sh" --container "$@" || rc=$?
  exit $rc
fi

exec unshare -m -n -i --propagation private -- bash "$here/run_in_host.sh" --host "$@"
