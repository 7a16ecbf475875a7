// The client reaching into the antivirus part beyond the one header it shares:
// must not compile.
// The order is the point (allowed headers first), so it stays as written.
// clang-format off
#include "ov2rpcclient.h"

#include "ncclamavmanager.h"
// clang-format on
