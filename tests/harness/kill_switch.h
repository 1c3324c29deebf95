// How a test driver kills itself (SIGKILL) part way through a job, so that a
// test can see what a crash at that moment leaves. Shared by the drivers of
// the kill tests.
//
//   --kill-after-ms N   N milliseconds after the switch is armed, by the
//                       driver's own clock, wherever the job then is;
//   --kill-at STEP[:N]  right before the first (or the Nth) durable step STEP
//                       this process takes (data-sync, folder-sync, link,
//                       rename, replace, unlink, and the moments look,
//                       instant, flags and made), through the publishing
//                       layer's recording seam.
#pragma once

#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <utility>

#include <unistd.h>

#include "platform/file_publish.h"

namespace harness {

// The options above, taken out of `options`; false for a malformed one.
inline bool armKillSwitch(QStringList& options)
{
    using sablecrest::platform::DurableEvent;
    using sablecrest::platform::DurableStep;
    if (const qsizetype at = options.indexOf(QStringLiteral("--kill-after-ms")); at >= 0) {
        bool number = false;
        const int delayMs = options.value(at + 1).toInt(&number);
        if (!number || delayMs < 0)
            return false;
        options.remove(at, 2);
        std::thread([delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            ::kill(::getpid(), SIGKILL);
        }).detach();
    }
    if (const qsizetype at = options.indexOf(QStringLiteral("--kill-at")); at >= 0) {
        const QStringList given = options.value(at + 1).split(QLatin1Char(':'));
        const QString name = given.first();
        bool number = given.size() == 1;
        const int occurrence = given.size() == 2 ? given.last().toInt(&number) : 1;
        const std::pair<const char*, DurableStep> steps[] = {
            {"data-sync", DurableStep::DataSync}, {"folder-sync", DurableStep::FolderSync},
            {"link", DurableStep::Link},          {"rename", DurableStep::Rename},
            {"replace", DurableStep::Replace},    {"unlink", DurableStep::Unlink},
            {"look", DurableStep::Look},          {"instant", DurableStep::Instant},
            {"flags", DurableStep::Flags},        {"made", DurableStep::Made}};
        const auto found = std::find_if(std::begin(steps), std::end(steps),
                                        [&name](const auto& entry) { return name == QLatin1String(entry.first); });
        if (found == std::end(steps) || !number || occurrence < 1 || given.size() > 2)
            return false;
        options.remove(at, 2);
        const DurableStep step = found->second;
        // The seam copies its observer for every step: the count is shared.
        const auto left = std::make_shared<std::atomic<int>>(occurrence);
        sablecrest::platform::setDurableObserver([step, left](const DurableEvent& event) {
            if (event.step == step && --*left == 0)
                ::kill(::getpid(), SIGKILL);
            return 0;
        });
    }
    return true;
}

}  // namespace harness
