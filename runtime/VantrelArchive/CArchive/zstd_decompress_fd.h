/* Streaming zstd decompression from one descriptor into another. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decompresses everything readable from `in` into `out`. Returns 0 when the
 * input was one or more complete zstd frames and every byte was written, 1
 * on any failure: a read or write error, data that is not zstd, and input
 * that ends inside a frame (a truncated stream) or holds no frame at all. */
int32_t zstd_decompress_fd(int32_t in, int32_t out);

#ifdef __cplusplus
}
#endif
