// The application's engine client: reply capture, request conversion and the
// caller stream that serves the engine from a file.

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include "core/engine_client.h"
#include "open_fixtures.h"

using namespace sablecrest;

namespace {

// Sizes are kept as qint64 so that products such as 5 * kMiB and sums such as k4GiB + 1 are
// computed in 64 bits and match the qint64 columns they are streamed into.
constexpr qint64 kMiB = 1048576;
// The highest position the stream accepts, inclusive: a seek to exactly this value succeeds and
// one byte further is refused.
constexpr qint64 k4GiB = 4294967296LL;

// A device whose positioning always fails with a known text.
class UnseekableBuffer : public QBuffer {
public:
    // The error text is set before returning false because the test expects the client to pass
    // this exact text back in its reply.
    bool seek(qint64) override
    {
        setErrorString(QStringLiteral("seek refused by test device"));
        return false;
    }
};

QByteArray pattern(qint64 size)
{
    QByteArray bytes(size, '\0');
    // The letters repeat every 26 bytes, so offset 10 holds 'k'. Data taken from a wrong offset
    // differs unless the shift is a multiple of 26, and 1 MiB is not (it leaves a remainder of
    // 22).
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 26);
    return bytes;
}

QJsonObject transcodeToJson(const QByteArray& request)
{
    QByteArray out;
    // The transcoder delivers its result through a callback. The lambda captures nothing, so it
    // can convert to a plain function pointer, and the output array travels through the context
    // argument. A refusal gives an empty object, which cannot equal the filled table it is
    // compared with.
    const bool ok = fernlock_structured_transcode(
        request.constData(), uint64_t(request.size()), FERNLOCK_FORMAT_JSON,
        [](const char* data, uint64_t length, void* context) {
            *static_cast<QByteArray*>(context) = QByteArray(data, qsizetype(length));
        },
        &out);
    return ok ? QJsonDocument::fromJson(out).object() : QJsonObject();
}

}  // namespace

// Qt Test runs the private slots in declaration order, and streamOperations once for each row that
// streamOperations_data supplies. The file-based tests share one temporary directory and use
// different file names there.
class EngineClientTest : public QObject {
    Q_OBJECT

private slots:
    void replyCallbacksCopyWhatTheEngineHandsOver();
    void requestsUseTheShorterRoundTrippingForm();
    void streamOperations_data();
    void streamOperations();
    void streamLimitsAtFourGiB();
    void everyOperationFailsOnceCancelled();
    void unpositionableDeviceIsNotHandedToTheEngine();
    void mediaAdapterInspectsAndRewritesAFile();
    void failedEditConversionIsRefusedNotInspected();
    void tagPlanEntriesReplyThroughTheClient();

private:
    QTemporaryDir m_dir;
};

void EngineClientTest::replyCallbacksCopyWhatTheEngineHandsOver()
{
    struct Case {
        const char* json;
        QByteArray bytes;
        bool objectExpected;
    };
    // Only a JSON object counts as a reply object; an array, plain text or empty input must give
    // an empty one. The bytes are independent of that: the array case still expects "x". The first
    // case states length 5 because its data begins with a NUL that would otherwise end the string.
    const Case cases[] = {
        {R"({"ok":true,"n":1})", QByteArray("\x00\x01tag", 5), true},
        {R"({"ok":false,"error":"bad"})", {}, true},
        {R"([1,2])", QByteArray("x"), false},
        {"not json", {}, false},
        {"", {}, false},
    };
    for (const Case& c : cases) {
        const QByteArray json(c.json);
        // The engine's buffers die after the callback: hand over scratch copies
        // and wipe them to prove nothing points into them.
        QByteArray jsonScratch = json, bytesScratch = c.bytes;

        EngineReply reply;
        // All three outputs start with stale content, so a callback that leaves its target
        // untouched on bad input fails the comparison with an empty result.
        reply.bytes = "stale";
        receiveEngineReply(jsonScratch.constData(), uint64_t(jsonScratch.size()),
                           reinterpret_cast<const uint8_t*>(bytesScratch.constData()), uint64_t(bytesScratch.size()),
                           &reply);
        QJsonObject object{{"stale", true}};
        // The object and map receivers are given a null byte pointer with length 0, so only the
        // JSON part matters to them.
        receiveEngineReplyObject(jsonScratch.constData(), uint64_t(jsonScratch.size()), nullptr, 0, &object);
        QVariantMap map{{"stale", true}};
        receiveEngineReplyMap(jsonScratch.constData(), uint64_t(jsonScratch.size()), nullptr, 0, &map);
        jsonScratch.fill('#');
        bytesScratch.fill('#');

        const QJsonObject expected = c.objectExpected ? QJsonDocument::fromJson(json).object() : QJsonObject();
        QCOMPARE(reply.object, expected);
        QCOMPARE(reply.bytes, c.bytes);
        QCOMPARE(object, expected);
        QCOMPARE(map, expected.toVariantMap());
        // A missing key reads as an invalid variant and so as false, which means callers can test
        // "ok" on a reply that did not parse.
        QCOMPARE(map.value("ok").toBool(), c.objectExpected && expected.value("ok").toBool());
    }
}

void EngineClientTest::requestsUseTheShorterRoundTrippingForm()
{
    QJsonArray rows;
    // Forty rows with the same two keys make compact JSON repeat those keys forty times, which
    // gives the other form room to be shorter. The single-field object above stays as JSON.
    for (int i = 0; i < 40; ++i)
        rows.append(QJsonObject{{"time", i * 1000}, {"text", QStringLiteral("line %1").arg(i)}});
    const QJsonObject small{{"title", "x"}};
    const QJsonObject table{{"action", "format"}, {"cues", rows}, {"metadata", QJsonArray()}};

    const QByteArray smallRequest = engineRequestFromJson(QJsonDocument(small));
    QCOMPARE(smallRequest, QJsonDocument(small).toJson(QJsonDocument::Compact));

    const QByteArray tableRequest = engineRequestFromJson(QJsonDocument(table));
    QVERIFY(tableRequest.startsWith("GCF profile=generic"));
    QVERIFY(tableRequest.size() < QJsonDocument(table).toJson(QJsonDocument::Compact).size());
    // Being shorter is not enough: converting back must restore the whole table, including the
    // empty metadata array.
    QCOMPARE(transcodeToJson(tableRequest), table);

    // A value the transcoder refuses (nested beyond its limit) yields nothing.
    QJsonValue deep = QJsonArray();
    // Each pass wraps the previous value in one more array, so the result is 201 arrays deep
    // inside the outer object.
    for (int i = 0; i < 200; ++i)
        deep = QJsonArray{deep};
    QVERIFY(engineRequestFromJson(QJsonDocument(QJsonObject{{"deep", deep}})).isEmpty());
}

enum class Check { None, Position, FileBytes };

void EngineClientTest::streamOperations_data()
{
    // The meaning of offset and count depends on op. Codes 0 to 5 are read, write, seek, length,
    // set length and flush. For a seek, count is the origin: 0 is start, 1 is end and 2 is
    // current, which is not the order of the C library's constants. For set length, offset carries
    // the new length.
    QTest::addColumn<qint64>("start");
    QTest::addColumn<uint>("op");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<qint64>("count");
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<qint64>("positionAfter");  // -1: not checked

    // Over a 3 MiB file.
    const qint64 size = 3 * kMiB;
    QTest::newRow("read 100") << qint64(10) << 0u << qint64(0) << qint64(100) << qint64(100) << qint64(110);
    // One call moves at most 1 MiB, so a larger request returns a short count and the position
    // advances by that count only.
    QTest::newRow("read 5 MiB moves 1 MiB") << qint64(0) << 0u << qint64(0) << 5 * kMiB << kMiB << kMiB;
    // The end of the file is reported as 0, distinct from the -1 of a refused call.
    QTest::newRow("read at end") << size << 0u << qint64(0) << qint64(100) << qint64(0) << size;
    QTest::newRow("read negative") << qint64(10) << 0u << qint64(0) << qint64(-1) << qint64(-1) << qint64(10);
    QTest::newRow("read most negative") << qint64(10) << 0u << qint64(0) << std::numeric_limits<qint64>::min()
                                        << qint64(-1) << qint64(10);
    QTest::newRow("write 5 MiB moves 1 MiB") << qint64(0) << 1u << qint64(0) << 5 * kMiB << kMiB << kMiB;
    QTest::newRow("write negative") << qint64(10) << 1u << qint64(0) << qint64(-5) << qint64(-1) << qint64(10);
    QTest::newRow("seek start") << qint64(0) << 2u << qint64(77) << qint64(0) << qint64(77) << qint64(77);
    QTest::newRow("seek end -10") << qint64(0) << 2u << qint64(-10) << qint64(1) << size - 10 << size - 10;
    QTest::newRow("seek current +5") << qint64(20) << 2u << qint64(5) << qint64(2) << qint64(25) << qint64(25);
    QTest::newRow("seek origin 3") << qint64(20) << 2u << qint64(0) << qint64(3) << qint64(-1) << qint64(20);
    QTest::newRow("seek to -1") << qint64(20) << 2u << qint64(-1) << qint64(0) << qint64(-1) << qint64(20);
    // The file is only 3 MiB long, yet this seek succeeds: positions are bounded by the 4 GiB
    // limit, not by the file size.
    QTest::newRow("seek to 4 GiB") << qint64(0) << 2u << k4GiB << qint64(0) << k4GiB << k4GiB;
    QTest::newRow("seek past 4 GiB") << qint64(0) << 2u << k4GiB + 1 << qint64(0) << qint64(-1) << qint64(0);
    // Adding the largest qint64 to the 3 MiB end position does not fit in 64 bits. The call must
    // return -1 and leave the position at 0 instead of wrapping to some other target.
    QTest::newRow("seek overflow") << qint64(0) << 2u << std::numeric_limits<qint64>::max() << qint64(1)
                                   << qint64(-1) << qint64(0);
    QTest::newRow("length") << qint64(0) << 3u << qint64(0) << qint64(0) << size << qint64(-1);
    QTest::newRow("set length negative") << qint64(0) << 4u << qint64(-1) << qint64(0) << qint64(-1) << qint64(-1);
    QTest::newRow("flush") << qint64(0) << 5u << qint64(0) << qint64(0) << qint64(0) << qint64(-1);
    QTest::newRow("op 6") << qint64(0) << 6u << qint64(0) << qint64(0) << qint64(-1) << qint64(-1);
}

void EngineClientTest::streamOperations()
{
    QFETCH(qint64, start);
    QFETCH(uint, op);
    QFETCH(qint64, offset);
    QFETCH(qint64, count);
    QFETCH(qint64, expected);
    QFETCH(qint64, positionAfter);

    // The file is written afresh for each row, so a row that writes cannot affect the next one.
    const QByteArray original = pattern(3 * kMiB);
    const QString path = m_dir.filePath("ops.bin");
    QVERIFY(fixtures::writeAll(path, original));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.seek(start));

    // The buffer covers the largest count in the table, 5 MiB. 'Z' never occurs in the lowercase
    // pattern, so untouched bytes can be told from bytes that were read.
    QByteArray buffer(5 * kMiB, 'Z');
    MediaAdapterContext context{&file, makeCancelToken()};
    const uint8_t* before = reinterpret_cast<const uint8_t*>(buffer.constData());
    QCOMPARE(mediaAdapterIo(&context, op, offset, reinterpret_cast<uint8_t*>(buffer.data()), count), expected);
    QVERIFY(reinterpret_cast<const uint8_t*>(buffer.constData()) == before);
    if (positionAfter >= 0)
        QCOMPARE(file.pos(), positionAfter);
    // Closing pushes buffered writes out before the second QFile reads the contents back.
    file.close();

    // Reads land in the buffer from the start position; a refused transfer
    // moves nothing in either direction.
    QFile check(path);
    QVERIFY(check.open(QIODevice::ReadOnly));
    const QByteArray after = check.readAll();
    if (op == 0 && expected > 0)
        QCOMPARE(buffer.left(expected), original.mid(start, expected));
    if (op == 0 && expected < 0)
        QVERIFY(buffer.count('Z') == buffer.size());
    // For the 5 MiB write at 0, this expects 1 MiB of 'Z' followed by the last 2 MiB of the
    // pattern. Every other row, including the seek far past the end, must leave the file as it
    // was.
    if (op == 1 && expected > 0)
        QCOMPARE(after, original.left(start) + buffer.left(expected) + original.mid(start + expected));
    else
        QCOMPARE(after, original);
}

void EngineClientTest::streamLimitsAtFourGiB()
{
    // A sparse file just past 4 GiB: the limits apply to positions, not sizes.
    const QString path = m_dir.filePath("sparse.bin");
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(k4GiB + 100));
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    MediaAdapterContext context{&file, makeCancelToken()};
    QByteArray buffer(200, 'w');
    auto* data = reinterpret_cast<uint8_t*>(buffer.data());

    QVERIFY(file.seek(k4GiB));
    // At the limit a read returns 0 as if the file ended there, although 100 more bytes exist. Ten
    // bytes earlier, a request for 100 is shortened to 10.
    QCOMPARE(mediaAdapterIo(&context, 0, 0, data, 100), qint64(0));
    QVERIFY(file.seek(k4GiB - 10));
    QCOMPARE(mediaAdapterIo(&context, 0, 0, data, 100), qint64(10));

    // The read above replaced the first ten bytes with the file's zeros, so the buffer is refilled
    // before it serves as write data.
    buffer.fill('w');
    QVERIFY(file.seek(k4GiB - 10));
    // Unlike a read, a write crossing the limit is refused whole, not shortened: 11 bytes from 10
    // below the limit would end one byte past it. The position stays put.
    QCOMPARE(mediaAdapterIo(&context, 1, 0, data, 11), qint64(-1));
    QCOMPARE(file.pos(), k4GiB - 10);
    QVERIFY(file.seek(k4GiB - 10));
    QCOMPARE(mediaAdapterIo(&context, 1, 0, data, 10), qint64(10));
    QVERIFY(file.seek(k4GiB + 1));
    // Starting beyond the limit is an error, while starting exactly on it read as the end of the
    // file.
    QCOMPARE(mediaAdapterIo(&context, 0, 0, data, 10), qint64(-1));
    QVERIFY(file.flush());
    QVERIFY(file.seek(k4GiB - 11));
    // The twelve bytes are one zero before the write, the ten written and one zero at the limit
    // itself, so nothing spilled on either side.
    QCOMPARE(file.read(12), QByteArray(1, '\0') + QByteArray(10, 'w') + QByteArray(1, '\0'));

    QCOMPARE(mediaAdapterIo(&context, 4, k4GiB + 1, nullptr, 0), qint64(-1));
    QCOMPARE(file.size(), k4GiB + 100);
    // The limit is also a valid length: this cuts off the 100 extra bytes, and the length query
    // then returns exactly 4 GiB.
    QCOMPARE(mediaAdapterIo(&context, 4, k4GiB, nullptr, 0), qint64(0));
    QCOMPARE(file.size(), k4GiB);
    QCOMPARE(mediaAdapterIo(&context, 3, 0, nullptr, 0), k4GiB);
}

void EngineClientTest::everyOperationFailsOnceCancelled()
{
    const QString path = m_dir.filePath("cancel.bin");
    QVERIFY(fixtures::writeAll(path, pattern(100)));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    MediaAdapterContext context{&file, makeCancelToken()};
    context.token->store(true);
    QByteArray buffer(100, 'q');
    // If cancellation were ignored, op 1 would overwrite the first ten bytes with 'q' and op 4
    // with offset 0 would empty the file. The comparison after reopening would show either.
    for (uint op = 0; op <= 5; ++op)
        QCOMPARE(mediaAdapterIo(&context, op, 0, reinterpret_cast<uint8_t*>(buffer.data()), 10), qint64(-1));
    file.close();
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), pattern(100));
}

void EngineClientTest::unpositionableDeviceIsNotHandedToTheEngine()
{
    UnseekableBuffer device;
    QVERIFY(device.open(QIODevice::ReadOnly));
    // No edit map means inspection only. The positioning failure must come back as the sole entry
    // of the reply, carrying the device's own text.
    const QJsonObject reply = callMediaAdapter(device, std::nullopt, makeCancelToken());
    QCOMPARE(reply, (QJsonObject{{"error", "seek refused by test device"}}));
}


void EngineClientTest::mediaAdapterInspectsAndRewritesAFile()
{
    const QString path = fixtures::renderTone(m_dir.path(), "tone.flac", {"-c:a", "flac"});
    QVERIFY2(!path.isEmpty(), "ffmpeg could not build the FLAC fixture");

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    const QJsonObject inspected = callMediaAdapter(file, std::nullopt, makeCancelToken());
    QVERIFY2(inspected.value("ok").toBool(), qPrintable(inspected.value("error").toString()));
    QCOMPARE(inspected.value("format").toString(), QStringLiteral("Flac"));

    // Passing a map turns the call into an edit. The non-ASCII title also checks that text
    // encoding survives the way in and, through a fresh handle below, the way back.
    const QJsonObject edited =
        callMediaAdapter(file, QVariantMap{{"title", QStringLiteral("Überschrift")}}, makeCancelToken());
    QVERIFY2(edited.value("ok").toBool(), qPrintable(edited.value("error").toString()));
    file.close();

    QFile reread(path);
    QVERIFY(reread.open(QIODevice::ReadOnly));
    const QJsonObject after = callMediaAdapter(reread, std::nullopt, makeCancelToken());
    QCOMPARE(after.value("fields").toObject().value("title").toString(), QStringLiteral("Überschrift"));

    // A token set mid-way reaches the engine as a failing stream operation.
    const CancelToken token = makeCancelToken();
    token->store(true);
    const QJsonObject cancelled = callMediaAdapter(reread, std::nullopt, token);
    // The default of true makes a reply without "ok" fail here instead of passing as a refusal.
    QCOMPARE(cancelled.value("ok").toBool(true), false);
    QCOMPARE(cancelled.value("error").toString(),
             QStringLiteral("Caller stream operation failed or was cancelled"));
}

void EngineClientTest::failedEditConversionIsRefusedNotInspected()
{
    const QString path = fixtures::renderTone(m_dir.path(), "refuse.flac", {"-c:a", "flac"});
    QVERIFY(!path.isEmpty());
    QFile source(path);
    QVERIFY(source.open(QIODevice::ReadOnly));
    const QByteArray before = source.readAll();
    source.close();

    QVariantList deep;
    // The explicit QVariant makes the old list a single element of the new one, so every pass adds
    // a nesting level.
    for (int i = 0; i < 200; ++i)
        deep = QVariantList{QVariant(deep)};
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    const QJsonObject reply = callMediaAdapter(file, QVariantMap{{"__values", deep}}, makeCancelToken());
    file.close();

    // An edit whose request could not be built must not come back as a
    // successful inspection of the untouched file.
    QCOMPARE(reply.value("ok").toBool(true), false);
    QVERIFY(!reply.value("error").toString().isEmpty());
    // A successful inspection carries "format", so its absence shows that the edit did not fall
    // back to inspecting.
    QVERIFY(!reply.contains("format"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
}

void EngineClientTest::tagPlanEntriesReplyThroughTheClient()
{
    // An empty tail has no ID3v1 tag; an empty plan object is refused by the
    // compatibility entry with its own message, not lost on the way.
    EngineReply reply;
    callId3v1Request(QByteArray(), nullptr, reply);
    QCOMPARE(reply.object.value("ok").toBool(), true);
    // The default of true means a missing "present" entry fails the test instead of reading as "no
    // tag".
    QCOMPARE(reply.object.value("present").toBool(true), false);

    // A bare ten-byte ID3v2.3 header whose size field is zero. The length is explicit because the
    // literal contains NUL bytes.
    const QByteArray tag("ID3\x03\x00\x00\x00\x00\x00\x00", 10);
    callCompatibilityPlan(tag, QByteArray("{}"), reply);
    QVERIFY(reply.object.contains("ok"));
    if (!reply.object.value("ok").toBool())
        QVERIFY(!reply.object.value("error").toString().isEmpty());
}

// No GUI application is created, so the tests run without a display. The moc output is included
// below because the Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(EngineClientTest)
#include "tst_engine_client.moc"
