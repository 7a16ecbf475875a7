// Control: the client sees the framework.
#include "ov2rpcclient.h"

int clientControl() { return 0; }
