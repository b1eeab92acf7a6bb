// The JSON coding of the records, compiled once here for every file that uses it.
#include "VantrelOCI/Manifest.h"

template struct JSONCoding::RecordCoding<VantrelOCI::Manifest>;
template struct JSONCoding::RecordCoding<VantrelOCI::Index>;
