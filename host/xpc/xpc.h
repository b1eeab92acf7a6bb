// The XPC stand-in: typed dictionaries and connections over Unix sockets.
#pragma once

#include "xpc/Connection.h"
#include "xpc/Object.h"
#include "xpc/Runtime.h"
