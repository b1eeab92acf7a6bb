// The version texts fixed when the program is built. Each returns a static
// NUL-terminated string that lives for the whole process; never free it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

const char* get_git_commit(void);
const char* get_release_version(void);
const char* get_vantrel_version(void);
const char* get_container_builder_shim_version(void);

#ifdef __cplusplus
}
#endif
