/*
 * Exposes four version macros, set at compile time, through functions callable from C and C++.
 */
#include "CVersion/CVersion.h"

const char* get_git_commit(void) {
  return NARVO_GIT_COMMIT;
}
const char* get_release_version(void) {
  return NARVO_RELEASE_VERSION;
}
const char* get_vantrel_version(void) {
  return NARVO_VANTREL_VERSION;
}
const char* get_container_builder_shim_version(void) {
  return NARVO_BUILDER_SHIM_VERSION;
}
