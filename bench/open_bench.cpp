// Open latency of long files through the audio preservation digest and the
// technical properties (and through the whole open job), against one plain
// decode of the same file by ffmpeg in the same run.
//
//   open_bench [--seconds N] [--runs N] [--keep DIR]
//
// The digest is a stream copy plus a probe, so it should cost less than one
// decode; a ratio well above 1 means some pass over the audio is repeated.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <functional>

#include "core/audio_digest.h"
#include "core/file_records.h"
#include "core/open_file.h"
#include "core/technical.h"

using namespace sablecrest;

namespace {

double bestOf(int runs, const std::function<bool()>& work)
{
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        if (!work())
            return -1;
        best = std::min(best, clock.nsecsElapsed() / 1e6);
    }
    return best;
}

bool run(const QStringList& args)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("ffmpeg"), args);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    int seconds = 300;
    int runs = 3;
    QString keep;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--seconds"))
            seconds = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--runs"))
            runs = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--keep"))
            keep = args[i + 1];
    }
    QTemporaryDir temp;
    const QString dir = keep.isEmpty() ? temp.path() : keep;

    struct Subject {
        QString extension;
        QString format;  // the snapshot format the open job would use
        QStringList codec;
    };
    const Subject subjects[] = {
        {QStringLiteral("flac"), QStringLiteral("Flac"), {}},
        {QStringLiteral("mp3"), QStringLiteral("MP3"), {QStringLiteral("-b:a"), QStringLiteral("192k")}},
    };

    // What one start of a tool costs here before it touches any audio: the
    // path under test starts three (two probes, one hash), the decode one.
    const double launch = bestOf(runs, [] { return run({"-v", "error", "-version"}); });
    out << "tool launch (ffmpeg -version): " << Qt::fixed << qSetRealNumberPrecision(1) << launch << " ms\n";
    out << "file         decode_ms  digest_ms  probe_ms  digest+probe_ms  ratio  hash_pass_ms  open_ms  open_ratio\n";
    for (const Subject& s : subjects) {
        const QString path = dir + QStringLiteral("/bench.") + s.extension;
        QStringList make = {"-y", "-v", "error", "-f", "lavfi", "-i",
                            QStringLiteral("anoisesrc=d=%1:c=pink:a=0.3").arg(seconds), "-ac", "2", "-ar", "44100"};
        make << s.codec << path;
        if (!run(make)) {
            out << "cannot make " << path << "\n";
            return 1;
        }
        const double decode = bestOf(runs, [&] {
            return run({"-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
        });
        const CancelToken token = makeCancelToken();
        // The open job skips the digest for MP3 (its audio is proven by the
        // staged hash instead), so only the probe counts there.
        const bool digested = s.format != QLatin1String("MP3");
        QString message;
        const double digest = digested ? bestOf(runs, [&] {
            message.clear();
            return !audioPreservationDigest(path, token, message, s.format).isEmpty();
        })
                                       : 0.0;
        const double probe = bestOf(runs, [&] { return !probeAudioProperties(path, token).contains("warning"); });
        // One SHA-256 pass over the whole file in 1 MiB blocks; the open job
        // makes two of them (before and after the tools ran).
        const double hashPass = bestOf(runs, [&] {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return false;
            QCryptographicHash hash(QCryptographicHash::Sha256);
            while (!file.atEnd())
                hash.addData(file.read(1048576));
            return hash.result().size() == 32;
        });
        const double open = bestOf(runs, [&] {
            const FileResult result = openAudioFile(path, token);
            if (!result.ok)
                message = result.message;
            return result.ok;
        });
        if (decode < 0 || digest < 0 || probe < 0) {
            out << s.extension << ": failed: " << message << "\n";
            return 1;
        }
        const double path_ms = digest + probe;
        out << qSetFieldWidth(12) << Qt::left << (s.extension + QStringLiteral(" ") + QString::number(seconds) + "s")
            << qSetFieldWidth(0) << " " << Qt::fixed << qSetRealNumberPrecision(1) << decode << "  " << digest
            << "  " << probe << "  " << path_ms << "  " << qSetRealNumberPrecision(2) << path_ms / decode << "  "
            << qSetRealNumberPrecision(1) << hashPass << "  ";
        if (open < 0)
            out << "failed (" << message << ")\n";
        else
            out << open << "  " << qSetRealNumberPrecision(2) << open / decode << "\n";
        out.flush();
    }
    return 0;
}
