// A stop asked for the whole process (the host's first SIGINT or SIGTERM). Waits that can take
// long outside a session's own terminate flags (a machine-wide lock) look at it and give up, so
// the first signal ends any wait. Any thread.
#pragma once

// Asks every such wait of the process to end; it stays asked.
void kyRequestProcessStop();
// Whether a stop was asked.
bool kyProcessStopRequested();
// Forgets an asked stop (tests, and a host that runs jobs one after another).
void kyClearProcessStop();
