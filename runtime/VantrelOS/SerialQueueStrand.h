// The Asio strand behind a SerialQueue, for Asio objects whose handlers run
// on the queue.
#pragma once

#include <asio.hpp>

#include "VantrelOS/SerialQueue.h"

struct VantrelOS::SerialQueue::Strand {
  asio::strand<asio::io_context::executor_type> executor;
};
