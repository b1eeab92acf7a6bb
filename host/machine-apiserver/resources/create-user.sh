#!/bin/sh
# Makes the host user inside the machine: the same name and numeric ids,
# and a home directory. Written for any image with a POSIX shell; entries
# that exist already are kept, so running it again changes nothing.
set -eu

user="${CONTAINER_USER:?}"
uid="${CONTAINER_UID:?}"
gid="${CONTAINER_GID:?}"
home="${CONTAINER_HOME:-/home/$user}"

if ! grep -q "^[^:]*:[^:]*:$gid:" /etc/group 2>/dev/null; then
  echo "$user:x:$gid:" >> /etc/group
fi
if ! grep -q "^$user:" /etc/passwd 2>/dev/null; then
  shell=/bin/sh
  [ -x /bin/bash ] && shell=/bin/bash
  echo "$user:x:$uid:$gid:$user:$home:$shell" >> /etc/passwd
fi
# A home that is there already (the host's home shared into the machine, or
# one an earlier set-up made) is the user's as it is.
if [ ! -e "$home" ]; then
  mkdir -p "$home"
  chown "$uid:$gid" "$home"
fi
