#include "SharedCore/historyui/HistoryViewModel.h"

#include "SharedCore/history/TranscriptHistory.h"
#include "SharedCore/history/TranscriptRewrite.h"
#include "SharedCore/historyui/FileReveal.h"
#include "SharedCore/historyui/LongSessionFormatting.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>
#include <QMimeData>

#include <algorithm>

namespace quorvel {

namespace {

struct ScopeInfo {
    HistorySearchScope scope;
    const char *raw;
    const char *title;
};

constexpr ScopeInfo scopes[] = {
    {HistorySearchScope::all, "all", "All"},
    {HistorySearchScope::raw, "raw", "Raw"},
    {HistorySearchScope::refined, "refined", "Refined"},
    {HistorySearchScope::metadata, "metadata", "Metadata"},
};

QString plural(qsizetype n, const QString &singular, const QString &pluralForm)
{
    return QString::number(n) + QLatin1Char(' ') + (n == 1 ? singular : pluralForm);
}

} // namespace

QString rawValue(HistorySearchScope scope)
{
    return QString::fromLatin1(scopes[int(scope)].raw);
}

std::optional<HistorySearchScope> historySearchScope(const QString &raw)
{
    for (const ScopeInfo &info : scopes)
        if (raw == QLatin1String(info.raw))
            return info.scope;
    return std::nullopt;
}

QString title(HistorySearchScope scope)
{
    return QString::fromLatin1(scopes[int(scope)].title);
}

HistoryViewModel::HistoryViewModel(QObject *parent)
    : HistoryViewModel(TranscriptHistory::shared(), [] { return QDateTime::currentDateTime(); }, parent)
{
}

HistoryViewModel::HistoryViewModel(TranscriptHistory &history, std::function<QDateTime()> now, QObject *parent)
    : QObject(parent)
    , m_history(&history)
    , m_now(std::move(now))
{
    connect(&history, &TranscriptHistory::entriesChanged, this, &HistoryViewModel::onHistoryChanged);
    connect(&history, &TranscriptHistory::historyLoadFailedChanged, this, &HistoryViewModel::bannersChanged);
    connect(&history, &TranscriptHistory::historySaveFailedChanged, this, &HistoryViewModel::bannersChanged);
    connect(&history, &TranscriptHistory::lastCorruptSidecarURLChanged, this, &HistoryViewModel::bannersChanged);
    // The screen coming on screen is the first refresh.
    refreshExport();
}

TranscriptHistory &HistoryViewModel::history() const
{
    return *m_history;
}

void HistoryViewModel::onHistoryChanged()
{
    Q_EMIT viewChanged();
    refreshExport();
}

void HistoryViewModel::setSearchText(const QString &text)
{
    if (text == m_searchText)
        return;
    m_searchText = text;
    Q_EMIT filtersChanged();
    Q_EMIT viewChanged();
    refreshExport();
}

void HistoryViewModel::setSearchScope(HistorySearchScope scope)
{
    if (scope == m_scope)
        return;
    m_scope = scope;
    Q_EMIT filtersChanged();
    Q_EMIT viewChanged();
    refreshExport();
}

void HistoryViewModel::setSearchScopeName(const QString &name)
{
    setSearchScope(historySearchScope(name).value_or(HistorySearchScope::all));
}

void HistoryViewModel::setShowingFavoritesOnly(bool on)
{
    if (on == m_favoritesOnly)
        return;
    m_favoritesOnly = on;
    Q_EMIT filtersChanged();
    Q_EMIT viewChanged();
    refreshExport();
}

bool HistoryViewModel::matches(const TranscriptEntry &entry) const
{
    const QString query = m_searchText.trimmed();
    if (query.isEmpty())
        return true;
    const auto contains = [&](const QString &field) { return field.contains(query, Qt::CaseInsensitive); };
    const auto metadata = [&] {
        // The style matches only where the row's tag names it.
        if (contains(TranscriptRewrite::styleTag(entry)) ||
            contains(LongSessionFormatting::abbreviatedDate(entry.date)))
            return true;
        return std::any_of(entry.tags.cbegin(), entry.tags.cend(), contains);
    };
    switch (m_scope) {
    case HistorySearchScope::raw:
        return contains(entry.rawTranscript);
    case HistorySearchScope::refined:
        return contains(entry.refinedText);
    case HistorySearchScope::metadata:
        return metadata();
    case HistorySearchScope::all:
        break;
    }
    return contains(entry.rawTranscript) || contains(entry.refinedText) || metadata();
}

QList<TranscriptEntry> HistoryViewModel::filteredEntries() const
{
    QList<TranscriptEntry> shown;
    for (const TranscriptEntry &entry : history().entries()) {
        if (m_favoritesOnly && !entry.isFavorite)
            continue;
        if (!m_searchText.isEmpty() && !matches(entry))
            continue;
        shown << entry;
    }
    return shown;
}

QVariantMap HistoryViewModel::toView(const TranscriptEntry &entry) const
{
    const bool refined = !entry.refinedText.isEmpty();
    return {
        {QStringLiteral("entryId"), entry.id.toString(QUuid::WithoutBraces)},
        {QStringLiteral("dateText"), LongSessionFormatting::abbreviatedDateTime(entry.date)},
        {QStringLiteral("durationText"), LongSessionFormatting::durationText(entry.durationSeconds)},
        // A raw transcript was written in no style: its tag says so rather than name one.
        {QStringLiteral("styleName"), TranscriptRewrite::styleTag(entry)},
        {QStringLiteral("isFavorite"), entry.isFavorite},
        {QStringLiteral("isRefined"), refined},
        {QStringLiteral("isRewritten"), TranscriptRewrite::isRewritten(entry)},
        {QStringLiteral("shownText"), refined ? entry.refinedText : entry.rawTranscript},
    };
}

QVariantList HistoryViewModel::filteredEntriesForView() const
{
    QVariantList rows;
    for (const TranscriptEntry &entry : filteredEntries())
        rows << toView(entry);
    return rows;
}

bool HistoryViewModel::isFiltering() const
{
    return m_favoritesOnly || !m_searchText.trimmed().isEmpty();
}

QString HistoryViewModel::resultSummary() const
{
    const qsizetype n = filteredEntries().size();
    if (!m_searchText.isEmpty())
        return plural(n, QStringLiteral("match"), QStringLiteral("matches")) + QStringLiteral(" for \u201C")
               + m_searchText + QStringLiteral("\u201D");
    return plural(n, QStringLiteral("result"), QStringLiteral("results"));
}

QString HistoryViewModel::favoritesCaption() const
{
    const auto &entries = history().entries();
    const qsizetype f = std::count_if(entries.cbegin(), entries.cend(), [](const auto &e) { return e.isFavorite; });
    if (f == 0)
        return QStringLiteral("Search, edit, export, or copy any previous transcript.");
    return QString::number(f) + QStringLiteral(" favorite") + (f == 1 ? QString() : QStringLiteral("s"))
           + QStringLiteral(" pinned for quick access.");
}

QString HistoryViewModel::summaryTitle() const
{
    const qsizetype n = history().entries().size();
    return QString::number(n) + QStringLiteral(" saved ") + (n == 1 ? QStringLiteral("session") : QStringLiteral("sessions"));
}

QString HistoryViewModel::content() const
{
    if (history().entries().isEmpty())
        return QStringLiteral("empty");
    return filteredEntries().isEmpty() ? QStringLiteral("noMatch") : QStringLiteral("list");
}

bool HistoryViewModel::hasEntries() const
{
    return !history().entries().isEmpty();
}

QString HistoryViewModel::exportHelp() const
{
    return isFiltering() ? QStringLiteral("Export filtered results") : QStringLiteral("Export history");
}

QString HistoryViewModel::exportMarkdown() const
{
    const QList<TranscriptEntry> shown = filteredEntries();
    const QDateTime now = m_now();
    const QString nowText = QLocale().toString(now.toLocalTime(), QLocale::ShortFormat);
    QString text = QStringLiteral("# Quorvel History\n\n");
    if (isFiltering())
        text += QStringLiteral("Exported %1 of %2 entries (filtered view): %3\n\n")
                    .arg(shown.size())
                    .arg(history().entries().size())
                    .arg(nowText);
    else
        text += QStringLiteral("Exported: ") + nowText + QStringLiteral("\n\n");
    for (const TranscriptEntry &entry : shown) {
        text += QStringLiteral("## ") + LongSessionFormatting::abbreviatedDateTime(entry.date) + QLatin1Char('\n');
        text += QStringLiteral("**Style:** ") + displayName(entry.style) + QStringLiteral("\n\n");
        if (!entry.refinedText.isEmpty())
            text += QStringLiteral("### Refined\n") + entry.refinedText + QStringLiteral("\n\n");
        text += QStringLiteral("### Raw\n") + entry.rawTranscript + QStringLiteral("\n\n---\n\n");
    }
    return text;
}

void HistoryViewModel::refreshExport()
{
    const QString text = exportMarkdown();
    if (text == m_cachedExport)
        return;
    m_cachedExport = text;
    Q_EMIT cachedExportMarkdownChanged();
}

bool HistoryViewModel::showsLoadBanner() const
{
    return history().historyLoadFailed();
}

bool HistoryViewModel::showsSaveBanner() const
{
    return history().historySaveFailed();
}

QString HistoryViewModel::sidecarPath() const
{
    const auto url = history().lastCorruptSidecarURL();
    return url ? url->toLocalFile() : QString();
}

QString HistoryViewModel::loadBannerDetail() const
{
    const auto url = history().lastCorruptSidecarURL();
    return HistoryCorruptionBanner::detailText(HistoryCorruptionBanner::Kind::load,
                                               url ? std::optional<QString>(url->toLocalFile()) : std::nullopt);
}

QString HistoryViewModel::saveBannerDetail() const
{
    return HistoryCorruptionBanner::detailText(HistoryCorruptionBanner::Kind::save, std::nullopt);
}

QString HistoryViewModel::clearConfirmMessage()
{
    return QStringLiteral("This cannot be undone. Unfinished long sessions kept for recovery are deleted too; a "
                          "recording in progress is kept.");
}

QStringList HistoryViewModel::scopeTitles() const
{
    QStringList titles;
    for (const ScopeInfo &info : scopes)
        titles << QString::fromLatin1(info.title);
    return titles;
}

QStringList HistoryViewModel::scopeNames() const
{
    QStringList names;
    for (const ScopeInfo &info : scopes)
        names << QString::fromLatin1(info.raw);
    return names;
}

void HistoryViewModel::deleteEntries(const QList<qsizetype> &rows)
{
    QList<qsizetype> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    QSet<QUuid> ids;
    for (qsizetype row : sorted) {
        const QList<TranscriptEntry> shown = filteredEntries();
        if (row >= 0 && row < shown.size())
            ids.insert(shown.at(row).id);
    }
    QSet<qsizetype> positions;
    const auto &entries = history().entries();
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (ids.contains(entries.at(i).id))
            positions.insert(i);
    if (!positions.isEmpty())
        history().remove(positions);
}

void HistoryViewModel::deleteRows(const QVariantList &rows)
{
    QList<qsizetype> list;
    for (const QVariant &row : rows)
        list << row.toLongLong();
    deleteEntries(list);
}

void HistoryViewModel::clearFilters()
{
    m_searchText.clear();
    m_scope = HistorySearchScope::all;
    m_favoritesOnly = false;
    Q_EMIT filtersChanged();
    Q_EMIT viewChanged();
    refreshExport();
}

void HistoryViewModel::clearAll()
{
    history().clear();
}

void HistoryViewModel::toggleFavorite(const QString &id)
{
    history().toggleFavorite(QUuid::fromString(id));
}

void HistoryViewModel::dismissLoadBanner()
{
    history().acknowledgeLoadFailure();
}

void HistoryViewModel::dismissSaveBanner()
{
    history().acknowledgeSaveFailure();
}

void HistoryViewModel::copyEntry(const QString &id)
{
    const QUuid uuid = QUuid::fromString(id);
    for (const TranscriptEntry &entry : history().entries()) {
        if (entry.id != uuid)
            continue;
        auto *data = new QMimeData;
        data->setText(entry.refinedText.isEmpty() ? entry.rawTranscript : entry.refinedText);
        QGuiApplication::clipboard()->setMimeData(data);
        return;
    }
}

void HistoryViewModel::copyExport()
{
    auto *data = new QMimeData;
    data->setText(m_cachedExport);
    QGuiApplication::clipboard()->setMimeData(data);
}

void HistoryViewModel::revealSidecar()
{
    const QString path = sidecarPath();
    if (!path.isEmpty())
        revealInFileManager(path);
}

QString HistoryViewModel::durationText(const QVariant &seconds) const
{
    if (!seconds.isValid() || seconds.isNull())
        return {};
    return LongSessionFormatting::durationText(seconds.toLongLong());
}

namespace HistoryCorruptionBanner {

QString title(Kind kind)
{
    return kind == Kind::load ? QStringLiteral("We couldn't read your history.")
                              : QStringLiteral("We couldn't save the latest history change.");
}

QString detailText(Kind kind, const std::optional<QString> &sidecarPath)
{
    if (kind == Kind::save)
        return QStringLiteral("Your latest dictation is still in this list, but couldn't be written to disk. It may "
                              "disappear on next launch.");
    if (!sidecarPath)
        return QStringLiteral("No backup copy could be saved.");
    return QStringLiteral("A backup copy has been saved at ") + *sidecarPath + QLatin1Char('.');
}

} // namespace HistoryCorruptionBanner

} // namespace quorvel
