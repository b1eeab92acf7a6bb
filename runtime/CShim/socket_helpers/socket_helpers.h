/* The platform's control-message macros as functions, for code that cannot
 * use the macros directly. */
#ifndef CSHIM_SOCKET_HELPERS_H
#define CSHIM_SOCKET_HELPERS_H

#include <stddef.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first control header of the message, or NULL when its control buffer
 * is shorter than one header. */
struct cmsghdr* VT_CMSG_FIRSTHDR(struct msghdr* msg);
/* The data that follows the header. */
unsigned char* VT_CMSG_DATA(struct cmsghdr* cmsg);
/* Buffer space for a control message carrying `length` data bytes. */
size_t VT_CMSG_SPACE(size_t length);

#ifdef __cplusplus
}
#endif

#endif
