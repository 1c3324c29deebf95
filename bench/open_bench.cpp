// Open latency of ~100 MB files: the whole open job (admission, engine read,
// both hash passes, audio preservation digest and technical properties)
// against one plain decode of the same file by ffmpeg, in the same run.
//
//   open_bench [--pairs N] [--keep DIR]
//
// The runs are paired and interleaved (decode, open, decode, open, ...); each
// pair gives a ratio open / decode and the median ratio is held against the
// goal. A missed goal prints a line starting with "GOAL MISSED" and makes the
// exit status 1. For each file it also prints the full passes over the file
// the open made (bytes read by this process and the tools it started, over
// the file size), the in-process hash passes and the share of the open's time
// they took, and what one tool launch costs here.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include "core/file_records.h"
#include "core/open_file.h"
#include "core/sha256.h"

using namespace sablecrest;

namespace {

// The goal for the median ratio open / decode, by file; 0 for none.
constexpr double kFlacGoal = 1.3;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double millisecondsOf(const std::function<bool()>& work)
{
    QElapsedTimer clock;
    clock.start();
    if (!work())
        return -1;
    return clock.nsecsElapsed() / 1e6;
}

bool ffmpeg(const QStringList& args)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("ffmpeg"), args);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Bytes read through system calls by this process and its reaped children.
qint64 bytesRead()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    return 0;
}

// Bytes per millisecond SHA-256 hashes here, from memory (best of three).
double hashRate()
{
    const QByteArray data(64 * 1048576, 'x');
    double best = 1e300;
    for (int i = 0; i < 3; ++i)
        best = std::min(best, millisecondsOf([&] { return Sha256::hash(data).size() == 32; }));
    return data.size() / best;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    out << Qt::fixed;
    int pairs = 5;
    QString keep;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--pairs"))
            pairs = std::max(3, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--keep"))
            keep = args[i + 1];
    }
    QTemporaryDir temp;
    const QString dir = keep.isEmpty() ? temp.path() : keep;

    struct Subject {
        QString name;
        QList<QStringList> make;  // ffmpeg runs; "%1" stands for the file's path
        double goal;
    };
    // About 100 MB each: 830 s of white noise in FLAC (it hardly compresses),
    // and a minute of MP3 at 320 kb/s with its frames repeated 42 times.
    const Subject subjects[] = {
        {QStringLiteral("bench.flac"),
         {{"-f", "lavfi", "-i", "anoisesrc=color=white:amplitude=0.3:seed=7:sample_rate=44100:duration=830", "-ac",
           "2", "-c:a", "flac", "%1"}},
         kFlacGoal},
        {QStringLiteral("bench.mp3"),
         {{"-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.3:sample_rate=44100:duration=60", "-ac", "2",
           "-c:a", "libmp3lame", "-b:a", "320k", "-write_xing", "0", "%1.seed.mp3"},
          {"-stream_loop", "41", "-i", "%1.seed.mp3", "-c", "copy", "-write_xing", "0", "%1"}},
         0.0},
    };

    const double launch = millisecondsOf([] { return ffmpeg({"-v", "error", "-version"}); });
    const double rate = hashRate();
    out << "load average " << loadAverage() << " on " << QThread::idealThreadCount() << " CPUs\n";
    out << "tool launch (ffmpeg -version): " << qSetRealNumberPrecision(1) << launch << " ms; SHA-256: "
        << qSetRealNumberPrecision(2) << rate / 1e6 << " GB/s\n";
    out << pairs << " interleaved pairs; ratio = median over the pairs of open / decode\n";
    out << "file          MB  decode_ms   open_ms  ratio  goal  read_passes  hash_passes  hashing\n";
    out.flush();

    QStringList missed;
    for (const Subject& s : subjects) {
        const QString path = dir + QLatin1Char('/') + s.name;
        for (const QStringList& make : s.make) {
            if (QFileInfo::exists(path))
                break;
            QStringList run{"-y", "-v", "error"};
            for (const QString& arg : make)
                run << QString(arg).replace(QLatin1String("%1"), path);
            if (!ffmpeg(run)) {
                out << "cannot make " << path << "\n";
                return 2;
            }
        }
        QFile::remove(path + QStringLiteral(".seed.mp3"));
        const qint64 size = QFileInfo(path).size();
        const CancelToken token = makeCancelToken();
        std::vector<double> decodes, opens, ratios;
        qint64 read = 0;
        qint64 hashed = 0;
        QString failure;
        for (int i = 0; i < pairs; ++i) {
            const double decode = millisecondsOf([&] {
                return ffmpeg({"-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
            });
            const qint64 readBefore = bytesRead();
            const qint64 hashedBefore = Sha256::bytesHashed();
            const double open = millisecondsOf([&] {
                const FileResult result = openAudioFile(path, token);
                failure = result.message;
                return result.ok;
            });
            read = bytesRead() - readBefore;
            hashed = Sha256::bytesHashed() - hashedBefore;
            if (decode < 0 || open < 0) {
                out << s.name << ": failed: " << (decode < 0 ? QStringLiteral("the decode") : failure) << "\n";
                return 2;
            }
            decodes.push_back(decode);
            opens.push_back(open);
            ratios.push_back(open / decode);
        }
        const double ratio = median(ratios);
        const double open = median(opens);
        out << qSetFieldWidth(10) << Qt::left << s.name << qSetFieldWidth(0) << Qt::right << " "
            << qSetRealNumberPrecision(1) << qSetFieldWidth(6) << size / 1e6 << qSetFieldWidth(11) << median(decodes)
            << qSetFieldWidth(10) << open << qSetRealNumberPrecision(2) << qSetFieldWidth(7) << ratio
            << qSetFieldWidth(6) << (s.goal > 0 ? QString::number(s.goal, 'f', 1) : QStringLiteral("-"))
            << qSetFieldWidth(13) << double(read) / size << qSetFieldWidth(13) << double(hashed) / size
            << qSetFieldWidth(0) << "  " << qSetRealNumberPrecision(0) << qSetFieldWidth(6)
            << 100.0 * hashed / rate / open << qSetFieldWidth(0) << "%\n";
        out << "      pair ratios:";
        for (double r : ratios)
            out << " " << qSetRealNumberPrecision(2) << r;
        out << "\n";
        out.flush();
        if (s.goal > 0 && ratio > s.goal)
            missed << QStringLiteral("%1: ratio %2 above %3").arg(s.name).arg(ratio, 0, 'f', 2).arg(s.goal);
    }
    out << "read passes: bytes read by the open and its tools over the file size; hash passes: bytes hashed\n"
           "in-process over the file size (two for FLAC: the file hash and the packet digest, and a\n"
           "second file hash when the file's version cannot vouch for its bytes; one for MP3);\n"
           "hashing: the share of the open's time those hashes take at the rate above\n";
    for (const QString& line : missed)
        out << "GOAL MISSED: " << line << "\n";
    return missed.isEmpty() ? 0 : 1;
}
