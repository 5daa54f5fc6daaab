#include "SharedCore/shell/Acknowledgements.h"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QUuid>
#include <QVariantMap>

namespace quorvel {

namespace {
QList<Acknowledgement> rows(std::initializer_list<std::array<const char *, 3>> items)
{
    QList<Acknowledgement> list;
    for (const auto &item : items) {
        list << Acknowledgement{QUuid::createUuid().toString(QUuid::WithoutBraces), QString::fromUtf8(item[0]),
                                QString::fromUtf8(item[1]), QString::fromUtf8(item[2])};
    }
    return list;
}

QVariantList toVariant(const QList<Acknowledgement> &list)
{
    QVariantList result;
    for (const Acknowledgement &row : list) {
        result << QVariantMap{{QStringLiteral("id"), row.id},
                              {QStringLiteral("name"), row.name},
                              {QStringLiteral("license"), row.license},
                              {QStringLiteral("attribution"), row.attribution}};
    }
    return result;
}

QString orDash(const QString &value)
{
    return value.isEmpty() ? QStringLiteral("—") : value;
}
} // namespace

QUrl LegalLinks::websiteURL()
{
    static const QUrl url(QStringLiteral("https://quorvel.com/"));
    return url;
}

QUrl LegalLinks::privacyPolicyURL()
{
    static const QUrl url(QStringLiteral("https://quorvel.com/privacy"));
    return url;
}

QUrl LegalLinks::termsOfServiceURL()
{
    static const QUrl url(QStringLiteral("https://quorvel.com/terms"));
    return url;
}

QUrl LegalLinks::eulaURL()
{
    static const QUrl url(QStringLiteral("https://quorvel.com/eula"));
    return url;
}

QString LegalLinks::copyrightLine(const QDate &today)
{
    return QStringLiteral("© %1 Quorvel. All rights reserved.").arg(today.year());
}

AboutInfo *AboutInfo::create(QQmlEngine *, QJSEngine *)
{
    static AboutInfo *instance = new AboutInfo();
    QQmlEngine::setObjectOwnership(instance, QQmlEngine::CppOwnership);
    return instance;
}

QString AboutInfo::appVersion()
{
    return orDash(QCoreApplication::applicationVersion().section(u' ', 0, 0));
}

QString AboutInfo::buildNumber()
{
    // The version is "1.0" and the build number travels as the application's "(N)" suffix.
    const QString full = QCoreApplication::applicationVersion();
    const qsizetype open = full.indexOf(u'(');
    const qsizetype close = full.indexOf(u')', open);
    return orDash(open >= 0 && close > open ? full.mid(open + 1, close - open - 1) : QString());
}

// Models as this build downloads them: the published checkpoints, run by our own inference core.
const QList<Acknowledgement> &AboutInfo::modelCredits()
{
    static const QList<Acknowledgement> list = rows({
        {"NVIDIA Parakeet-TDT-0.6B-v3", "CC-BY-4.0", "© NVIDIA Corporation. Licensed under CC-BY-4.0."},
        {"Speaker diarization (Meeting Notes)", "MIT / CC-BY-4.0",
         "pyannote segmentation-3.0 (MIT, © CNRS), fine-tuned by the diarizers community; the WeSpeaker VoxCeleb "
         "ResNet34 embedding model (CC-BY-4.0). Weights downloaded from Hugging Face on first use."},
        {"OpenAI Whisper / Distil-Whisper", "MIT", "© 2022 OpenAI; © 2023 The Distil-Whisper Authors."},
        {"Google Gemma 4", "Apache-2.0",
         "© Google LLC. Gemma 4 is licensed under the Apache License 2.0. 4-bit MLX quantization by the mlx-community "
         "project; weights downloaded from Hugging Face on first use."},
        {"Qwen3 / Qwen2.5 / SmolLM", "Apache-2.0",
         "Lightweight on-device refinement models. © Alibaba Cloud (Qwen) and © HuggingFace (SmolLM). 4-bit MLX "
         "quantization by the mlx-community project."},
    });
    return list;
}

// The open-source components this build contains, one row each.
const QList<Acknowledgement> &AboutInfo::libraryCredits()
{
    static const QList<Acknowledgement> list = rows({
        {"Qt 6", "LGPL-3.0", "© The Qt Company Ltd. and other contributors."},
        {"QCoro", "MIT", "© Daniel Vrátil and contributors."},
        {"OpenBLAS", "BSD-3-Clause", "© The OpenBLAS project; based on GotoBLAS2 © The University of Texas."},
        {"libsndfile", "LGPL-2.1", "© Erik de Castro Lopo and contributors."},
        {"libsoxr", "LGPL-2.1", "© Rob Sykes."},
        {"{fmt}", "MIT", "© Victor Zverovich and contributors."},
        {"zlib", "Zlib", "© Jean-loup Gailly and Mark Adler."},
        {"libX11, libXi, libXtst", "MIT", "© The X.Org Foundation and contributors."},
        {"OpenSSL", "Apache-2.0", "© The OpenSSL Project Authors."},
        {"Material Icons", "Apache-2.0", "© Google LLC."},
        {"Liberation Fonts", "OFL-1.1", "© Red Hat, Inc."},
        {"SCOWL word lists and The Jargon File", "MIT", "© Kevin Atkinson (SCOWL); The Jargon File is in the public domain."},
    });
    return list;
}

QVariantList AboutInfo::modelCreditsValue() const
{
    return toVariant(modelCredits());
}

QVariantList AboutInfo::libraryCreditsValue() const
{
    return toVariant(libraryCredits());
}

} // namespace quorvel
