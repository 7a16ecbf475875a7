// Control: the client sees the framework and the scan step codes.
#include "ov2rpcclient.h"
#include "scansteps.h"

int clientControl() { return scansteps::kCompleted; }
