#pragma once

#include "SharedCore/history/TranscriptEntry.h"

#include <QString>

namespace quorvel {

/// Whether a result was rewritten, told the same way by every producer and every view. A text
/// counts as refined only when a style's language model rewrote it: a raw transcript, the same
/// words handed back by a model that fell back or changed nothing, and the user's own correction
/// of a raw transcript are not. A result that was not rewritten is stored with no refined text,
/// so every screen shows it as the raw transcript.
namespace TranscriptRewrite {

/// The `refinedText` an entry stores for a result delivered as `delivered` from the transcript
/// `raw`: the delivered text when `modelRewrote` and it differs from the transcript (leading and
/// trailing white space aside), else the empty text.
QString storedRefinedText(const QString &raw, const QString &delivered, bool modelRewrote);

/// Whether a stored entry's text was rewritten by its style.
bool isRewritten(const TranscriptEntry &entry);

/// The entry with the user's edit of its shown text: `refinedText` holds the edit, the engine's
/// transcript stays, and an entry that no style rewrote is marked as the user's correction.
TranscriptEntry withUserEdit(const TranscriptEntry &entry, const QString &text);

/// The tag the history shows for the entry, and that its metadata search matches: the style's
/// name when the style rewrote it, "Edited" for the user's correction, else "Not rewritten".
QString styleTag(const TranscriptEntry &entry);

} // namespace TranscriptRewrite
} // namespace quorvel
