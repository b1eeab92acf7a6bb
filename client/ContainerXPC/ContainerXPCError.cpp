// The JSON coding of the records, compiled once here for every file that uses it.
#include "ContainerXPC/ContainerXPCError.h"

template struct JSONCoding::RecordCoding<ContainerXPC::ContainerXPCError>;
