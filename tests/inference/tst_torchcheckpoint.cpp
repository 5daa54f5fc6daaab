#include "platform/inference/InferenceError.h"
#include "platform/inference/SafeTensors.h"
#include "platform/inference/TorchCheckpoint.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

using namespace quorvel::inference;

Q_DECLARE_METATYPE(quorvel::inference::InferenceErrorCode)

namespace {

template <typename T> double element(const TensorView &view, std::size_t i)
{
    T value;
    std::memcpy(&value, view.data.data() + i * sizeof(T), sizeof(T));
    return double(value);
}

// Every element of a tensor as a double, whatever its dtype.
std::vector<double> valuesOf(const TensorView &view)
{
    const std::size_t count = std::size_t(view.elementCount());
    std::vector<double> values;
    switch (view.dtype) {
    case DType::f32:
    case DType::f16:
    case DType::bf16:
        for (float f : toFloats(view))
            values.push_back(f);
        return values;
    default:
        break;
    }
    for (std::size_t i = 0; i < count; ++i) {
        switch (view.dtype) {
        case DType::f64:
            values.push_back(element<double>(view, i));
            break;
        case DType::i64:
            values.push_back(element<int64_t>(view, i));
            break;
        case DType::i32:
            values.push_back(element<int32_t>(view, i));
            break;
        case DType::i16:
            values.push_back(element<int16_t>(view, i));
            break;
        case DType::i8:
            values.push_back(element<int8_t>(view, i));
            break;
        case DType::u8:
            values.push_back(element<uint8_t>(view, i));
            break;
        case DType::boolean:
            values.push_back(element<uint8_t>(view, i));
            break;
        default:
            values.push_back(std::nan(""));
            break;
        }
    }
    return values;
}

QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

template <typename F> InferenceErrorCode errorCodeOf(F &&f, QString *message = nullptr)
{
    try {
        f();
    } catch (const InferenceError &error) {
        if (message)
            *message = error.underlying();
        return error.code();
    }
    return InferenceErrorCode(-1);
}

} // namespace

class TestTorchCheckpoint : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QJsonObject m_expected;
    QString file(const QString &name) const { return m_dir.filePath(name); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QProcess python;
        python.start(QStringLiteral(QUORVEL_REFERENCE_PYTHON),
                     {QStringLiteral(QUORVEL_SOURCE_DIR "/tests/inference/make_torch_checkpoints.py"), m_dir.path()});
        QVERIFY(python.waitForFinished(60000));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        QFile expected(file(QStringLiteral("expected.json")));
        QVERIFY(expected.open(QIODevice::ReadOnly));
        m_expected = QJsonDocument::fromJson(expected.readAll()).object();
        QVERIFY(!m_expected.isEmpty());
    }

    // Each file's tensors, names, dtypes, shapes and every value, against what the script wrote.
    void readsCheckpoints_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addRow("every dtype, a scalar and an empty tensor") << QStringLiteral("dtypes");
        QTest::addRow("two tensors sharing one storage") << QStringLiteral("shared");
        QTest::addRow("transposed and strided views") << QStringLiteral("transposed");
        QTest::addRow("Lightning checkpoint with unknown classes") << QStringLiteral("lightning");
        QTest::addRow("parameters, with and without state") << QStringLiteral("parameters");
        QTest::addRow("other folder, unaligned, no byteorder entry") << QStringLiteral("prefix");
        QTest::addRow("big-endian storages, swapped") << QStringLiteral("bigendian");
        QTest::addRow("protocol 0 text opcodes, no tensors") << QStringLiteral("protocol0");
        QTest::addRow("protocol 1") << QStringLiteral("protocol1");
        QTest::addRow("protocol 4") << QStringLiteral("protocol4");
        QTest::addRow("protocol 5") << QStringLiteral("protocol5");
    }

    void readsCheckpoints()
    {
        QFETCH(QString, name);
        const QString path = file(name + QStringLiteral(".pt"));
        const QByteArray before = fileDigest(path);
        const QJsonObject expected = m_expected.value(name).toObject();
        TorchCheckpointFile checkpoint(path.toStdString());
        QCOMPARE(checkpoint.tensors().size(), std::size_t(expected.size()));
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            const TensorView *view = checkpoint.find(it.key().toStdString());
            QVERIFY2(view, qPrintable(it.key()));
            const QJsonObject want = it.value().toObject();
            QCOMPARE(QLatin1String(dtypeName(view->dtype)), want.value(u"dtype").toString());
            std::vector<int64_t> shape;
            for (const QJsonValue &d : want.value(u"shape").toArray())
                shape.push_back(d.toInteger());
            QCOMPARE(view->shape, shape);
            QCOMPARE(view->data.size(), std::size_t(view->elementCount()) * dtypeSize(view->dtype));
            std::vector<double> values;
            for (const QJsonValue &v : want.value(u"values").toArray())
                values.push_back(v.isBool() ? double(v.toBool()) : v.toDouble());
            QCOMPARE(valuesOf(*view), values);
        }
        QCOMPARE(fileDigest(path), before);
    }

    // Damaged and hostile files fail with the right kind of error, naming the file, and stay as they were.
    void refusesBadFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<InferenceErrorCode>("code");
        const auto malformed = InferenceErrorCode::malformedFile;
        const auto unsupported = InferenceErrorCode::unsupportedModel;
        for (const char *name : {"truncated",
                                 "damaged-zip64",
                                 "damaged-local-header",
                                 "no-data-pkl",
                                 "no-folder",
                                 "missing-storage",
                                 "short-storage",
                                 "beyond-storage",
                                 "offset-beyond",
                                 "stride-beyond",
                                 "negative-stride",
                                 "negative-offset",
                                 "huge-size",
                                 "unknown-byteorder",
                                 "unknown-opcode",
                                 "stack-underflow",
                                 "pop-through-mark",
                                 "missing-mark",
                                 "memo-out-of-range",
                                 "absurd-unicode-length",
                                 "absurd-bytes8-length",
                                 "absurd-frame-length",
                                 "absurd-long4-length",
                                 "too-deep",
                                 "too-many-objects",
                                 "no-stop",
                                 "not-a-storage",
                                 "text-persistent-id",
                                 "many-strided-views",
                                 "long-name"})
            QTest::addRow("%s", name) << QString::fromLatin1(name) << malformed;
        for (const char *name : {"compressed", "compressed-storage", "legacy", "complex", "broadcast",
                                 "future-protocol", "not-a-dict", "os-system-top"})
            QTest::addRow("%s", name) << QString::fromLatin1(name) << unsupported;
    }

    void refusesBadFiles()
    {
        QFETCH(QString, name);
        QFETCH(InferenceErrorCode, code);
        const QString path = file(name + QStringLiteral(".pt"));
        const QByteArray before = fileDigest(path);
        QVERIFY(!before.isEmpty());
        QString message;
        QCOMPARE(errorCodeOf([&] { TorchCheckpointFile checkpoint(path.toStdString()); }, &message), code);
        QVERIFY2(message.startsWith(name + QStringLiteral(".pt: ")), qPrintable(message));
        QCOMPARE(fileDigest(path), before);
        QVERIFY(!QFileInfo::exists(file(QStringLiteral("pwned"))));
    }

    // A copied tensor that 3,000 names refer to is copied once, and reads right under every name.
    void sharesCopiedTensors_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("transposed");
        QTest::addRow("strided view") << QStringLiteral("strided-shared") << true;
        QTest::addRow("big-endian storage") << QStringLiteral("bigendian-shared") << false;
    }

    void sharesCopiedTensors()
    {
        QFETCH(QString, name);
        QFETCH(bool, transposed);
        TorchCheckpointFile checkpoint(file(name + QStringLiteral(".pt")).toStdString());
        QCOMPARE(checkpoint.tensors().size(), std::size_t(3000));
        const TensorView *first = checkpoint.find("t0");
        QVERIFY(first);
        std::vector<float> expected(64 * 64);
        for (std::size_t row = 0; row < 64; ++row)
            for (std::size_t column = 0; column < 64; ++column)
                expected[row * 64 + column] = float(transposed ? column * 64 + row : row * 64 + column);
        QCOMPARE(toFloats(*first), expected);
        for (const auto &[tensorName, view] : checkpoint.tensors())
            QVERIFY2(view.data.data() == first->data.data(), tensorName.c_str());
    }

    // A pickle that calls os.system on load: the call is a placeholder, the weights still load.
    void neverRunsWhatThePickleNames()
    {
        const QString path = file(QStringLiteral("os-system.pt"));
        const QByteArray before = fileDigest(path);
        TorchCheckpointFile checkpoint(path.toStdString());
        QCOMPARE(checkpoint.tensors().size(), std::size_t(1));
        QVERIFY(checkpoint.find("w"));
        QVERIFY(!checkpoint.find("evil"));
        QVERIFY(!QFileInfo::exists(file(QStringLiteral("pwned"))));
        QCOMPARE(fileDigest(path), before);
    }

    // The first bytes pick the reader; a safetensors file opens as before.
    void opensByFirstBytes()
    {
        const QByteArray header = R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
        QByteArray bytes(8, '\0');
        const uint64_t length = uint64_t(header.size());
        std::memcpy(bytes.data(), &length, 8);
        const float values[] = {1.5f, -2.0f};
        bytes += header + QByteArray(reinterpret_cast<const char *>(values), sizeof values);
        QFile safetensors(file(QStringLiteral("model.safetensors")));
        QVERIFY(safetensors.open(QIODevice::WriteOnly));
        safetensors.write(bytes);
        safetensors.close();

        const auto opened = openTensorFile(safetensors.fileName().toStdString());
        QVERIFY(dynamic_cast<SafeTensorsFile *>(opened.get()));
        QCOMPARE(toFloats(*opened->find("w")), (std::vector<float>{1.5f, -2.0f}));

        const auto torch = openTensorFile(file(QStringLiteral("shared.pt")).toStdString());
        QVERIFY(dynamic_cast<TorchCheckpointFile *>(torch.get()));
        QCOMPARE(torch->tensors().size(), std::size_t(2));
        QCOMPARE(torch->path().filename().string(), std::string("shared.pt"));

        QCOMPARE(errorCodeOf([&] { openTensorFile(file(QStringLiteral("legacy.pt")).toStdString()); }),
                 InferenceErrorCode::unsupportedModel);
        QCOMPARE(errorCodeOf([&] { openTensorFile(file(QStringLiteral("absent.pt")).toStdString()); }),
                 InferenceErrorCode::unreadableFile);
        QCOMPARE(errorCodeOf([&] { TorchCheckpointFile(file(QStringLiteral("absent.pt")).toStdString()); }),
                 InferenceErrorCode::unreadableFile);
    }
};

QTEST_GUILESS_MAIN(TestTorchCheckpoint)
#include "tst_torchcheckpoint.moc"
