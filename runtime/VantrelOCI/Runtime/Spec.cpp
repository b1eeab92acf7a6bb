// The JSON coding of the records, compiled once here for every file that uses it.
#include "VantrelOCI/Runtime/Spec.h"

template struct JSONCoding::RecordCoding<VantrelOCI::Root>;
template struct JSONCoding::RecordCoding<VantrelOCI::Mount>;
template struct JSONCoding::RecordCoding<VantrelOCI::Hook>;
template struct JSONCoding::RecordCoding<VantrelOCI::Hooks>;
template struct JSONCoding::RecordCoding<VantrelOCI::Spec>;
