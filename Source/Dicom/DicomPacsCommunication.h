#pragma once
// The PACS client: the endpoint record with its pacs URL, and the DIMSE requests (C-ECHO, C-STORE, C-FIND,
// C-MOVE) that the plug-in sends as a service class user.
#include "Dicom/DicomAnonymization.h"
#include "Dicom/DicomError.h"
#include "Dicom/DicomUtils.h"

#include <VexalumaFramework/Core/Utils.h>
#include <VexalumaFramework/Filesystem/Url.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DcmDataset;
class DcmRepresentationParameter;

namespace Vexaluma {

/// One PACS endpoint (host, port, called AE title) together with the client settings in force when the
/// value was made: our own AE title and the port of the temporary storage SCP, the association
/// configuration file of that SCP, the time-outs and the pseudonymisation profile.
class DicomPacsConfiguration
{
public:
	/// Empty host, port 0, empty AE title; the client fields come from the plug-in settings.
	DicomPacsConfiguration();
	/// The client fields are read from the plug-in settings as they are now; the value does not follow
	/// later changes of the settings. A negative port is kept as its unsigned 32-bit value.
	DicomPacsConfiguration(std::string hostname, int port, std::string ae);

	/// True when host name and called AE title are both set (the port is not checked).
	bool isValid() const;
	bool operator==(DicomPacsConfiguration const& other) const;
	bool operator!=(DicomPacsConfiguration const& other) const { return !(*this == other); }

	/// "DicomPacsConfiguration(host:port, AE: ae)", with ", Client: clientAe:clientPort" before the closing
	/// parenthesis when `withClient` is set.
	std::string toString(bool withClient) const;

	/// The endpoint that a "pacs://host:port/AE" URL names; any other scheme gives the default value.
	static DicomPacsConfiguration fromUri(Filesystem::Url const& url);
	/// "pacs://host:port/AE?study=..&series=..#instance"; both sub-queries are always present.
	Filesystem::Url generateUri(Dicom::Utils::UrlQueries const& queries) const;
	/// The URL that selects exactly the study, series and instance of `dataset` on this endpoint.
	Filesystem::Url generateUri(DcmDataset& dataset) const;

	std::string hostname;
	std::uint32_t port = 0;
	std::string ae;
	std::uint32_t clientPort = 0;
	std::string clientAe;
	std::string clientConfiguration;
	std::int32_t connectionTimeout = 0; ///< seconds for connecting and negotiating an association
	/// Seconds a peer may stay silent while a request waits for its next message (every message restarts the
	/// wait); never shorter than the connection time-out.
	std::int32_t responseTimeout = 0;
	Dicom::AnonymizationProfile anonymizationProfile = Dicom::AnonymizationProfile::None;
};

/// The DIMSE client for one PACS endpoint. Every request opens an association of its own and ends it
/// before it returns. Failures never leave a request as exceptions: each becomes one error record (code 15,
/// type warning) on this recorder, and the request returns false or simply returns. A C-FIND or C-MOVE that
/// did not deliver everything the peer had for it (an association cut short, a failure or warning status,
/// fewer instances than the peer reports as sent) always leaves such a record. A callback that throws, whatever
/// it throws, ends its request the same way: a result callback stops the request after that result (a C-MOVE's
/// PACS is told that the instance failed and its association is aborted), and a record names what was thrown;
/// an asynchronous request still calls its completion, and its handle becomes ready without an exception.
class DicomPacsCommunication : public Dicom::ErrorRecorder, Utils::NotCopyable
{
public:
	enum RetrieveInformationModel : std::int32_t
	{
		PatientRootInformationModel = 0,
		StudyRootInformationModel = 1,
		ModalityWorklistInformationModel = 2,
	};

	/// How a C-FIND ended. Answered: the peer's final answer said success, after its matches (none, it may be).
	/// Refused: the peer said no: it rejected the association or the query's information model, or ended the answers
	/// with a refusal or failure status. Failed: nothing the peer said ended the query (no connection, an
	/// association cut short, no final answer in time). Cancelled: the abort flag ended it. Every outcome but
	/// Answered leaves a record (Cancelled, a log line).
	enum class FindOutcome
	{
		Answered,
		Refused,
		Failed,
		Cancelled,
	};

	/// Receives each delivered dataset with its ownership.
	using ResultCallback = std::function<void(std::unique_ptr<DcmDataset>)>;
	/// Called when an asynchronous request has ended; the argument tells whether it was aborted.
	using CompletionCallback = std::function<void(bool)>;

	/// The handle of one asynchronous request.
	struct AsyncRequestInfo
	{
		std::shared_future<void> future; ///< ready once the request has ended
		std::shared_ptr<std::atomic<bool>> abortFlag; ///< set it to abort the request
	};

	/// Also sets the toolkit's process-wide TCP connection time-out to the configuration's time-out: the
	/// most recently constructed client's value holds for every later connection of the process.
	explicit DicomPacsCommunication(DicomPacsConfiguration configuration);
	/// Waits for the asynchronous requests that are still running. Called from a callback of one of its own
	/// requests (a result or a completion), it does not wait, as the request cannot end before the callback
	/// returns: the requests still running go on to their end on state of their own, their callbacks are
	/// still called, and their records, with no client left to take them, go to the log. Called from a
	/// callback of another client's request, it waits only for the requests that waitForAsyncRequests would
	/// wait for there; the others go on to their end in the same way.
	virtual ~DicomPacsCommunication();

	DicomPacsConfiguration const& connectionConfiguration() const { return m_configuration; }

	/// C-ECHO; true when the peer answered.
	bool sendEchoRequest();

	/// C-STORE of every dataset (encoded in `transferSyntax`, a toolkit E_TransferSyntax) over as many
	/// associations as needed. True only when every dataset was sent and accepted by the peer; a refused or
	/// unsent dataset and a run ended by the abort flag each give a record and false, and a run that left
	/// datasets unsent or unanswered ends with a record of how many were stored, not sent and not answered.
	/// Each dataset has an outcome of its own, also where two share a SOP Instance UID.
	/// A dataset goes out with the identity it has after conversion to the peer's transfer syntax: one that
	/// a lossy encoder makes a new instance is sent under a new SOP Instance UID (new UIDs follow the order
	/// of the datasets), and a record (code 0, type message) names its old and its new UID.
	/// The datasets stay the caller's and are given back as they were, whatever the outcome: a copy of the
	/// pixel data is converted and sent, and the attributes a conversion changed get their values back.
	/// Every dataset is encoded before the association that carries it opens (in batches of bounded size), so that no
	/// association waits silent while we encode.
	/// A dataset is converted as a file save encodes it (encodeKeepingValues): with `parameter`
	/// (the codec's parameter for `transferSyntax`, null for its defaults) where the peer took `transferSyntax`,
	/// and with the defaults of the syntax the peer took instead. A dataset that cannot be converted so is
	/// not sent, with a record of why.
	bool sendStoreRequest(std::vector<DcmDataset*> const& datasets, int transferSyntax, std::atomic<bool>* abortFlag,
		DcmRepresentationParameter const* parameter = nullptr);

	/// Called on the thread of each conversion of a dataset for a C-STORE, as it begins: tests learn whether an
	/// association of ours is open while we do our own work. Null: none. Not for use while a store runs.
	static void setStoreConversionObserver(std::function<void()> observer);
	/// Called on the thread of each C-MOVE once its storage SCP listens, before the request goes out: tests put
	/// other callers of the storage SCP in place before the PACS calls it. Null: none. Not for use while a move runs.
	static void setMoveObserver(std::function<void()> observer);

	/// C-FIND on the caller's thread; each response identifier is pseudonymised with the configuration's
	/// profile and handed to `callback`.
	FindOutcome sendFindRequest(
		RetrieveInformationModel model, DcmDataset& query, ResultCallback callback, std::atomic<bool>* abortFlag);
	/// C-MOVE to our own temporary storage SCP on the caller's thread; every received instance is pseudonymised with
	/// the configuration's profile and handed to `callback` on the SCP's thread. C-MOVEs of the whole process run one
	/// after the other: each waits for its turn. A move whose turn cannot come before it returns, because it was called
	/// in a result callback of the move whose turn it is (of this client or another, directly or through the callbacks
	/// of requests that move's callback called), is not sent and leaves a record (code 15) saying why;
	/// sendMoveRequestAsync there waits its turn. An abort flag, when given, ends the retrieval after the instance at
	/// hand. While the move runs the SCP takes only instances of the study, series and instances that the query names
	/// and, when `listedInstances` is not empty, only those whose SOP Instance UID is among them (what a C-FIND listed
	/// for a query that names a whole series or study); it refuses others and records each refusal (code 0, type
	/// warning), as it does an instance whose C-STORE names a C-MOVE other than this one (Move Originator AE Title and
	/// Message ID, where the PACS states them). Each instance is taken once: a second copy with the same content is
	/// dropped with a log line, one with other content fails the move with a record (code 15) naming the instance.
	/// Sub-operations that the PACS counts as failed because we refused them are not held against the move.
	void sendMoveRequest(RetrieveInformationModel model, DcmDataset& query, ResultCallback callback,
		std::atomic<bool>* abortFlag = nullptr, std::vector<std::string> const& listedInstances = {});

	/// The same on a thread of their own; the query is copied before the call returns. The handle may be
	/// dropped: the thread belongs to this object, which joins it.
	AsyncRequestInfo sendFindRequestAsync(
		RetrieveInformationModel model, DcmDataset& query, ResultCallback callback, CompletionCallback completion);
	AsyncRequestInfo sendMoveRequestAsync(
		RetrieveInformationModel model, DcmDataset& query, ResultCallback callback, CompletionCallback completion);

	/// Sets the abort flag of every asynchronous request still running; does not wait.
	void abortAsyncRequests();
	/// Returns once every asynchronous request running at the time of the call has ended, except those that
	/// cannot end before this call returns. Called in a callback of any request of the process (of this client
	/// or of another, on whatever thread), it does not wait for that request, nor for a request that waits,
	/// directly or through others, for that request: a C-MOVE queued behind the move whose turn it is, a request
	/// whose callback is inside a call that waits so, a request whose callback waits in this call for one of
	/// those. Waits in the callbacks of two requests for each other therefore both return.
	void waitForAsyncRequests();

private:
	class AsyncState;
	class CalledWithin;
	class MoveTurn;
	/// Names one request, synchronous or asynchronous, among all requests of the process.
	using RequestId = std::uint64_t;
	using Body = void (*)(
		AsyncState&, RequestId, RetrieveInformationModel, DcmDataset&, ResultCallback, std::atomic<bool>*);
	AsyncRequestInfo startAsync(Body body, RetrieveInformationModel model, DcmDataset& query, ResultCallback callback,
		CompletionCallback completion);

	static RequestId newRequestId();
	static void sendFindRequestImpl(AsyncState& state, RequestId id, RetrieveInformationModel model, DcmDataset& query,
		ResultCallback callback, std::atomic<bool>* abortFlag);
	static FindOutcome findMatches(AsyncState& state, RequestId id, RetrieveInformationModel model, DcmDataset& query,
		ResultCallback callback, std::atomic<bool>* abortFlag);
	static void sendMoveRequestImpl(AsyncState& state, RequestId id, RetrieveInformationModel model, DcmDataset& query,
		ResultCallback callback, std::atomic<bool>* abortFlag);
	static void moveInstances(AsyncState& state, RequestId id, RetrieveInformationModel model, DcmDataset& query,
		ResultCallback callback, std::atomic<bool>* abortFlag, std::vector<std::string> const& listedInstances);

	/// The thread of one asynchronous request. Only other threads join it, never the request itself, so a
	/// handle that the caller dropped cannot make a thread wait for its own end.
	struct Worker
	{
		std::thread thread;
		AsyncRequestInfo request;
	};
	/// Joins the workers whose request has ended (all of them when `all`), except the calling thread's own.
	void joinWorkers(bool all);
	/// Returns once every asynchronous request of this client has ended or cannot end before the calling
	/// thread returns from the callbacks it is in, as waitForAsyncRequests describes.
	void awaitRequests();

	DicomPacsConfiguration m_configuration;
	/// Everything a C-FIND or C-MOVE uses of this object, shared with the threads that run them: a callback
	/// may destroy the client while its request goes on, and the request then ends on this state alone.
	std::shared_ptr<AsyncState> m_state;
};

} // namespace Vexaluma
