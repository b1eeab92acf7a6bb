// The JSON coding of the records, compiled once here for every file that uses it.
#include "VantrelOCI/Runtime/Linux.h"

template struct JSONCoding::RecordCoding<VantrelOCI::LinuxNamespace>;
template struct JSONCoding::RecordCoding<VantrelOCI::LinuxIDMapping>;
template struct JSONCoding::RecordCoding<VantrelOCI::LinuxPersonality>;
template struct JSONCoding::RecordCoding<VantrelOCI::Linux>;
