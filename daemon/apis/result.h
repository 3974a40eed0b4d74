// The service layer's errors and results are the daemon's shared error values;
// a reading fault's display text is what reaches the peer.
#pragma once

#include "util/error.h"

namespace wox::apis {

using util::Error;
using util::Result;
using util::Status;

}  // namespace wox::apis
