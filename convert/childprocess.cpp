#include "childprocess.h"

#include <QProcess>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

void endWithParent(QProcess& process) {
    process.setChildProcessModifier([parent = ::getpid()] {
        // Only calls safe between fork and exec. A parent already gone before the request
        // was made would go unnoticed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
    });
}
