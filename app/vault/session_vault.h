#pragma once

// The vault process mode: `--session-vault REQUEST` performs one vault
// action, prints one result to standard output and exits with 0, or prints
// the failure to standard error and exits with 2.

#include <QStringList>

namespace sablecrest::vault {

struct VaultRunResult {
    int exitCode = 0;
    bool handled = false;
};

// Not handled unless element 1 is exactly "--session-vault". Needs the GUI
// application object (its event loop carries the network requests).
VaultRunResult runSessionVault(const QStringList& arguments);

}  // namespace sablecrest::vault
