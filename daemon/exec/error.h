// The process layer reports failures as the daemon's shared error values.
#pragma once

#include "util/error.h"

namespace wox::exec {

using util::Error;
using util::Result;

}  // namespace wox::exec
