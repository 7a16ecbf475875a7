// The framework reaching up into the antivirus part: must not compile. The
// framework header first shows that the framework's own folder is there.
// The order is the point (allowed headers first), so it stays as written.
// clang-format off
#include "ov2dbsqlite.h"

#include "ncclamavmanager.h"
// clang-format on
