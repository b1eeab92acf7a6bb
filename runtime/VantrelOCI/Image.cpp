// The JSON coding of the records, compiled once here for every file that uses it.
#include "VantrelOCI/Image.h"

template struct JSONCoding::RecordCoding<VantrelOCI::ImageConfig>;
template struct JSONCoding::RecordCoding<VantrelOCI::Rootfs>;
template struct JSONCoding::RecordCoding<VantrelOCI::History>;
template struct JSONCoding::RecordCoding<VantrelOCI::Image>;
