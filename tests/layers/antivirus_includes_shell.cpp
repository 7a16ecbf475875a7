// The antivirus part reaching up into the shell: must not compile. Its own
// manager and the framework below it come first and must be found.
#include "appdata.h"
#include "ncclamavmanager.h"
#include "ov2utils.h"
