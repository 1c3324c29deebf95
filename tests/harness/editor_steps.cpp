// audio_harness editor FILE STEPS.json
// audio_harness bundle-session DIR STEPS.json
//
// Opens FILE in a real document with its audio editor (or the bundle folder
// DIR in a real bundle session), then applies the steps of STEPS.json in
// order: an array of {"method": NAME, "args": [...]} calling the object's
// invokable methods (a property with a WRITE is set with its name and one
// argument). Each job a step starts is awaited. After every step one JSON
// line holds "step" (the method), "result" (its return value, when it has
// one) and the object's properties ("peaks" is given as "peakCount", and
// every track row's "peaks" likewise). Exit status: 0 when every step ran, 2
// for a usage problem, an unreadable file or bundle or an unknown method.

#include "editor_steps.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QThreadPool>
#include <QUrl>

#include <cstdio>

#include "document/audio_document.h"
#include "bundle_session/bundle_session.h"
#include "editor/audio_editor.h"

namespace {

int fail(const char* why)
{
    std::fprintf(stderr, "audio_harness: %s\n", why);
    return 2;
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

QJsonObject objectState(const QObject& object)
{
    QJsonObject state;
    const QMetaObject* meta = object.metaObject();
    for (int index = meta->propertyOffset(); index < meta->propertyCount(); ++index) {
        const QMetaProperty property = meta->property(index);
        const QVariant value = property.read(&object);
        const QLatin1String name(property.name());
        if (name == QLatin1String("peaks")) {
            state.insert(QStringLiteral("peakCount"), int(value.toList().size()));
        } else if (name == QLatin1String("tracks")) {
            QJsonArray rows;
            for (const QVariant& row : value.toList()) {
                QVariantMap map = row.toMap();
                map.insert(QStringLiteral("peakCount"), int(map.take(QStringLiteral("peaks")).toList().size()));
                rows.append(QJsonObject::fromVariantMap(map));
            }
            state.insert(name, rows);
        } else {
            state.insert(name, QJsonValue::fromVariant(value));
        }
    }
    return state;
}

// The editor method named `name` taking `count` arguments.
QMetaMethod findMethod(const QObject& object, const QByteArray& name, int count)
{
    const QMetaObject* meta = object.metaObject();
    for (int index = meta->methodOffset(); index < meta->methodCount(); ++index) {
        const QMetaMethod method = meta->method(index);
        if (method.methodType() == QMetaMethod::Method && method.name() == name && method.parameterCount() == count)
            return method;
    }
    return {};
}

// Applies the steps to `target`, awaiting each step's job with `settle`.
int applySteps(QObject& target, const QJsonArray& steps, const std::function<void()>& settle)
{
    for (const QJsonValue& stepValue : steps) {
        const QJsonObject step = stepValue.toObject();
        const QByteArray name = step.value(QStringLiteral("method")).toString().toLatin1();
        const QJsonArray given = step.value(QStringLiteral("args")).toArray();
        const QMetaMethod method = findMethod(target, name, int(given.size()));
        const int propertyIndex = target.metaObject()->indexOfProperty(name.constData());
        const bool writesProperty = !method.isValid() && given.size() == 1 && propertyIndex >= 0
                                    && target.metaObject()->property(propertyIndex).isWritable();
        if (!method.isValid() && !writesProperty)
            return fail("unknown method or argument count");
        QJsonObject line{{QStringLiteral("step"), QString::fromLatin1(name)}};
        if (writesProperty) {
            target.metaObject()->property(propertyIndex).write(&target, given.at(0).toVariant());
        } else {
            QList<QVariant> values;
            for (int index = 0; index < given.size(); ++index) {
                QVariant value = given.at(index).toVariant();
                if (method.parameterType(index) == QMetaType::QUrl)
                    value = QUrl::fromLocalFile(value.toString());
                if (!value.convert(QMetaType(method.parameterType(index))))
                    return fail("an argument has the wrong type");
                values.append(value);
            }
            QGenericArgument arguments[4];
            for (int index = 0; index < values.size() && index < 4; ++index)
                arguments[index] = QGenericArgument(values[index].typeName(), values[index].constData());
            QVariant result(QMetaType(method.returnType()), nullptr);
            const bool returns = method.returnType() != QMetaType::Void;
            const QGenericReturnArgument returned = returns ? QGenericReturnArgument(result.typeName(), result.data())
                                                            : QGenericReturnArgument();
            method.invoke(&target, Qt::DirectConnection, returned, arguments[0], arguments[1], arguments[2],
                          arguments[3]);
            if (returns)
                line.insert(QStringLiteral("result"), QJsonValue::fromVariant(result));
        }
        settle();
        const QJsonObject state = objectState(target);
        for (auto it = state.begin(); it != state.end(); ++it)
            line.insert(it.key(), it.value());
        std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).constData(), stdout);
        std::fputc('\n', stdout);
    }
    return 0;
}

}  // namespace

int runEditorSteps(int argc, char** argv)
{
    qputenv("SABLECREST_AUDIO_OUTPUT", "null");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool bundle = args.value(1) == QLatin1String("bundle-session");
    if (args.size() != 4)
        return fail(bundle ? "bundle-session takes DIR STEPS.json" : "editor takes FILE STEPS.json");
    QFile stepsFile(args[3]);
    if (!stepsFile.open(QIODevice::ReadOnly))
        return fail("the steps cannot be read");
    const QJsonArray steps = QJsonDocument::fromJson(stepsFile.readAll()).array();

    if (bundle) {
        BundleSession session(nullptr, nullptr);
        // A step's job is done once the session has applied its result.
        int finished = 0;
        QObject::connect(&session, &BundleSession::operationFinished, &session, [&finished] { ++finished; });
        session.open(QUrl::fromLocalFile(args[2]));
        if (!waitUntil([&] { return finished > 0; }, 600000) || !session.loaded())
            return fail("the bundle cannot be opened");
        return applySteps(session, steps, [&] {
            // The watcher's result arrives as a posted event once the job
            // ends: by the time the pool thread is free it has been posted,
            // and delivering the posted events applies it.
            do {
                if (!waitUntil([&] { return !session.busy() && QThreadPool::globalInstance()->activeThreadCount() == 0; },
                               600000))
                    return;
                QCoreApplication::sendPostedEvents();
                QCoreApplication::processEvents();
            } while (session.busy());
        });
    }

    AudioDocument document(nullptr, false);
    AudioEditor editor(&document);
    bool opened = false;
    QObject::connect(&document, &AudioDocument::operationFinished, &document,
                     [&opened](const QString&, bool succeeded) { opened = opened || succeeded; });
    document.requestFiles(QVariantList{QUrl::fromLocalFile(args[2])}, false);
    if (!waitUntil([&] { return !document.busy() && document.loaded(); }, 60000) || !opened)
        return fail("the file cannot be opened");
    return applySteps(editor, steps, [&] { waitUntil([&] { return !editor.busy() && !document.busy(); }, 600000); });
}
