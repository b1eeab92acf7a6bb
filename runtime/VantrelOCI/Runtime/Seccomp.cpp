// The JSON coding of the records, compiled once here for every file that uses it.
#include "VantrelOCI/Runtime/Seccomp.h"

template struct JSONCoding::RecordCoding<VantrelOCI::LinuxSeccompArg>;
template struct JSONCoding::RecordCoding<VantrelOCI::LinuxSyscall>;
template struct JSONCoding::RecordCoding<VantrelOCI::LinuxSeccomp>;
