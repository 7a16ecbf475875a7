// The framework reaching up into the antivirus part: must not compile. The
// framework header first shows that the framework's own folder is there.
#include "ncclamavmanager.h"
#include "ov2dbsqlite.h"
