// audio_harness editor FILE STEPS.json
//
// Opens FILE in a real document with its audio editor, then applies the steps
// of STEPS.json in order: an array of {"method": NAME, "args": [...]} calling
// the editor's invokable methods. Each job a step starts is awaited. After
// every step one JSON line holds "step" (the method), "result" (its return
// value, when it has one) and the editor's properties ("peaks" is given as
// "peakCount"). Exit status: 0 when every step ran, 2 for a usage problem, an
// unreadable file or an unknown method.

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
#include <QUrl>

#include <cstdio>

#include "document/audio_document.h"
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

QJsonObject editorState(const AudioEditor& editor)
{
    QJsonObject state;
    const QMetaObject* meta = editor.metaObject();
    for (int index = meta->propertyOffset(); index < meta->propertyCount(); ++index) {
        const QMetaProperty property = meta->property(index);
        const QVariant value = property.read(&editor);
        if (QLatin1String(property.name()) == QLatin1String("peaks"))
            state.insert(QStringLiteral("peakCount"), int(value.toList().size()));
        else
            state.insert(QString::fromLatin1(property.name()), QJsonValue::fromVariant(value));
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

}  // namespace

int runEditorSteps(int argc, char** argv)
{
    qputenv("SABLECREST_AUDIO_OUTPUT", "null");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return fail("editor takes FILE STEPS.json");
    QFile stepsFile(args[3]);
    if (!stepsFile.open(QIODevice::ReadOnly))
        return fail("the steps cannot be read");
    const QJsonArray steps = QJsonDocument::fromJson(stepsFile.readAll()).array();

    AudioDocument document(nullptr, false);
    AudioEditor editor(&document);
    bool opened = false;
    QObject::connect(&document, &AudioDocument::operationFinished, &document,
                     [&opened](const QString&, bool succeeded) { opened = opened || succeeded; });
    document.requestFiles(QVariantList{QUrl::fromLocalFile(args[2])}, false);
    if (!waitUntil([&] { return !document.busy() && document.loaded(); }, 60000) || !opened)
        return fail("the file cannot be opened");

    for (const QJsonValue& stepValue : steps) {
        const QJsonObject step = stepValue.toObject();
        const QByteArray name = step.value(QStringLiteral("method")).toString().toLatin1();
        const QJsonArray given = step.value(QStringLiteral("args")).toArray();
        const QMetaMethod method = findMethod(editor, name, int(given.size()));
        if (!method.isValid())
            return fail("unknown method or argument count");
        QList<QVariant> values;
        for (int index = 0; index < given.size(); ++index) {
            QVariant value = given.at(index).toVariant();
            if (method.parameterType(index) == QMetaType::QUrl)
                value = QUrl::fromLocalFile(value.toString());
            if (!value.convert(QMetaType(method.parameterType(index))))
                return fail("an argument has the wrong type");
            values.append(value);
        }
        QGenericArgument arguments[3];
        for (int index = 0; index < values.size() && index < 3; ++index)
            arguments[index] = QGenericArgument(values[index].typeName(), values[index].constData());
        QVariant result(QMetaType(method.returnType()), nullptr);
        const bool returns = method.returnType() != QMetaType::Void;
        const QGenericReturnArgument returned = returns ? QGenericReturnArgument(result.typeName(), result.data())
                                                        : QGenericReturnArgument();
        method.invoke(&editor, Qt::DirectConnection, returned, arguments[0], arguments[1], arguments[2]);
        waitUntil([&] { return !editor.busy() && !document.busy(); }, 600000);
        QJsonObject line{{QStringLiteral("step"), QString::fromLatin1(name)}};
        if (returns)
            line.insert(QStringLiteral("result"), QJsonValue::fromVariant(result));
        const QJsonObject state = editorState(editor);
        for (auto it = state.begin(); it != state.end(); ++it)
            line.insert(it.key(), it.value());
        std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).constData(), stdout);
        std::fputc('\n', stdout);
    }
    return 0;
}
