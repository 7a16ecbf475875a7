// The framework reaching up into the shell: must not compile.
// The order is the point (allowed headers first), so it stays as written.
// clang-format off
#include "ov2core.h"

#include "appdata.h"
// clang-format on
