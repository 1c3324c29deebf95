#pragma once

// The identity the application runs under. It names the settings store and
// the data folders (QSettings and QStandardPaths take it from the
// application object), so every process mode sets the same one: the editor,
// the command-line tool and the session vault window.

#include <QLatin1String>

namespace sablecrest {

inline constexpr QLatin1String kApplicationName{"Hesk Sablecrest"};
inline constexpr QLatin1String kOrganizationName{"Calderwick"};
inline constexpr QLatin1String kOrganizationDomain{"calderwick.audio"};

}  // namespace sablecrest
