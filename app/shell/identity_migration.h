#pragma once

// Moves the settings and data folders of the former maker's identity
// ("Olverin") to the current one ("Calderwick") once, before anything reads
// settings. The former data stays where it was; a receipt in the current
// settings store keeps the copy from ever running twice.

#include <QLatin1String>
#include <QString>

#include <functional>

#include "platform/app_identity.h"

namespace sablecrest {

// The identity the application's settings and data were stored under before.
inline constexpr QLatin1String kLegacyOrganizationName{"Olverin"};
inline constexpr QLatin1String kLegacySettingsDomain{"olverin.audio"};

// Settings key (bool) that records a completed migration.
inline constexpr QLatin1String kMigrationReceiptKey{"migration/calderwickIdentityV2"};
// Appended to the application name; the lock sits beside the settings file.
inline constexpr QLatin1String kMigrationLockSuffix{".calderwick-migration.lock"};
// Files and folders one former data root may hold.
inline constexpr int kMaxLegacyEntries = 10000;

// Logged by the program after the migration option ran successfully.
inline constexpr QLatin1String kMigrationCompleteMessage{"Calderwick identity migration complete."};

// Sets the current organisation identity (name and domain) and, unless the run
// is isolated or the receipt is already present, copies the former identity's
// data roots and settings keys into the current ones. Existing current data
// roots that are in use and existing current keys are never replaced. On
// failure `error` (when given) holds the message to log; the current identity
// is in force on return either way.
bool migrateIdentity(const QString& formerOrganizationDomain, bool isolated, QString* error = nullptr);

// Copies one former data root to the new root through a verified staging
// folder published with a single rename. Succeeds without copying when the
// paths are equal, the former root is absent or the new root already holds
// anything.
bool migrateDataRoot(const QString& formerRoot, const QString& newRoot, QString* error = nullptr);

// The same, calling `afterCopy` with each source file's path once its copy is
// written and before it is verified. Tests use it to change legacy data while
// the migration runs.
using MigrationCopyObserver = std::function<void(const QString& sourcePath)>;
bool migrateDataRoot(const QString& formerRoot, const QString& newRoot, QString* error,
                     const MigrationCopyObserver& afterCopy);

}  // namespace sablecrest
