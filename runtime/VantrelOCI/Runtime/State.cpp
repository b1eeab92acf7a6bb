// The JSON coding of the records, compiled once here for every file that uses it.
#include "VantrelOCI/Runtime/State.h"

template struct JSONCoding::RecordCoding<VantrelOCI::State>;
template struct JSONCoding::RecordCoding<VantrelOCI::ContainerProcessState>;
