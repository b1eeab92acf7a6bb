#include "VantrelArchive/CArchive/zstd_decompress_fd.h"

#include <stdlib.h>
#include <unistd.h>
#include <zstd.h>

int32_t zstd_decompress_fd(int32_t in, int32_t out) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (stream == NULL) return 1;
  if (ZSTD_isError(ZSTD_initDStream(stream))) {
    ZSTD_freeDStream(stream);
    return 1;
  }

  const size_t inputSize = ZSTD_DStreamInSize();
  const size_t outputSize = ZSTD_DStreamOutSize();
  void* inputBuffer = malloc(inputSize);
  void* outputBuffer = malloc(outputSize);
  int32_t result = 1;
  if (inputBuffer == NULL || outputBuffer == NULL) goto done;

  /* The decoder's last answer: 0 once a frame is complete and flushed, more
   * while a frame is still open. Nothing decoded yet counts as open, so empty
   * input is no valid stream either. */
  size_t lastResult = 1;
  for (;;) {
    const ssize_t count = read(in, inputBuffer, inputSize);
    if (count < 0) goto done;
    if (count == 0) break;

    ZSTD_inBuffer input = {inputBuffer, (size_t)count, 0};
    for (;;) {
      ZSTD_outBuffer output = {outputBuffer, outputSize, 0};
      lastResult = ZSTD_decompressStream(stream, &output, &input);
      if (ZSTD_isError(lastResult)) goto done;
      if (output.pos > 0 && write(out, outputBuffer, output.pos) != (ssize_t)output.pos) goto done;
      /* A full output buffer may leave decoded bytes inside the decoder:
       * keep flushing until a call leaves room to spare. */
      if (input.pos == input.size && output.pos < output.size) break;
    }
  }
  result = lastResult == 0 ? 0 : 1;

done:
  free(inputBuffer);
  free(outputBuffer);
  ZSTD_freeDStream(stream);
  return result;
}
