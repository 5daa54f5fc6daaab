#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>
#include <QString>

#include <optional>
#include <stdexcept>

/// What the model hub says about a repository at one commit, and the record of it kept beside a
/// downloaded set: the tree listing (every file's size, the SHA-256 of large-file-storage files, the
/// git blob id of the others), the commit a branch stands at, and the git blob hash to check
/// small files with.
namespace quorvel::hub {

/// One file of a tree listing. `sha256` is set for large-file-storage files, `gitBlobId` for the
/// others (the hub lists a blob id for those too, but it names the pointer file, not the content).
struct ListedFile {
    QString path;
    qint64 size = 0;
    QString sha256; ///< 64 lower-case hex digits, or empty
    QString gitBlobId; ///< 40 lower-case hex digits, or empty

    friend bool operator==(const ListedFile &, const ListedFile &) = default;
};

/// A listing or revision answer that cannot be used.
class ListingError : public std::runtime_error
{
public:
    explicit ListingError(const QString &text)
        : std::runtime_error(text.toStdString())
    { }
};

/// Largest listing (all pages together) or revision answer accepted.
inline constexpr qint64 maxListingBytes = 10 * 1024 * 1024;
/// Most pages of one tree listing followed.
inline constexpr int maxListingPages = 100;

/// True for 40 lower-case hex digits.
bool isCommitId(const QString &text);
/// A pin of 40 zeros: the default branch as it is on first download.
bool isUnresolvedPin(const QString &revision);

/// base + "/api/models/" + repo + "/tree/" + revision + "?recursive=true"
QString treeAddress(const QString &baseURL, const QString &repoId, const QString &revision);
/// base + "/api/models/" + repo + "/revision/" + revision
QString revisionAddress(const QString &baseURL, const QString &repoId, const QString &revision);
/// The target of `rel="next"` in a Link header; empty when there is none.
QString nextPageAddress(const QByteArray &linkHeader);

/// The files of one page of a tree listing (folders left out). Throws ListingError for an answer
/// that is not a list of entries, or an entry without a safe path and a size.
QList<ListedFile> parseTreeListing(const QByteArray &json);
/// The commit ("sha") of a revision answer. Throws ListingError unless it is 40 hex digits.
QString parseRevisionCommit(const QByteArray &json);

/// The git blob id of content as it streams in: sha1("blob <size>\0" + content).
class GitBlobHasher
{
public:
    explicit GitBlobHasher(qint64 size);
    void addData(QByteArrayView data) { m_hash.addData(data); }
    QString hexResult() const;

private:
    QCryptographicHash m_hash{QCryptographicHash::Sha1};
};

/// The record kept in a downloaded set's folder: which pin it came from, the commit that pin
/// stood for when it was first downloaded, and the verified files.
struct PinRecord {
    QString repo;
    QString pin; ///< the revision as pinned (40 zeros for "the default branch on first download")
    QString commit;
    QList<ListedFile> files;

    friend bool operator==(const PinRecord &, const PinRecord &) = default;
};

/// The record's file name inside a set's folder.
QString pinRecordName();
/// The record of `folder`; none when absent, unreadable or damaged (a damaged one is logged).
std::optional<PinRecord> readPinRecord(const QString &folder);
/// Writes the record into `folder` atomically. Throws std::runtime_error when it cannot.
void writePinRecord(const QString &folder, const PinRecord &record);

} // namespace quorvel::hub
