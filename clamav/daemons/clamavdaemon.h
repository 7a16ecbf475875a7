// The service's control of the ClamAV daemon: the system service
// `clamav-daemon`, asked about and switched through `systemctl VERB
// clamav-daemon` (through runProgram, so tests put a stand-in systemctl first
// on PATH). Stateless; callable from any thread. Each call blocks its caller for
// up to 35 seconds (10 s to start the program, 25 s for it to end; a program
// still running then is killed).
#pragma once

// The unit is active: `systemctl is-active` succeeded and printed "active".
bool clamavDaemonIsActive();
// `systemctl enable|disable|start|stop clamav-daemon` started, ended in time by
// itself, and returned 0.
bool clamavDaemonEnable();
bool clamavDaemonDisable();
bool clamavDaemonStart();
bool clamavDaemonStop();
