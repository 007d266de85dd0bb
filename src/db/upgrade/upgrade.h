#pragma once
// Brings the database schema forward, one known step at a time, until its
// version equals the application's shortened version.
#include "types/error.h"

namespace duvaza::upgrade {

Error Start();

}  // namespace duvaza::upgrade
