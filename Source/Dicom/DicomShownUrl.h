#pragma once
// How a location is shown to people: in records, logs, error texts and reports. Nothing that could let someone
// in (user information, credentials) and no value of a query or fragment part is ever shown, whatever its key:
// a key that is not known as a credential's ("pw", "bearer", a misspelt one) must not leak its value by its name.
#include <VexalumaFramework/Filesystem/Url.h>

#include <string>
#include <string_view>

namespace Vexaluma::Dicom::ShownUrl {

/// Whether a (decoded) query key names a credential: it holds, in any case, "token", "key", "auth", "password",
/// "passwd", "pwd", "secret", "sig", "credential", "jwt", "session" or "sessid" ("access_token", "ApiKey",
/// "X-Amz-Signature", "JSESSIONID"), or it is "sid" or "code". Such a part is never shown, not even by its key.
bool isSecretKey(std::string_view key);
/// Whether a (decoded) query key reads as a name and may be shown: 1 to 64 letters, digits, '_', '-' and '.'.
/// Anything else may be a value that lost its place ("a#b=c", a text pasted where a key goes).
bool isPlainKey(std::string_view key);

/// A path as it is shown: what reads as user information ("user:secret@" before a host-like part, where a mistyped
/// scheme or authority left a location's credentials in a path: "https:/u:p@h/x", "https:u:p@h", "http:\\u:p@h")
/// shows as "...@". The ":" may stand in an earlier part of the path than the "@" (a password holding "/"), back to
/// a part that is a scheme or drive ("https:", "C:"). Nothing else is changed; a "?" is no query here.
std::string shownPath(std::string_view path);

/// The URL without user information and without any value of its query or fragment: "key=value" shows as
/// "key=..." with its key decoded ("key=" stays, an empty value hides nothing), a part without a key or whose key is
/// not plain as "...", and a part whose key names a credential goes whole. A malformed authority may have left part
/// of a password in the path; then the path shows as "/...", and otherwise as shownPath shows it.
std::string shown(Filesystem::Url const& url);
/// A location text as it is shown: a URL (a text with "://", or one that begins with "file:") is parsed and shown
/// as above; any other text is a local path, shown as shownPath shows it up to its first "?", after which its parts
/// are shown as a query's are.
std::string shown(std::string_view location);

} // namespace Vexaluma::Dicom::ShownUrl
