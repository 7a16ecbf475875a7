// Control: the framework sees its own headers.
#include "ov2core.h"
#include "ov2dbsqlite.h"
#include "ov2localserver.h"

int frameworkControl() { return IAppData() ? 1 : 0; }
