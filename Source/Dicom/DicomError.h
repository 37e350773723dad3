#pragma once
// Tags as small values, error records, and the recorder that every loader and writer reports to.
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

class DcmTagKey;

namespace Vexaluma::Dicom {

/// A DICOM tag as group and element number. (0000,0000) stands for "no attribute".
struct TagProxy
{
	std::uint16_t group = 0;
	std::uint16_t element = 0;

	TagProxy() = default;
	TagProxy(std::uint16_t group, std::uint16_t element)
		: group(group)
		, element(element)
	{}
	/// Copies group and element of a toolkit tag key (a DcmTag converts too).
	TagProxy(DcmTagKey const& key);

	bool operator==(TagProxy const& other) const { return group == other.group && element == other.element; }
	bool operator!=(TagProxy const& other) const { return !(*this == other); }
	/// Group first, then element, both unsigned: the order of maps keyed by tags.
	bool operator<(TagProxy const& other) const { return key32() < other.key32(); }

	/// The toolkit's text form "(gggg,eeee)" in lower-case hexadecimal; (ffff,ffff) gives "(????,????)".
	std::string toString() const;
	/// The name in the toolkit's data dictionary, or "Unknown Tag & Data" for a tag it does not know.
	std::string tagName() const;

private:
	std::uint32_t key32() const { return (std::uint32_t(group) << 16) | element; }
};

/// One problem found while loading or saving.
///
/// Code and type are numbers that callers, logs and stored reports see; the names below stand for them in
/// code. Both enumerations stay open: a record may carry any number.
struct Error
{
	/// What kind of problem.
	enum Code : std::int32_t
	{
		GeneralNotice = 0,
		MissingAttribute = 1, ///< missing attribute or item
		InvalidValue = 2, ///< invalid or inconsistent value
		UnsupportedFeature = 3,
		UnsupportedSopClass = 4,
		FileNotLoadable = 6,
		PartlySupportedImageType = 7,
		BadLocation = 8, ///< bad location or output name
		DataNotCreated = 9, ///< data not created or retrieved
		TextReadAsLatin1 = 10,
		NonStandardData = 11, ///< non-standard data worked around
		NoPacsConnection = 12,
		UnreadableFile = 14, ///< unreadable or empty file
		FailedPacsRequest = 15,
		NotExportable = 16,
		IncompleteExportInput = 17,
		FailedHttpRequest = 18,
		HttpUnauthorized = 19, ///< HTTP status 401
		UnexpectedFailure = 99
	};
	/// How serious it is.
	enum Type : std::int32_t
	{
		MinorWarning = 0,
		Warning = 1,
		Failure = 2, ///< an error: what was asked for did not (fully) happen
		Message = 3 ///< information only
	};

	Code code;
	Type type;
	std::string message;
	TagProxy tag;

	Error(int code, int type, std::string const& message, TagProxy tag = TagProxy())
		: code(Code(code))
		, type(Type(type))
		, message(message)
		, tag(tag)
	{}
};

/// Tables that count repeated problems treat two records as the same when their type and message agree.
struct SameErrorKind
{
	bool operator()(Error const& a, Error const& b) const { return a.type == b.type && a.message == b.message; }
};
struct ErrorMessageHash
{
	std::size_t operator()(Error const& e) const { return std::hash<std::string>()(e.message); }
};

/// Collects error records and hands them to registered handlers.
///
/// While no handler is registered, records are held back; the first handler registered receives them all
/// (in recording order) before it is added. Handles stay valid until their handler is unregistered or the
/// recorder is destroyed, and a handle is never given out twice in a recorder's life, so a stale handle
/// cannot remove a handler registered later. Records may come from several threads at once (slices are
/// filled in parallel): delivery is serialised, handlers run one record at a time.
///
/// Copying a recorder gives an empty recorder (no handlers, nothing held back), and assigning one leaves
/// both lists of the target alone: handlers belong to the object they were registered on.
class ErrorRecorder
{
public:
	using Handler = std::function<void(Error const&)>;

	ErrorRecorder() = default;
	ErrorRecorder(ErrorRecorder const&) {}
	ErrorRecorder& operator=(ErrorRecorder const&) { return *this; }
	virtual ~ErrorRecorder();

	/// Registers a handler; an empty function is refused with a null handle.
	virtual void* registerErrorHandler(Handler handler);
	/// Removes the handler of a handle; null does nothing, an unknown handle is logged at debug level.
	virtual void unregisterErrorHandler(void* handle);
	/// Delivers the record to every handler in registration order, or holds it back when there is none.
	virtual void registerError(Error const& error) const;

	/// Builds a record and passes it to the virtual registerError, so overrides see every record.
	/// A class that overrides registerError(Error const&) hides this overload: add
	/// `using ErrorRecorder::registerError;` to keep it.
	void registerError(int code, int type, std::string const& message, TagProxy tag = TagProxy()) const;

	/// Chains this recorder into `target`: every record goes on to target->registerError. Null gives null.
	/// The target must outlive the registration (unregister the returned handle before it goes away).
	void* forwardErrors(ErrorRecorder const* target);

	/// While held, records are kept back even when handlers are registered; releasing passes what was kept to
	/// the handlers in recording order. For work spread over threads whose records must come out in a fixed
	/// order: hold each worker's recorder, run them, release them one after another.
	void holdRecords();
	void releaseRecords();

	/// Number of registered handlers and of records held back (for owners that want to know).
	std::size_t handlerCount() const { return m_handlers.size(); }
	std::vector<Error> const& heldBackErrors() const { return m_heldBack; }

protected:
	/// Takes over the handlers (under the same handles) and the held-back records of `other`, for classes
	/// whose copies must stay connected to the original's drivers. Whoever registered on `other` must then
	/// also outlive this recorder, or unregister from it.
	void copyRecorderStateFrom(ErrorRecorder const& other);

private:
	// Handles are numbers counted up per recorder; a node's address would come back for a later handler.
	std::list<std::pair<std::uintptr_t, Handler>> m_handlers;
	std::uintptr_t m_lastHandle = 0;
	mutable std::vector<Error> m_heldBack;
	bool m_holding = false;
	// Recursive: a handler may record again on the same recorder.
	mutable std::recursive_mutex m_mutex;
};

} // namespace Vexaluma::Dicom
