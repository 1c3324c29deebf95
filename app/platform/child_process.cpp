#include "platform/child_process.h"

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace sablecrest::platform {

void endWithProgram(QProcess& process, std::function<void()> alsoInChild)
{
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent, alsoInChild = std::move(alsoInChild)] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before the request took effect sends nothing:
        // the child has been handed to another process already.
        if (::getppid() != parent)
            ::_exit(127);
        if (alsoInChild)
            alsoInChild();
    });
}

}  // namespace sablecrest::platform
