/*
 * Checks the compiled-in model metadata offline: download texts, revision pins, file manifests,
 * their digest table and the download chosen for each tier. Data flows from a pin, through a
 * manifest naming files at that revision, to the download that carries its files and total. Digest
 * rows fill in sizes and hashes, and are kept only when the sizes add up to the manifest's total.
 * The tests hold no shared state and can run in any order. Functions ending in _data supply the
 * rows for the test of the same name.
 */
#include "SharedCore/model/DownloadProgressFormatter.h"
#include "SharedCore/model/ModelManifest.h"
#include "SharedCore/model/ModelManifestDigests.h"
#include "SharedCore/model/ModelPins.h"
#include "SharedCore/model/PinnedDownload.h"

#include <QRegularExpression>
#include <QTest>

using namespace quorvel;

class TestModelPins : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Below 10^9 bytes the size is rounded to the nearest 10 MB with halves going up; from there
    // on it is given in GB with one decimal. Units are decimal, so 21'599'417 bytes is 2.16 tens
    // of MB and reads as 20 MB.
    void approximateSize_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        // A negative size is shown as zero, without a minus sign.
        QTest::addRow("negative") << qint64(-42) << QStringLiteral("≈0 MB");
        QTest::addRow("zero") << qint64(0) << QStringLiteral("≈0 MB");
        QTest::addRow("just below first ten") << qint64(4'999'999) << QStringLiteral("≈0 MB");
        // 5'000'000 bytes is exactly half of a 10 MB step and goes up, while one byte less goes
        // down to 0.
        QTest::addRow("half rounds up") << qint64(5'000'000) << QStringLiteral("≈10 MB");
        QTest::addRow("14.99 MB") << qint64(14'999'999) << QStringLiteral("≈10 MB");
        QTest::addRow("15 MB") << qint64(15'000'000) << QStringLiteral("≈20 MB");
        QTest::addRow("diarizer") << qint64(21'599'417) << QStringLiteral("≈20 MB");
        QTest::addRow("parakeet") << qint64(483'105'645) << QStringLiteral("≈480 MB");
        QTest::addRow("qwen 1.5B") << qint64(878'497'944) << QStringLiteral("≈880 MB");
        QTest::addRow("994.99 MB") << qint64(994'999'999) << QStringLiteral("≈990 MB");
        // The unit is chosen from the byte count before rounding: 995'000'000 is 99.5 steps,
        // rounds to 100 and reads 1000 MB, not 1.0 GB.
        QTest::addRow("995 MB") << qint64(995'000'000) << QStringLiteral("≈1000 MB");
        QTest::addRow("last byte in MB") << qint64(999'999'999) << QStringLiteral("≈1000 MB");
        QTest::addRow("one GB") << qint64(1'000'000'000) << QStringLiteral("≈1.0 GB");
        QTest::addRow("1.04 GB") << qint64(1'049'000'000) << QStringLiteral("≈1.0 GB");
        QTest::addRow("1.06 GB") << qint64(1'060'000'000) << QStringLiteral("≈1.1 GB");
        QTest::addRow("gemma E2B") << qint64(3'613'528'388) << QStringLiteral("≈3.6 GB");
        QTest::addRow("gemma E4B") << qint64(5'249'809'327) << QStringLiteral("≈5.2 GB");
        QTest::addRow("huge") << qint64(123'456'000'000) << QStringLiteral("≈123.5 GB");
    }
    void approximateSize()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(DownloadProgressFormatter::approximateSize(bytes), text);
    }

    // Both texts share one percentage piece, so each row gives it once and the lambda builds the
    // two expected strings from it.
    void progressTexts_data()
    {
        QTest::addColumn<std::optional<double>>("fraction");
        QTest::addColumn<QString>("ai");
        QTest::addColumn<QString>("speech");
        auto row =
            [](const char *name, std::optional<double> fraction, const char *percent) {
                const QString p = QString::fromUtf8(percent);
                // The piece brings its own trailing space, so an unknown fraction leaves no gap
                // before the bracket. The name goes in through "%s" because addRow treats its
                // first argument as a format.
                QTest::addRow("%s", name)
                    << fraction << QStringLiteral("Downloading the AI model… %1(≈3.6 GB)").arg(p)
                    << QStringLiteral("Downloading the speech model… %1(≈2.5 GB, first launch only)").arg(p);
            };
        row("unknown", std::nullopt, "");
        row("0.004", 0.004, "0% ");
        // 0.005 is 0.5 percent and rounds up to 1, while 0.004 is 0.4 percent and rounds down to
        // 0. Values outside 0 to 1 are held at 0% or 100%.
        row("0.005", 0.005, "1% ");
        row("0.42", 0.42, "42% ");
        row("0.995", 0.995, "100% ");
        row("1.2", 1.2, "100% ");
        row("-0.3", -0.3, "0% ");
        // NaN is a present value, unlike nullopt, so it does get a percentage; the expected one is
        // 100%.
        row("nan", std::nan(""), "100% ");
    }
    void progressTexts()
    {
        QFETCH(std::optional<double>, fraction);
        QFETCH(QString, ai);
        QFETCH(QString, speech);
        // The AI text is given its byte count and formats it as in approximateSize, whereas the
        // speech text takes just the fraction and names its own size.
        QCOMPARE(DownloadProgressFormatter::aiModelProgressText(fraction, 3'613'528'388), ai);
        QCOMPARE(DownloadProgressFormatter::speechModelProgressText(fraction), speech);
    }

    // A revision must be a full 40-digit id in lower case, so a branch name, a shortened id or
    // upper-case digits fail here, in the pins as well as in the manifests.
    void pinsAreFortyLowerCaseHexDigits()
    {
        static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{40}$"));
        for (const auto &pin : ModelPins::all())
            QVERIFY2(hex.match(QString(pin.revision)).hasMatch(), qPrintable(QString(pin.repo)));
        for (const auto *manifest : ModelManifest::all())
            QVERIFY(hex.match(manifest->revision).hasMatch());
    }

    // Pins and manifests each hold a revision, and the two must move together. Changing one
    // without the other fails here.
    void manifestsMatchTheirPins()
    {
        QCOMPARE(ModelManifest::parakeet().repo, QString(ModelPins::parakeet.repo));
        QCOMPARE(ModelManifest::parakeet().revision, QString(ModelPins::parakeet.revision));
        QCOMPARE(ModelManifest::gemma4E2B().revision, QString(ModelPins::gemma4E2B.revision));
        QCOMPARE(ModelManifest::gemma4E4B().revision, QString(ModelPins::gemma4E4B.revision));
        QCOMPARE(ModelManifest::qwen25_1_5B().revision, QString(ModelPins::qwen2_5_1_5b.revision));
        // Compares just the pairs that share a repository. A manifest whose repository has no pin
        // passes this loop unnoticed, which is why the models above are also compared by name.
        for (const auto *manifest : ModelManifest::all())
            for (const auto &pin : ModelPins::all())
                if (manifest->repo == QString(pin.repo))
                    QCOMPARE(manifest->revision, QString(pin.revision));
    }

    // Fixes the number of files and the position of selected ones, so adding, dropping or
    // reordering entries in these manifests means updating the indices here.
    void manifestFileLists()
    {
        QCOMPARE(ModelManifest::parakeet().entries.size(), 21);
        QCOMPARE(ModelManifest::diarizer().entries.size(), 21);
        QCOMPARE(ModelManifest::parakeet().entries.at(0).path,
                 QStringLiteral("Decoder.mlmodelc/analytics/coremldata.bin"));
        QCOMPARE(ModelManifest::parakeet().entries.at(9).path, QStringLiteral("Encoder.mlmodelc/weights/weight.bin"));
        QCOMPARE(ModelManifest::parakeet().entries.last().path, QStringLiteral("parakeet_vocab.json"));
        QCOMPARE(ModelManifest::diarizer().entries.at(15).path,
                 QStringLiteral("Segmentation.mlmodelc/analytics/coremldata.bin"));
        QCOMPARE(ModelManifest::diarizer().entries.last().path, QStringLiteral("plda-parameters.json"));
        QCOMPARE(ModelManifest::gemma4E4B().entries.at(3).path, QStringLiteral("model.safetensors"));
        QCOMPARE(ModelManifest::qwen25_1_5B().entries.last().path, QStringLiteral("vocab.json"));
        // The compiled table: each row a well-formed digest of a file some manifest lists at its pin,
        // and an entry is verifiable exactly when a row fills it in.
        const QRegularExpression sha256(QStringLiteral("^[0-9a-f]{64}$"));
        // Repository and revision must both match. A row left over from an earlier revision
        // therefore counts as belonging to no manifest.
        const auto listedIn = [](const KnownFile &row, const ModelManifest &manifest) {
            return manifest.repo == QLatin1String(row.repo) && manifest.revision == QLatin1String(row.revision);
        };
        // With an empty table this loop checks nothing, and the loop after it then expects every
        // entry to be unverifiable.
        for (const KnownFile &row : generatedDigests()) {
            QVERIFY2(sha256.match(QLatin1String(row.sha256)).hasMatch(), row.path);
            QVERIFY2(row.size >= 0, row.path);
            bool named = false;
            for (const auto *manifest : ModelManifest::all())
                for (const auto &entry : manifest->entries)
                    named = named || (listedIn(row, *manifest) && entry.path == QLatin1String(row.path));
            QVERIFY2(named, row.path);
        }
        for (const auto *manifest : ModelManifest::all())
            for (const auto &entry : manifest->entries) {
                bool filled = false;
                for (const KnownFile &row : generatedDigests())
                    filled = filled || (listedIn(row, *manifest) && entry.path == QLatin1String(row.path));
                // A matching row is not enough: when the sizes miss the manifest's total, even an
                // entry that has a row must be unverifiable.
                QCOMPARE(entry.isVerifiable(), filled && manifest->sizesMatchTotal());
            }
    }

    // Every shipped manifest, given a table that lists each of its files, takes the digests when
    // the sizes add up to its total and drops them all when one size is a byte off.
    void shippedManifestsTakeOnlyATableThatAddsUp_data()
    {
        QTest::addColumn<qint64>("offBy");
        QTest::addRow("sizes add up") << qint64(0);
        QTest::addRow("one byte more") << qint64(1);
        QTest::addRow("one byte less") << qint64(-1);
    }
    void shippedManifestsTakeOnlyATableThatAddsUp()
    {
        QFETCH(qint64, offBy);
        const QRegularExpression sha256(QStringLiteral("^[0-9a-f]{64}$"));
        for (const auto *manifest : ModelManifest::all()) {
            // These byte arrays are named locals so that the constData() pointers put into the
            // table stay valid for as long as it is used.
            const QByteArray repo = manifest->repo.toLatin1();
            const QByteArray revision = manifest->revision.toLatin1();
            QList<QByteArray> paths;
            for (const auto &entry : manifest->entries)
                paths << entry.path.toLatin1();
            // The total spread over the files, the remainder on the first; the last one off by offBy.
            const qint64 n = paths.size();
            std::vector<KnownFile> table;
            for (qint64 i = 0; i < n; ++i) {
                // A total of 10 over 3 files gives 4, 3 and 3, which adds up to 10 again; with
                // offBy at 1 the last becomes 4 and the sum 11. With a single file both
                // adjustments land on the same row.
                qint64 size = manifest->totalBytes / n + (i == 0 ? manifest->totalBytes % n : 0);
                if (i == n - 1)
                    size += offBy;
                table.push_back({repo.constData(), revision.constData(), paths.at(i).constData(), size,
                                 "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"});
            }
            // Works on a copy with sizes and digests cleared, so whatever the built manifest holds
            // must have come from the table above and not from the shipped entries.
            QList<RemoteFile> unsized = manifest->entries;
            for (auto &entry : unsized)
                entry.size.reset(), entry.sha256.reset();
            const ModelManifest built =
                ModelManifest::pinned(manifest->repo, manifest->revision, manifest->totalBytes, unsized, table);
            // Holds in all three rows. When the table is refused, the entries are left without
            // sizes, and a manifest without sizes does not count as a mismatch.
            QVERIFY2(built.sizesMatchTotal(), qPrintable(manifest->repo));
            for (const auto &entry : built.entries) {
                QCOMPARE(entry.isVerifiable(), offBy == 0);
                if (offBy == 0)
                    QVERIFY(sha256.match(*entry.sha256).hasMatch());
            }
            // Fills the entries directly, bypassing the check in pinned(), so the wrong sizes stay
            // in place and sizesMatchTotal() can be seen to report them.
            const ModelManifest filled{manifest->repo, manifest->revision, manifest->totalBytes,
                                       withKnownDigests(manifest->repo, manifest->revision, unsized, table)};
            QCOMPARE(filled.sizesMatchTotal(), offBy == 0);
        }
    }

    // A filled digest table is taken only when its sizes add up to the manifest's total.
    void filledTableSizesAddUpToTheTotal_data()
    {
        // The two rows for org/sample below add up to 100 + 200 = 300, so that total alone is
        // accepted.
        QTest::addColumn<qint64>("total");
        QTest::addColumn<bool>("trusted");
        QTest::addRow("sizes add up") << qint64(300) << true;
        QTest::addRow("one byte more in the total") << qint64(301) << false;
        QTest::addRow("one byte less in the total") << qint64(299) << false;
    }
    void filledTableSizesAddUpToTheTotal()
    {
        QFETCH(qint64, total);
        QFETCH(bool, trusted);
        const char *digestA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
        const char *digestB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
        const QString revision(40, u'1');
        // The third row has the same revision and file name but another repository. If the lookup
        // ignored the repository, config.json could end up with size 5.
        const std::vector<KnownFile> table = {
            {"org/sample", "1111111111111111111111111111111111111111", "config.json", 100, digestA},
            {"org/sample", "1111111111111111111111111111111111111111", "model.safetensors", 200, digestB},
            {"org/other", "1111111111111111111111111111111111111111", "config.json", 5, digestB},
        };
        const QList<RemoteFile> files{{QStringLiteral("config.json"), std::nullopt, std::nullopt},
                                      {QStringLiteral("model.safetensors"), std::nullopt, std::nullopt}};
        const ModelManifest filled{QStringLiteral("org/sample"), revision, total,
                                   withKnownDigests(QStringLiteral("org/sample"), revision, files, table)};
        // The size is filled in whatever the total says: withKnownDigests() matches rows and
        // leaves the judgement to sizesMatchTotal().
        QCOMPARE(filled.entries.at(0).size, std::optional<qint64>(100));
        QCOMPARE(filled.sizesMatchTotal(), trusted);

        // Acceptance is all or nothing: one wrong byte in the total leaves neither entry
        // verifiable, although each has a matching row.
        const ModelManifest manifest =
            ModelManifest::pinned(QStringLiteral("org/sample"), revision, total, files, table);
        for (const auto &entry : manifest.entries)
            QCOMPARE(entry.isVerifiable(), trusted);
        QVERIFY(manifest.sizesMatchTotal());
    }

    void pinnedDownloadPerTier()
    {
        // Every tier downloads through the verifying downloader, at its pin.
        for (const auto model : allCases<LLMModel>())
            QVERIFY(pinnedDownload(model));
        // Can be dereferenced because a tier without a download has already ended the test in the
        // loop above.
        QCOMPARE(pinnedDownload(LLMModel::smolLM_135m)->repo, QString(ModelPins::smolLM_135m.repo));
        const auto e2b = pinnedDownload(LLMModel::gemma4E2B);
        QVERIFY(e2b);
        // Written out as literals and not read from the pin or manifest, so a change of repository
        // or total has to be confirmed here too.
        QCOMPARE(e2b->repo, QStringLiteral("mlx-community/gemma-4-e2b-it-4bit"));
        QCOMPARE(e2b->totalBytes, qint64(3'613'528'388));
        QCOMPARE(e2b->files, ModelManifest::gemma4E2B().entries);
        for (const auto model : {LLMModel::gemma4E2B, LLMModel::gemma4E4B, LLMModel::qwen2_5_1_5b}) {
            const auto pinned = pinnedDownload(model);
            QVERIFY(pinned);
            QCOMPARE(pinned->files.size(), 8);
        }
        // Each tier's download carries its manifest's files and total as they are.
        for (const auto model : {LLMModel::gemma4E2B, LLMModel::gemma4E4B, LLMModel::qwen2_5_1_5b}) {
            const auto pinned = pinnedDownload(model);
            // Without this flag a download whose repository matches no manifest would skip every
            // comparison and still pass.
            bool found = false;
            for (const auto *manifest : ModelManifest::all()) {
                if (manifest->repo != pinned->repo)
                    continue;
                found = true;
                QCOMPARE(pinned->totalBytes, manifest->totalBytes);
                QCOMPARE(pinned->files, manifest->entries);
            }
            QVERIFY2(found, qPrintable(pinned->repo));
        }
        QCOMPARE(pinnedDownload(LLMModel::qwen2_5_1_5b)->totalBytes, qint64(878'497'944));
    }
};

// Runs under a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestModelPins)
#include "tst_modelpins.moc"
