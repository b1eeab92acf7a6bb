#define _GNU_SOURCE
#include "exec_command.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

void exec_command_attrs_init(exec_command_attrs* attrs) {
  memset(attrs, 0, sizeof(*attrs));
  attrs->uid = -1;
  attrs->gid = -1;
}

// Everything the child needs, prepared by the parent before fork so that the
// child never allocates.
typedef struct child_plan {
  const char* executable;
  char* const* argv;
  char* const* envp;
  int* fds;  // a private copy the child may rewrite
  int fd_count;
  const char* working_directory;
  const exec_command_attrs* attrs;
  int error_read;
  int error_write;
  int open_max;  // upper bound for the fallback when close_range is missing
  pid_t parent;
} child_plan;

static int set_cloexec(int fd, int on) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return -1;
  int wanted = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
  if (wanted == flags) return 0;
  return fcntl(fd, F_SETFD, wanted);
}

// Marks every descriptor from `first` upwards close-on-exec.
static int cloexec_from(int first, int open_max) {
  if (close_range((unsigned)first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  if (errno != ENOSYS && errno != EINVAL) return -1;
  for (int fd = first; fd < open_max; fd++) {
    if (set_cloexec(fd, 1) != 0 && errno != EBADF) return -1;
  }
  return 0;
}

static int child_setup(const child_plan* plan) {
  const exec_command_attrs* attrs = plan->attrs;
  int* fds = plan->fds;
  int fd_count = plan->fd_count;

  if (close(plan->error_read) != 0) return -1;
  if (attrs->setpgid && setpgid(0, attrs->pgid) != 0) return -1;
  // Every signal is still blocked here, so a background child is not stopped
  // by SIGTTOU when it takes the terminal.
  if (attrs->setfgpgrp && tcsetpgrp(0, getpgrp()) != 0 && errno != ENOTTY && errno != ENXIO) return -1;

  struct sigaction default_action;
  memset(&default_action, 0, sizeof(default_action));
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < 32; sig++) sigaction(sig, &default_action, NULL);
  sigset_t empty;
  sigemptyset(&empty);
  if (sigprocmask(SIG_SETMASK, &empty, NULL) != 0) return -1;

  // The error channel and the copies go above every source and every target,
  // so neither pass below can overwrite them.
  int top = fd_count - 1;
  for (int i = 0; i < fd_count; i++) {
    if (fds[i] > top) top = fds[i];
  }
  if (top < 0) top = 0;
  int error_fd = top + 1;
  if (plan->error_write != error_fd) {
    if (dup2(plan->error_write, error_fd) < 0) return -1;
    close(plan->error_write);
  }
  if (set_cloexec(error_fd, 1) != 0) goto fail;

  int next = error_fd + 1;
  for (int i = 0; i < fd_count; i++) {
    if (fds[i] == i) continue;
    int copy = fcntl(fds[i], F_DUPFD_CLOEXEC, next);
    if (copy < 0) goto fail;
    fds[i] = copy;
    next = copy + 1;
  }
  for (int i = 0; i < fd_count; i++) {
    if (fds[i] != i && dup2(fds[i], i) < 0) goto fail;
    if (set_cloexec(i, 0) != 0) goto fail;
  }

  if (attrs->setsid && setsid() < 0) goto fail;
  if (attrs->pdeath_signal != 0) {
    if (prctl(PR_SET_PDEATHSIG, (unsigned long)attrs->pdeath_signal) != 0) goto fail;
    // A parent that died before the request was made sends nothing.
    if (getppid() != plan->parent) _exit(127);
  }
  if (attrs->setctty && ioctl(attrs->ctty, TIOCSCTTY, 0) != 0) goto fail;
  if (cloexec_from(fd_count, plan->open_max) != 0) goto fail;
  if (attrs->gid != -1 && setgid((gid_t)attrs->gid) != 0) goto fail;
  if (attrs->uid != -1 && setreuid((uid_t)attrs->uid, (uid_t)attrs->uid) != 0) goto fail;
  if (plan->working_directory != NULL && chdir(plan->working_directory) != 0) goto fail;
  execve(plan->executable, plan->argv, plan->envp);
fail:
  return error_fd;
}

static _Noreturn void child_handler(const child_plan* plan) {
  int error_fd = child_setup(plan);
  int32_t code = errno;
  // Before the channel was moved, it still has its original number.
  if (error_fd < 0) error_fd = plan->error_write;
  if (code != 0) {
    ssize_t n;
    do {
      n = write(error_fd, &code, sizeof(code));
    } while (n < 0 && errno == EINTR);
  }
  _exit(127);
}

static int open_max_limit(void) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX)
    return 65536;
  return (int)limit.rlim_cur;
}

int exec_command(pid_t* pid, const char* executable, char* const argv[], char* const envp[], const int* fds,
                 int fd_count, const char* working_directory, const exec_command_attrs* attrs) {
  if (fd_count < 0) {
    errno = EINVAL;
    return -1;
  }
  int* work = malloc(sizeof(int) * (size_t)(fd_count > 0 ? fd_count : 1));
  if (work == NULL) return -1;
  if (fd_count > 0) memcpy(work, fds, sizeof(int) * (size_t)fd_count);

  int channel[2];
  // Close-on-exec from the start, so children other threads start at the
  // same moment do not inherit the channel.
  if (pipe2(channel, O_CLOEXEC) != 0) {
    int saved = errno;
    free(work);
    errno = saved;
    return -1;
  }

  sigset_t all, previous;
  sigfillset(&all);
  int rc = pthread_sigmask(SIG_SETMASK, &all, &previous);
  if (rc != 0) {
    close(channel[0]);
    close(channel[1]);
    free(work);
    errno = rc;
    return -1;
  }

  child_plan plan = {executable,        argv,  envp,       work,       fd_count,
                     working_directory, attrs, channel[0], channel[1], open_max_limit(),
                     getpid()};
  pid_t child = fork();
  if (child == 0) child_handler(&plan);

  int failure = 0;   // errno of a failed parent-side call
  int reported = 0;  // errno sent by the child
  if (child < 0) {
    failure = errno;
    close(channel[1]);
  } else if (close(channel[1]) != 0) {
    failure = errno;
  }
  if (child > 0) {
    int32_t code = 0;
    ssize_t n;
    do {
      n = read(channel[0], &code, sizeof(code));
    } while (n < 0 && errno == EINTR);
    if (n == (ssize_t)sizeof(code)) {
      reported = code;
      while (waitpid(child, NULL, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (close(channel[0]) != 0 && failure == 0 && reported == 0) failure = errno;
  free(work);

  rc = pthread_sigmask(SIG_SETMASK, &previous, NULL);
  // A library never writes to standard output: the caller may be printing
  // machine-read output there. The exec failure itself travels in errno.
  if (rc != 0) fprintf(stderr, "restoring signal mask: %s\n", strerror(rc));

  if (reported != 0) {
    errno = reported;
    return -1;
  }
  if (failure != 0) {
    // The child (if any) is running; the caller sees the failure, so the
    // child must not be left behind unreaped.
    if (child > 0) {
      kill(child, SIGKILL);
      while (waitpid(child, NULL, 0) < 0 && errno == EINTR) {
      }
    }
    errno = failure;
    return -1;
  }
  *pid = child;
  return 0;
}
