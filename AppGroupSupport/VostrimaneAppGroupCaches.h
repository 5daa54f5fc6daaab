#pragma once

#include "AppGroupSupport/ClipboardItem.h"
#include "AppGroupSupport/SharedVocabulary.h"
#include "AppGroupSupport/TranscriptCacheEntry.h"

#include <QDateTime>
#include <QStringList>

#include <optional>

namespace quorvel::VostrimaneAppGroup {

// The small shared state in the app-group suite: keyboard flags, recent emoji, the clipboard
// history, recent transcripts and the shared vocabulary. With the suite unavailable, reads give
// their defaults and writes do nothing. Nothing here throws or logs.

bool keyboardShowsLargeAltHints();
void setKeyboardShowsLargeAltHints(bool value);
bool keyboardShowsQuickPunctuation();
void setKeyboardShowsQuickPunctuation(bool value);
bool keyboardShowsNumberRow();
void setKeyboardShowsNumberRow(bool value);
bool keyboardSwipeTypingEnabled();
void setKeyboardSwipeTypingEnabled(bool value);
bool keyboardSwipeHintShown();
void setKeyboardSwipeHintShown(bool value);
bool shouldShowSwipeHint(bool swipeTypingEnabled, bool hasFullAccess, bool alreadyShown);

inline constexpr int recentEmojiLimit = 8;
inline constexpr int recentTranscriptsLimit = 5;
const QStringList &defaultEmoji();
/// 182 emoji in a fixed order, for filling the emoji row.
const QStringList &frequentEmoji();
QStringList recentEmoji();
void recordEmoji(const QString &emoji);
QStringList emojiRow(const QStringList &recents, const QStringList &frequent, int cap);

/// Newest first; items older than a day at `now` are dropped and the pruned list written back.
QList<ClipboardItem> clipboardHistoryEntries(const QDateTime &now);
QList<ClipboardItem> clipboardHistory();
void appendClipboardHistory(const QString &text, const QDateTime &now);
void removeFromClipboardHistory(const QString &text);
void clearClipboardHistory();

QList<TranscriptCacheEntry> recentTranscripts(const QDateTime &now);
void appendRecentTranscript(const TranscriptCacheEntry &entry, const QDateTime &now);
void removeRecentTranscript(const QString &matchingText);
/// Empties the recent transcripts and the clipboard history.
void clearRecentTranscripts();
std::optional<CachedWord> findCachedWord(const QString &text);

void writeSharedVocabulary(const SharedVocabulary &vocabulary);
SharedVocabulary sharedVocabulary();

} // namespace quorvel::VostrimaneAppGroup
