#pragma once

class QProcess;

// Makes the program that process starts end (by SIGTERM) when the thread that starts it
// ends, so that a parent killed outright leaves no helper running on its own. Start the
// process from a thread that lives as long as the program, such as the main thread.
void endWithParent(QProcess& process);
