// The client reaching into the antivirus part beyond the one header it shares:
// must not compile.
#include "ncclamavmanager.h"
#include "ov2rpcclient.h"
