// The framework reaching up into the shell: must not compile.
#include "appdata.h"
#include "ov2core.h"
