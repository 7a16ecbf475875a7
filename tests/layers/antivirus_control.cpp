// Control: the antivirus part sees its own headers and the framework's.
#include "ncclamavmanager.h"
#include "ov2core.h"
#include "rpc/requestrouter.h"

int antivirusControl() { return debugBit(DebugError) ? 1 : 0; }
