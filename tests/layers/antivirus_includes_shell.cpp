// The antivirus part reaching up into the shell: must not compile. Its own
// manager and the framework below it come first and must be found.
// The order is the point (allowed headers first), so it stays as written.
// clang-format off
#include "ncclamavmanager.h"
#include "ov2utils.h"

#include "appdata.h"
// clang-format on
