// Starts a child process with an exact descriptor layout and process
// attributes. The child between fork and execve calls only
// async-signal-safe functions, so this is safe from a threaded process.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct exec_command_attrs {
  int setpgid;  // 1: join process group `pgid` (0: a new group led by the child)
  int pgid;
  int setctty;  // 1: the terminal on child descriptor `ctty` becomes controlling
  int ctty;
  int setsid;  // 1: start a new session
  int uid;     // -1: unchanged
  int gid;     // -1: unchanged
  // Non-zero: the signal the child gets when the thread that started it
  // ends (PR_SET_PDEATHSIG); a child whose parent is gone already exits.
  int pdeath_signal;
  int setfgpgrp;  // 1: make the child's group the foreground group of descriptor 0
} exec_command_attrs;

// Every field 0, except uid and gid which are -1.
void exec_command_attrs_init(exec_command_attrs* attrs);

// Entry i of `fds` is the caller's descriptor that becomes descriptor i in
// the child; every other descriptor is closed at execve. Returns 0 after
// storing the child's pid, or -1 with errno set (a failure of the child
// before or in execve is reported with the child's errno, and that child is
// reaped before returning).
int exec_command(pid_t* pid, const char* executable, char* const argv[], char* const envp[], const int* fds,
                 int fd_count, const char* working_directory, const exec_command_attrs* attrs);

#ifdef __cplusplus
}
#endif
