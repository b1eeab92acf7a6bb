/*
 * Each function evaluates one platform macro, giving callers an ordinary symbol to call.
 */
#include "CShim/socket_helpers/socket_helpers.h"

struct cmsghdr* VT_CMSG_FIRSTHDR(struct msghdr* msg) {
  return CMSG_FIRSTHDR(msg);
}

unsigned char* VT_CMSG_DATA(struct cmsghdr* cmsg) {
  return CMSG_DATA(cmsg);
}

size_t VT_CMSG_SPACE(size_t length) {
  return CMSG_SPACE(length);
}
