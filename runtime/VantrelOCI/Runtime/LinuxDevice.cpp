// The JSON coding of the records, compiled once here for every file that uses it.
#include "VantrelOCI/Runtime/LinuxDevice.h"

template struct JSONCoding::RecordCoding<VantrelOCI::LinuxDevice>;
template struct JSONCoding::RecordCoding<VantrelOCI::LinuxDeviceCgroup>;
