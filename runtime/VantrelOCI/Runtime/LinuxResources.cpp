// The JSON coding of the records, compiled once here for every file that uses it.
#include "VantrelOCI/Runtime/LinuxResources.h"

// Emits the one compiled copy of each record's JSON coding that LinuxResources.h declares with
// extern template. The two lists must match: a record declared there but left out here compiles in
// the files that use it, then fails at link time when its out-of-line members are needed.
template struct JSONCoding::RecordCoding<VantrelOCI::LinuxMemory>;
template struct JSONCoding::RecordCoding<VantrelOCI::LinuxCPU>;
template struct JSONCoding::RecordCoding<VantrelOCI::LinuxPids>;
template struct JSONCoding::RecordCoding<VantrelOCI::LinuxBlockIODevice>;
template struct JSONCoding::RecordCoding<VantrelOCI::LinuxWeightDevice>;
template struct JSONCoding::RecordCoding<VantrelOCI::LinuxThrottleDevice>;
template struct JSONCoding::RecordCoding<VantrelOCI::LinuxBlockIO>;
template struct JSONCoding::RecordCoding<VantrelOCI::LinuxHugepageLimit>;
template struct JSONCoding::RecordCoding<VantrelOCI::LinuxInterfacePriority>;
template struct JSONCoding::RecordCoding<VantrelOCI::LinuxNetwork>;
template struct JSONCoding::RecordCoding<VantrelOCI::LinuxRdma>;
template struct JSONCoding::RecordCoding<VantrelOCI::LinuxResources>;
