#include "Dicom/DicomPacsCommunication.h"
#include "Dicom/DicomCodecs.h"

#include "Dicom/DicomElement.h"
#include "Dicom/DicomEncoding.h"
#include "Dicom/DicomPluginSettings.h"
#include "Dicom/DicomSequence.h"
#include "Dicom/DicomServiceClasses.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/dul.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

namespace Vexaluma {

// ---- Endpoint record ------------------------------------------------------------------------------------

DicomPacsConfiguration::DicomPacsConfiguration()
	: DicomPacsConfiguration(std::string(), 0, std::string())
{}

DicomPacsConfiguration::DicomPacsConfiguration(std::string hostname_, int port_, std::string ae_)
	: hostname(std::move(hostname_))
	, port(static_cast<std::uint32_t>(port_))
	, ae(std::move(ae_))
{
	DicomPluginSettings settings;
	clientAe = settings.p_pacsClientAe.value();
	clientPort = settings.p_pacsClientPort.value();
	clientConfiguration = settings.p_pacsClientConfiguration.value();
	connectionTimeout = settings.p_pacsConnectionTimeout.value();
	responseTimeout = settings.p_pacsResponseTimeout.value();
	anonymizationProfile = settings.p_anonymisePatients.value();
}

bool DicomPacsConfiguration::isValid() const
{
	return !hostname.empty() && !ae.empty();
}

bool DicomPacsConfiguration::operator==(DicomPacsConfiguration const& o) const
{
	return hostname == o.hostname && port == o.port && ae == o.ae && clientPort == o.clientPort &&
		clientAe == o.clientAe && clientConfiguration == o.clientConfiguration &&
		connectionTimeout == o.connectionTimeout && responseTimeout == o.responseTimeout &&
		anonymizationProfile == o.anonymizationProfile;
}

std::string DicomPacsConfiguration::toString(bool withClient) const
{
	if (withClient)
		return fmt::format(
			"DicomPacsConfiguration({}:{}, AE: {}, Client: {}:{})", hostname, port, ae, clientAe, clientPort);
	return fmt::format("DicomPacsConfiguration({}:{}, AE: {})", hostname, port, ae);
}

DicomPacsConfiguration DicomPacsConfiguration::fromUri(Filesystem::Url const& url)
{
	if (url.scheme() != "pacs")
		return DicomPacsConfiguration();
	std::string const& path = url.path();
	std::string ae = path.empty() ? std::string() : path.substr(1);
	return DicomPacsConfiguration(url.host(), url.portNumber(), std::move(ae));
}

Filesystem::Url DicomPacsConfiguration::generateUri(Dicom::Utils::UrlQueries const& queries) const
{
	Filesystem::Url url("pacs", fmt::format("{}:{}", hostname, port), ae, "", "");
	url.setFragment(queries.instance);
	url.appendSubquery(Filesystem::Url::Subquery("study", queries.study));
	url.appendSubquery(Filesystem::Url::Subquery("series", queries.series));
	return url;
}

Filesystem::Url DicomPacsConfiguration::generateUri(DcmDataset& dataset) const
{
	using Dicom::Element;
	using Dicom::ElementBase;
	Dicom::Utils::UrlQueries queries;
	queries.study =
		Element<std::string>(dataset, DCM_StudyInstanceUID, ElementBase::Optional, false).value(std::string());
	queries.series =
		Element<std::string>(dataset, DCM_SeriesInstanceUID, ElementBase::Optional, false).value(std::string());
	queries.instance =
		Element<std::string>(dataset, DCM_SOPInstanceUID, ElementBase::Optional, false).value(std::string());
	return generateUri(queries);
}

// ---- Client ---------------------------------------------------------------------------------------------

namespace {

constexpr char const* kChannel = "DICOM.PACS";

/// A failed step of a request: the whole record of the failure, and the toolkit's condition.
class DicomException : public std::runtime_error
{
public:
	DicomException(std::string record, OFCondition const& condition)
		: std::runtime_error(std::move(record))
		, m_condition(condition)
	{}
	std::string record() const { return what(); }
	OFCondition const& condition() const { return m_condition; }

private:
	OFCondition m_condition;
};

template <typename Value>
bool contains(std::vector<Value> const& values, Value const& value)
{
	return std::find(values.begin(), values.end(), value) != values.end();
}

/// What a record calls a request: "C-FIND to 127.0.0.1:4242 (PACS)".
std::string requestName(char const* request, DicomPacsConfiguration const& configuration)
{
	return fmt::format("{} to {}:{} ({})", request, configuration.hostname, configuration.port, configuration.ae);
}

/// Fails `request` at `step` unless `condition` is good. The cause is the toolkit's condition, unless a connection
/// of `scu` ended its association itself (the peer was silent where more was due, or sent what the connection
/// refused): the toolkit then only says that the connection failed under it, often in words that blame the data.
void checkThrow(
	OFCondition const& condition, std::string const& request, char const* step, AdvancedDicomSCU const* scu = nullptr)
{
	if (condition.good())
		return;
	std::string cause = scu ? scu->connectionRefusal() : std::string();
	if (!cause.empty() && cause.back() == '.')
		cause.pop_back();
	throw DicomException(
		fmt::format("The {} failed: {} ({}).", request, step, cause.empty() ? condition.text() : cause), condition);
}

OFList<OFString> uncompressedTransferSyntaxes()
{
	OFList<OFString> syntaxes;
	syntaxes.push_back(UID_LittleEndianExplicitTransferSyntax);
	syntaxes.push_back(UID_BigEndianExplicitTransferSyntax);
	syntaxes.push_back(UID_LittleEndianImplicitTransferSyntax);
	return syntaxes;
}

/// The accepted context of `abstractSyntax` in the first uncompressed transfer syntax the peer took; 0 if none.
T_ASC_PresentationContextID findUncompressedPC(AdvancedDicomSCU& scu, char const* abstractSyntax)
{
	for (char const* ts : {UID_LittleEndianExplicitTransferSyntax, UID_BigEndianExplicitTransferSyntax,
			 UID_LittleEndianImplicitTransferSyntax})
	{
		T_ASC_PresentationContextID id = scu.findPresentationContextID(abstractSyntax, ts);
		if (id != 0)
			return id;
	}
	return 0;
}

/// Opens the association of `request` (a C-ECHO, C-FIND or C-MOVE) and checks that the peer answers a C-ECHO on it.
void setUpAssociation(
	AdvancedDicomSCU& scu, std::string const& request, std::initializer_list<char const*> abstractSyntaxes)
{
	for (char const* syntax : abstractSyntaxes)
		scu.addPresentationContext(syntax, uncompressedTransferSyntaxes());
	checkThrow(scu.initNetwork(), request, "could not set up the network", &scu);
	checkThrow(scu.negotiateAssociation(), request, "could not associate", &scu);
	checkThrow(scu.sendECHORequest(0), request, "the peer associated but did not answer a C-ECHO", &scu);
}

std::string statusText(Uint16 status)
{
	return fmt::format("0x{:04x}", status);
}

/// Ends an association whose requests ended as they should: the peer is told so (A-RELEASE), not cut off (A-ABORT).
/// A peer may well count an abort as a failure of what went before, or refuse the next association for a while.
void release(AdvancedDicomSCU& scu)
{
	OFCondition const released = scu.releaseAssociation();
	if (released.bad())
		VEXALUMA_LOG(Log::Level::Warning, kChannel, "Could not release association. ({})", released.text());
}

std::function<void()>& storeConversionObserver()
{
	static std::function<void()> observer;
	return observer;
}

std::function<void()>& moveObserver()
{
	static std::function<void()> observer;
	return observer;
}

/// Keeps what became of each dataset of a C-STORE, by its position in the request: the toolkit sends the
/// datasets of the caller, so the dataset object and how many of its positions were sent before tell which
/// position a send is for.
///
/// Where the peer took a compressed transfer syntax, each dataset is converted, by the encoding of a file save
/// (with the requested codec parameter where the peer took the requested syntax), before the toolkit reads the
/// identity that it puts into the request, so that the request names the instance the dataset has become:
/// a lossy encoder makes the dataset a new instance. New SOP Instance UIDs are reserved in the order of the
/// datasets, whichever encoding ends first. Every dataset is encoded to its target, the syntax that the peer was
/// found to take for its class, before the first association opens, on as many threads as there are cores, so that
/// no association waits silent while we encode: a peer's idle limit would cut it. Only where the association's peer
/// takes another syntax for a class than its target is a dataset converted once the association is open; then,
/// while one dataset is on the wire, the datasets that follow it (of the same SOP class, and so of the same
/// presentation context) are converted ahead on other threads. The toolkit touches only the dataset it is
/// sending, a conversion ahead never runs on that one nor on a dataset already being converted, and a dataset's
/// conversion is waited for before it is sent.
///
/// The datasets stay the caller's: after its send (or when the request ends without one) a converted dataset
/// gets back every attribute and the pixel representation it had, and loses those made for the wire.
class StoreSCU : public AdvancedDicomSCU
{
public:
	using AdvancedDicomSCU::AdvancedDicomSCU;
	~StoreSCU() override { restoreAll(); }

	struct Outcome
	{
		bool attempted = false; ///< its request went out, or started to
		bool answered = false; ///< the peer answered its request
		Uint16 status = 0;
		std::string sentUid; ///< the SOP Instance UID it went out with, when conversion gave it a new one
		std::string unconverted; ///< why it could not be converted to the peer's transfer syntax
		bool processed = false; ///< the toolkit went through it on an association
		/// The peer took no presentation context for its SOP class, so it was not sent.
		bool classRefused = false;
		E_TransferSyntax sentIn = EXS_Unknown; ///< the transfer syntax of the context it went out on
	};

	/// `sopClasses[i]` is the SOP Class UID of `datasets[i]`, read before anything runs on other threads; the
	/// datasets were requested in `requested`, to be encoded with `parameter` (null: the codec's defaults).
	/// `targets[i]` is the syntax `datasets[i]` is encoded to before the first association opens: the one the peer
	/// takes for its class, or EXS_Unknown where the peer takes none of those proposed and nothing is encoded.
	void expect(std::vector<DcmDataset*> const& datasets, std::vector<std::string> const& sopClasses,
		E_TransferSyntax requested, DcmRepresentationParameter const* parameter,
		std::vector<E_TransferSyntax> const& targets)
	{
		m_requested = requested;
		m_parameter = parameter;
		m_targets = targets;
		outcomes.assign(datasets.size(), Outcome{});
		m_datasets = datasets;
		m_positions.clear();
		m_byClass.clear();
		m_classOf.clear();
		m_sopClasses = sopClasses;
		m_current = m_sent = datasets.size();
		for (std::size_t i = 0; i < datasets.size(); ++i)
		{
			m_positions[datasets[i]].push_back(i);
			m_byClass[sopClasses[i]].positions.push_back(i);
			m_classOf.push_back(&m_byClass[sopClasses[i]]);
		}
	}

	/// Called after the toolkit's `addPresentationContexts`, which proposes one context for each SOP class of the
	/// datasets still to send, holding the requested syntax and the uncompressed ones: the peer then picks by
	/// its own preference, and many prefer uncompressed. Each class's requested syntax goes into a context of its
	/// own instead, and the uncompressed syntaxes into a second one, the fallback for a peer that does not take
	/// the requested one. The toolkit's contexts keep their numbers (it numbers them by the first dataset of each
	/// class, in order, and sends on those numbers); the fallbacks come after them, as far as the association's
	/// 128 contexts go: a class beyond that keeps the toolkit's context.
	void separateFallbackContexts()
	{
		DcmXfer const requested(m_requested);
		if (!requested.isEncapsulated() && requested.getStreamCompression() == ESC_none)
			return;
		std::vector<std::string> const classes = proposedClasses();
		std::size_t const separated = std::min(classes.size(), kMaxContexts - classes.size());
		OFList<OFString> alone;
		alone.push_back(requested.getXferID());
		OFList<OFString> together = alone;
		for (OFString const& syntax : uncompressedTransferSyntaxes())
			together.push_back(syntax);
		clearPresentationContexts();
		for (std::size_t k = 0; k < classes.size(); ++k)
			addPresentationContext(classes[k].c_str(), k < separated ? alone : together);
		for (std::size_t k = 0; k < separated; ++k)
			addPresentationContext(classes[k].c_str(), uncompressedTransferSyntaxes());
	}

	/// Called when the peer took none of the contexts proposed for the association: every dataset of the classes
	/// proposed is refused, as the toolkit marks them too, and the request goes on with the classes that follow.
	void refuseProposedClasses()
	{
		std::vector<std::string> const classes = proposedClasses();
		for (std::size_t i = 0; i < m_datasets.size(); ++i)
			if (!outcomes[i].processed && contains(classes, m_sopClasses[i]))
			{
				outcomes[i].processed = true;
				outcomes[i].classRefused = true;
			}
	}

	void notifySOPInstanceToBeSent(TransferEntry const& entry) override
	{
		AdvancedDicomSCU::notifySOPInstanceToBeSent(entry);
		waitFor(entry.Dataset);
		m_current = pendingPosition(entry.Dataset);
		if (m_current < m_datasets.size())
			convertAhead(m_current, acceptedContext(entry.PresentationContextID, m_current));
	}

	OFCondition sendSTORERequest(T_ASC_PresentationContextID const presID, OFFilename const& dicomFile,
		DcmDataset* dataset, Uint16& rspStatusCode, OFString const& moveOriginatorAETitle,
		Uint16 const moveOriginatorMsgID) override
	{
		std::size_t const position = m_current;
		m_current = m_datasets.size();
		if (!dataset || position >= m_datasets.size() || dataset != m_datasets[position])
			return AdvancedDicomSCU::sendSTORERequest(
				presID, dicomFile, dataset, rspStatusCode, moveOriginatorAETitle, moveOriginatorMsgID);
		Outcome& outcome = outcomes[position];
		outcome.attempted = true;
		outcome.processed = true;
		T_ASC_PresentationContextID const context = acceptedContext(presID, position);
		outcome.sentIn = networkSyntax(context);
		if (outcome.sentIn == EXS_Unknown)
		{
			// The peer took no context for the dataset's class. Answered here rather than by the toolkit's
			// error, which would end the association: the datasets after it are sent all the same.
			outcome.attempted = false;
			outcome.classRefused = true;
			rspStatusCode = STATUS_STORE_Refused_SOPClassNotSupported;
			restore(dataset);
			m_sent = position;
			return EC_Normal;
		}
		// Converted here, not by the toolkit: the toolkit reads the UIDs for the request before it converts.
		waitFor(dataset);
		if (auto const before = m_converted.find(dataset);
			before != m_converted.end() && before->second.target() != networkSyntax(context))
			m_converted.erase(before); // encoded for a syntax the peer did not take for this class: given back
		if (m_converted.count(dataset) == 0)
		{
			E_TransferSyntax const target = networkSyntax(context);
			if (needsConversion(*dataset, target))
				m_converted.emplace(dataset, Converted::of(*dataset, target, parameterFor(target)));
		}
		auto const converted = m_converted.find(dataset);
		if (converted != m_converted.end() && converted->second.failure().bad())
		{
			// Not handed to the toolkit, which would convert it on its own, without keeping its values. The
			// request goes on with the next dataset: which datasets reach the peer does not depend on where the
			// one that cannot be converted stands.
			outcome.attempted = false;
			outcome.unconverted = converted->second.failure().text();
			rspStatusCode = STATUS_STORE_Error_CannotUnderstand;
			restore(dataset);
			m_sent = position;
			return EC_Normal;
		}
		if (converted != m_converted.end() && converted->second.newInstance())
		{
			outcome.sentUid = reservedUid(position);
			dataset->putAndInsertString(DCM_SOPInstanceUID, outcome.sentUid.c_str());
		}
		OFCondition const condition = [&] {
			// Written as a file save writes it. A dataset converted here goes out as it is: the toolkit would
			// convert it again with its codec's default parameters, encoding the pixels in another way.
			Dicom::BigEndianHalfSwap const halves(*dataset, networkSyntax(context));
			bool const ownConversion = converted != m_converted.end();
			E_TransferSyntax const held = dataset->getCurrentXfer();
			if (ownConversion)
				setDatasetConversionMode(OFFalse);
			OFCondition const sent = AdvancedDicomSCU::sendSTORERequest(
				context, dicomFile, dataset, rspStatusCode, moveOriginatorAETitle, moveOriginatorMsgID);
			if (ownConversion)
				setDatasetConversionMode(OFTrue);
			// Between uncompressed syntaxes the toolkit changes only the syntax the caller's dataset says it is in.
			else if (dataset->getCurrentXfer() != held)
				dataset->chooseRepresentation(held, nullptr);
			return sent;
		}();
		outcome.answered = condition.good();
		outcome.status = rspStatusCode;
		// Without a presentation context, or unconvertible, the request never went out.
		if (condition == DIMSE_NOVALIDPRESENTATIONCONTEXTID || condition.module() == OFM_dcmdata)
			outcome.attempted = false;
		restore(dataset);
		m_sent = position;
		return condition;
	}

	void notifySOPInstanceSent(TransferEntry const& entry) override
	{
		AdvancedDicomSCU::notifySOPInstanceSent(entry);
		// The toolkit goes on with the dataset that follows in the request, and reads it before it says so.
		if (m_sent + 1 < m_datasets.size())
			waitFor(m_datasets[m_sent + 1]);
	}

	/// Encodes every dataset of the request that needs it to its target syntax, on other threads, and returns
	/// when all are done: called before the first association opens.
	void convertBeforeAssociating()
	{
		std::size_t const window = std::max(1u, std::thread::hardware_concurrency());
		std::deque<DcmDataset*> running;
		for (std::size_t position = 0; position < m_datasets.size(); ++position)
		{
			DcmDataset* const dataset = m_datasets[position];
			E_TransferSyntax const target = m_targets[position];
			if (shouldStopAfterCurrentSOPInstance())
				break;
			if (m_converting.count(dataset) || m_converted.count(dataset) || !needsConversion(*dataset, target))
				continue;
			if (running.size() >= window)
			{
				waitFor(running.front());
				running.pop_front();
			}
			try
			{
				m_converting.emplace(
					dataset, std::async(std::launch::async, [dataset, target, parameter = parameterFor(target)] {
						return Converted::of(*dataset, target, parameter);
					}));
				running.push_back(dataset);
			}
			catch (std::exception const&)
			{
				// No thread to be had: converted on this one.
				m_converted.emplace(dataset, Converted::of(*dataset, target, parameterFor(target)));
			}
		}
		settle();
	}

	/// Waits for the conversions under way; what they converted stays converted until sent.
	void settle()
	{
		while (!m_converting.empty())
			waitFor(m_converting.begin()->first);
	}

	/// Only a change between encapsulated and other pixel encodings converts pixels: the uncompressed
	/// syntaxes differ only in how the toolkit writes the values. Pixel Data held outside the toolkit's pixel data
	/// class goes through the encoding in any syntax, which carries it over into that class.
	static bool needsConversion(DcmDataset& dataset, E_TransferSyntax target)
	{
		if (target == EXS_Unknown)
			return false;
		DcmElement* pixels = nullptr;
		if (dataset.findAndGetElement(DCM_PixelData, pixels).good() && pixels && !dynamic_cast<DcmPixelData*>(pixels))
			return true;
		E_TransferSyntax const current = dataset.getCurrentXfer();
		if (current == target)
			return false;
		return DcmXfer(target).isEncapsulated() || DcmXfer(current).isEncapsulated();
	}

	/// Returns once no dataset is being converted ahead; every converted dataset is the caller's again.
	void restoreAll()
	{
		for (auto& [dataset, conversion] : m_converting)
			conversion.wait(); // a conversion that failed gave its dataset back on its thread
		m_converting.clear();
		m_converted.clear();
	}

	std::vector<Outcome> outcomes; // by position in the request

private:
	/// What a conversion changed, so that it can be undone: the attributes besides the pixel data as they
	/// were, and the caller's own pixel data element. A lossy encoder drops the uncompressed pixels from the
	/// element it encodes, so a copy goes on the wire and the caller's element waits aside. Whatever ends
	/// the conversion's life, an exception included, gives the dataset back as it was.
	class Converted
	{
	public:
		/// Converts `dataset` to `target` as a file save encodes it, with the codec parameter given (null for
		/// the codec's defaults).
		static Converted of(DcmDataset& dataset, E_TransferSyntax target, DcmRepresentationParameter const* parameter)
		{
			if (storeConversionObserver())
				storeConversionObserver()();
			Converted c(dataset);
			c.m_target = target;
			c.m_xfer = dataset.getCurrentXfer();
			// A dataset that keeps what it was made with is converted in place: every later save starts from that.
			if (dynamic_cast<Dicom::ExportedDataset*>(&dataset))
			{
				dataset.findAndGetOFString(DCM_SOPInstanceUID, c.m_uid);
				c.m_attributes.reset();
				c.m_failure = Dicom::encodeKeepingValues(dataset, target, parameter);
				if (c.m_failure.good())
					dataset.updateOriginalXfer();
				return c;
			}
			for (DcmElement* element : Dicom::elementsOf(dataset))
				if (element->getTag() != DCM_PixelData)
					c.m_attributes->insert(static_cast<DcmElement*>(element->clone()));
			c.m_attributes->findAndGetOFString(DCM_SOPInstanceUID, c.m_uid);
			DcmElement* pixels = nullptr;
			if (dataset.findAndGetElement(DCM_PixelData, pixels).good() && pixels)
			{
				std::unique_ptr<DcmElement> copy(static_cast<DcmElement*>(pixels->clone()));
				c.m_pixels.reset(dataset.remove(pixels));
				dataset.insert(copy.release());
			}
			// A dataset goes out only with the pixel data it came with, encoded in `target` or not at all: the
			// encoding says which, whatever the codec reported.
			c.m_failure = Dicom::encodeKeepingValues(dataset, target, parameter);
			// The toolkit's send converts a dataset whose original syntax is not the network's, with the codec's
			// default parameters: it would encode the pixels again, in another way than the save's.
			if (c.m_failure.good())
				dataset.updateOriginalXfer();
			return c;
		}

		Converted(Converted&&) = default;
		Converted& operator=(Converted&&) = delete;
		~Converted() { restore(); }

		/// Why the dataset could not be converted; good when it was.
		OFCondition const& failure() const { return m_failure; }
		/// The syntax it was converted to.
		E_TransferSyntax target() const { return m_target; }

		/// Whether the conversion made the dataset a new instance.
		bool newInstance() const
		{
			OFString uid;
			m_dataset->findAndGetOFString(DCM_SOPInstanceUID, uid);
			return uid != m_uid;
		}

		/// Gives the dataset back as it was; once.
		void restore()
		{
			if (!m_attributes)
				return;
			std::unique_ptr<DcmDataset> const attributes = std::move(m_attributes);
			DcmDataset& dataset = *m_dataset;
			if (m_pixels)
			{
				delete dataset.remove(DCM_PixelData);
				bool const pixelClass = dynamic_cast<DcmPixelData*>(m_pixels.get()) != nullptr;
				if (!pixelClass)
				{
					// The toolkit reads and sets a dataset's syntaxes through an element of its pixel data class
					// only: one without values stands in for the caller's while the dataset gets its syntax back.
					dataset.insert(new DcmPixelData(DcmTag(DCM_PixelData, EVR_OW)), OFTrue);
					dataset.chooseRepresentation(m_xfer, nullptr);
					dataset.updateOriginalXfer();
					delete dataset.remove(DCM_PixelData);
				}
				dataset.insert(m_pixels.release(), OFTrue);
				if (pixelClass)
					dataset.updateOriginalXfer();
			}
			else if (dataset.getCurrentXfer() != m_xfer)
			{
				// Without pixel data the encoder changes only the syntax the dataset says it is in; with none
				// to convert, choosing the old one back only restates it.
				dataset.chooseRepresentation(m_xfer, nullptr);
			}
			// Only what differs is put back: the other elements the caller holds stay the same objects.
			for (DcmElement* current : Dicom::elementsOf(dataset))
			{
				if (current->getTag() == DCM_PixelData)
					continue;
				DcmElement* kept = nullptr;
				if (attributes->findAndGetElement(current->getTag(), kept, OFFalse).bad() || !kept)
					delete dataset.remove(current);
			}
			for (DcmElement* kept : Dicom::elementsOf(*attributes))
			{
				DcmElement* current = nullptr;
				if (dataset.findAndGetElement(kept->getTag(), current, OFFalse).good() && current &&
					current->compare(*kept) == 0)
					continue;
				dataset.insert(static_cast<DcmElement*>(kept->clone()), OFTrue);
			}
		}

	private:
		explicit Converted(DcmDataset& dataset)
			: m_dataset(&dataset)
		{}

		DcmDataset* m_dataset;
		std::unique_ptr<DcmDataset> m_attributes = std::make_unique<DcmDataset>(); // null once restored
		OFString m_uid;
		std::unique_ptr<DcmElement> m_pixels; // the caller's, while a copy is converted and sent
		E_TransferSyntax m_xfer = EXS_Unknown; // the dataset's own before the conversion
		E_TransferSyntax m_target = EXS_Unknown;
		OFCondition m_failure = EC_Normal;
	};

	/// The SOP classes that the toolkit's `addPresentationContexts` proposes for the next association: one context
	/// for each class of the datasets not yet sent, in their order, as far as the association's 128 contexts go.
	std::vector<std::string> proposedClasses() const
	{
		std::vector<std::string> classes;
		for (std::size_t i = 0; i < m_datasets.size() && classes.size() < kMaxContexts; ++i)
			if (!outcomes[i].processed && !contains(classes, m_sopClasses[i]))
				classes.push_back(m_sopClasses[i]);
		return classes;
	}

	static constexpr std::size_t kMaxContexts = 128; // that one association may propose

	struct ClassQueue
	{
		std::vector<std::size_t> positions; // of the datasets of one SOP class, in order
		std::size_t next = 0; // the first of them not yet looked at for converting ahead
	};

	/// The first position of `dataset` that was not sent yet; past the end if none.
	std::size_t pendingPosition(DcmDataset const* dataset) const
	{
		auto const it = m_positions.find(dataset);
		if (it != m_positions.end())
			for (std::size_t const position : it->second)
				if (!outcomes[position].attempted)
					return position;
		return m_datasets.size();
	}

	/// The context the toolkit chose for the dataset at `position` when the peer took it, else the uncompressed
	/// fallback of the dataset's class (0 when there is none either).
	T_ASC_PresentationContextID acceptedContext(T_ASC_PresentationContextID chosen, std::size_t position)
	{
		if (networkSyntax(chosen) != EXS_Unknown)
			return chosen;
		T_ASC_PresentationContextID const fallback = findUncompressedPC(*this, m_sopClasses[position].c_str());
		return fallback != 0 ? fallback : chosen;
	}

	E_TransferSyntax networkSyntax(T_ASC_PresentationContextID presentationContext)
	{
		OFString abstractSyntax;
		OFString transferSyntax;
		findPresentationContext(presentationContext, abstractSyntax, transferSyntax);
		return transferSyntax.empty() ? EXS_Unknown : DcmXfer(transferSyntax.c_str()).getXfer();
	}

	/// The requested codec parameter for the requested syntax; the codec's defaults for another one.
	DcmRepresentationParameter const* parameterFor(E_TransferSyntax target) const
	{
		return target == m_requested ? m_parameter : nullptr;
	}

	std::string const& reservedUid(std::size_t position)
	{
		while (m_reservedUids.size() <= position)
		{
			char uid[100];
			m_reservedUids.emplace_back(dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
		}
		return m_reservedUids[position];
	}

	void waitFor(DcmDataset* dataset)
	{
		auto const it = m_converting.find(dataset);
		if (it == m_converting.end())
			return;
		try
		{
			m_converted.emplace(dataset, it->second.get());
		}
		catch (std::exception const&)
		{
			// Given back on its thread: it is converted again when it is sent.
		}
		m_converting.erase(it);
	}

	void restore(DcmDataset* dataset) { m_converted.erase(dataset); }

	void convertAhead(std::size_t position, T_ASC_PresentationContextID presentationContext)
	{
		if (shouldStopAfterCurrentSOPInstance())
			return;
		E_TransferSyntax const target = networkSyntax(presentationContext);
		std::size_t const window = std::max(1u, std::thread::hardware_concurrency());
		ClassQueue& queue = *m_classOf[position];
		while (queue.next < queue.positions.size() && queue.positions[queue.next] <= position)
			++queue.next;
		for (; queue.next < queue.positions.size() && m_converting.size() < window; ++queue.next)
		{
			DcmDataset* dataset = m_datasets[queue.positions[queue.next]];
			// A dataset that stands more than once is converted again for each later position, when sent.
			if (dataset == m_datasets[position] || m_converting.count(dataset) || m_converted.count(dataset) ||
				!needsConversion(*dataset, target))
				continue;
			try
			{
				m_converting.emplace(
					dataset, std::async(std::launch::async, [dataset, target, parameter = parameterFor(target)] {
						return Converted::of(*dataset, target, parameter);
					}));
			}
			catch (std::exception const&)
			{
				// No thread to be had: the rest is converted on this one, when each is sent.
				break;
			}
		}
	}

	std::vector<DcmDataset*> m_datasets;
	std::vector<std::string> m_sopClasses; // by position
	E_TransferSyntax m_requested = EXS_Unknown;
	DcmRepresentationParameter const* m_parameter = nullptr; // the caller's, for the request's life
	std::vector<E_TransferSyntax> m_targets; // by position: what each is encoded to before associating
	std::map<DcmDataset const*, std::vector<std::size_t>> m_positions;
	std::map<std::string, ClassQueue> m_byClass;
	std::vector<ClassQueue*> m_classOf; // by position
	std::size_t m_current = 0; // the position the toolkit is about to send
	std::size_t m_sent = 0; // the position the toolkit sent last
	std::vector<std::string> m_reservedUids; // by position
	std::map<DcmDataset*, std::future<Converted>> m_converting; // converting ahead on other threads
	std::map<DcmDataset*, Converted> m_converted; // converted, to be given back to the caller
};

/// The C-FIND side of the toolkit's SCU, which keeps how the answers ended.
class FindSCU : public AdvancedDicomSCU
{
public:
	using AdvancedDicomSCU::AdvancedDicomSCU;

	OFCondition handleFINDResponse(
		T_ASC_PresentationContextID presID, QRResponse* response, OFBool& waitForNextResponse) override
	{
		if (response && DICOM_PENDING_STATUS(response->m_status))
			++answers;
		else if (response)
		{
			ended = true;
			finalStatus = response->m_status;
		}
		return AdvancedDicomSCU::handleFINDResponse(presID, response, waitForNextResponse);
	}

	std::size_t answers = 0; ///< pending responses
	bool ended = false; ///< a final response came
	Uint16 finalStatus = 0;
};

/// Statuses by their class (the high nibble): 0xB... are warnings, the dataset was kept.
constexpr Uint16 kStatusClassMask = 0xF000;
constexpr Uint16 kWarningStatusClass = 0xB000;

} // namespace

namespace {

/// How the requests of the whole process hold one another up, so that no call waits for what cannot end
/// before it returns. Requests are named by their RequestId.
struct Holds
{
	using RequestId = std::uint64_t;

	/// A wait in waitForAsyncRequests or in a client's destructor: the requests whose callbacks the waiting
	/// thread is in, none of which can end before it returns, and the requests it waits for.
	struct Wait
	{
		std::vector<RequestId> within;
		std::vector<RequestId> awaited;
	};

	/// Each request that runs on a thread inside callbacks of other requests, with those requests: none of
	/// them can end before it has.
	std::map<RequestId, std::vector<RequestId>> calledWithin;
	std::map<void const*, Wait> waits; ///< by the address of something the waiting call owns
	/// The C-MOVEs waiting for the process's turn to move, and the one whose turn it is: all storage SCPs
	/// listen on the one client port, so moves run one after the other.
	std::set<RequestId> awaitingTurn;
	std::optional<RequestId> turn;

	/// Whether `from` cannot end before one of `targets` has: it is one of them, or it waits for one of them,
	/// directly or through others. What a request waits for: the calls made on the threads of its callbacks,
	/// the move whose turn it is while it waits for its own, and, with `throughWaits`, what its callbacks wait
	/// for in waitForAsyncRequests (a wait that can return without it, and so not a hold that lasts).
	bool waitsFor(RequestId from, std::vector<RequestId> const& targets, bool throughWaits) const
	{
		if (targets.empty())
			return false;
		std::set<RequestId> seen{from};
		std::vector<RequestId> next{from};
		auto const reach = [&](RequestId request) {
			if (seen.insert(request).second)
				next.push_back(request);
		};
		while (!next.empty())
		{
			RequestId const request = next.back();
			next.pop_back();
			if (contains(targets, request))
				return true;
			for (auto const& [called, callers] : calledWithin)
				if (contains(callers, request))
					reach(called);
			if (throughWaits)
				for (auto const& entry : waits)
					if (contains(entry.second.within, request))
						for (RequestId const awaited : entry.second.awaited)
							reach(awaited);
			if (turn && awaitingTurn.count(request) > 0)
				reach(*turn);
		}
		return false;
	}
};

/// What every client's state shares: one lock and one wake-up for every change, as a wait may depend on the
/// requests of any client. Never destroyed: a request whose client is gone may end after the process's
/// statics.
struct ProcessRequests
{
	std::mutex mutex; // guards `holds` and every client's shared state
	std::condition_variable changed; // told of every change
	Holds holds;
};

ProcessRequests& processRequests()
{
	static ProcessRequests* const requests = new ProcessRequests;
	return *requests;
}

} // namespace

class DicomPacsCommunication::AsyncState : public Dicom::ErrorRecorder
{
public:
	AsyncState(DicomPacsCommunication const& owner, DicomPacsConfiguration configuration_)
		: configuration(std::move(configuration_))
		, m_owner(&owner)
	{}

	using ErrorRecorder::registerError;
	/// Passes the record on to the client while there is one, else to the log.
	void registerError(Dicom::Error const& error) const override
	{
		std::lock_guard<std::mutex> lock(m_ownerMutex);
		if (!m_owner)
		{
			VEXALUMA_LOG(Log::Level::Warning, kChannel, "{} (recorded after its client was destroyed)", error.message);
			return;
		}
		try
		{
			m_owner->registerError(error);
		}
		catch (...)
		{
			// Records are made on the threads of requests and storage SCPs, which have nobody to pass an
			// exception of the caller's handlers to: the record goes to the log with why.
			VEXALUMA_LOG(Log::Level::Error, kChannel, "{} (a handler of this record failed: {})", error.message,
				caughtException().text);
		}
	}
	/// Records the exception being handled as the failure of a request, after `what`; called only in a catch
	/// block. Never throws: it runs where nothing could take an exception.
	void recordCaught(std::string const& what) const noexcept
	{
		try
		{
			registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning,
				fmt::format("{} ({}).", what, caughtException().text));
		}
		catch (...)
		{
			// Out of memory even for the record: nothing more can be said.
		}
	}
	/// Called by the client's destructor: from now on no record reaches it.
	void ownerGone()
	{
		std::lock_guard<std::mutex> lock(m_ownerMutex);
		m_owner = nullptr;
	}

	DicomPacsConfiguration const configuration;

	struct Running
	{
		AsyncRequestInfo info;
		RequestId id = 0;
	};

	/// What the requests of the client share, and with it how the requests of the process hold one another
	/// up. It is read and changed only under the process's lock, and changed only through `change`, which wakes
	/// every wait afterwards: no change can leave a wait asleep on a state that moved on.
	struct Shared
	{
		std::vector<Running> requests; ///< the asynchronous requests still running
		std::vector<Worker> workers;
		Holds& holds = processRequests().holds;
	};

	/// Runs `apply` on the shared part under the lock, then wakes every wait; gives what `apply` gives.
	template <typename Apply>
	decltype(auto) change(Apply&& apply)
	{
		return changeWhen([](Shared const&) { return true; }, std::forward<Apply>(apply));
	}
	/// Returns once `ready` holds for the shared part; it is asked again at every change.
	template <typename Ready>
	void waitUntil(Ready&& ready)
	{
		ProcessRequests& process = processRequests();
		std::unique_lock<std::mutex> lock(process.mutex);
		process.changed.wait(lock, [&] { return ready(static_cast<Shared const&>(m_shared)); });
	}
	/// Once `ready` holds, runs `apply` under the same lock, then wakes every wait; gives what `apply` gives.
	template <typename Ready, typename Apply>
	decltype(auto) changeWhen(Ready&& ready, Apply&& apply)
	{
		ProcessRequests& process = processRequests();
		struct WakeAfter
		{
			std::condition_variable& changed;
			~WakeAfter() { changed.notify_all(); }
		} const wake{process.changed};
		std::unique_lock<std::mutex> lock(process.mutex);
		process.changed.wait(lock, [&] { return ready(static_cast<Shared const&>(m_shared)); });
		return apply(m_shared);
	}

private:
	Shared m_shared;
	mutable std::mutex m_ownerMutex;
	DicomPacsCommunication const* m_owner;
};

namespace {

using RequestId = std::uint64_t;

/// The requests whose callbacks the calling thread is in, innermost last: a client's state and the request.
thread_local std::vector<std::pair<void const*, RequestId>> t_inCallback;

/// Marks the calling thread as inside a callback of a request for as long as it exists.
class InCallback
{
public:
	InCallback(void const* state, RequestId request) { t_inCallback.emplace_back(state, request); }
	~InCallback() { t_inCallback.pop_back(); }
	InCallback(InCallback const&) = delete;
	InCallback& operator=(InCallback const&) = delete;

	static bool within(void const* state)
	{
		return std::any_of(
			t_inCallback.begin(), t_inCallback.end(), [state](auto const& entry) { return entry.first == state; });
	}
	/// The requests, of any client, whose callbacks the calling thread is in.
	static std::vector<RequestId> requests()
	{
		std::vector<RequestId> requests;
		for (auto const& entry : t_inCallback)
			requests.push_back(entry.second);
		return requests;
	}
};

} // namespace

/// Marks a request that runs on a thread inside callbacks of other requests, for as long as it runs, as one
/// that those requests cannot end before.
class DicomPacsCommunication::CalledWithin
{
public:
	CalledWithin(AsyncState& state, RequestId request)
		: m_state(state)
		, m_request(request)
		, m_within(!t_inCallback.empty())
	{
		if (m_within)
			m_state.change(
				[&](AsyncState::Shared& shared) { shared.holds.calledWithin[m_request] = InCallback::requests(); });
	}
	~CalledWithin()
	{
		if (m_within)
			m_state.change([&](AsyncState::Shared& shared) { shared.holds.calledWithin.erase(m_request); });
	}
	CalledWithin(CalledWithin const&) = delete;
	CalledWithin& operator=(CalledWithin const&) = delete;

private:
	AsyncState& m_state;
	RequestId const m_request;
	bool const m_within;
};

DicomPacsCommunication::RequestId DicomPacsCommunication::newRequestId()
{
	static std::atomic<RequestId> last{0};
	return ++last;
}

DicomPacsCommunication::DicomPacsCommunication(DicomPacsConfiguration configuration)
	: m_configuration(std::move(configuration))
	, m_state(std::make_shared<AsyncState>(*this, m_configuration))
{
	dcmConnectionTimeout.set(m_configuration.connectionTimeout);
}

DicomPacsCommunication::~DicomPacsCommunication()
{
	if (InCallback::within(m_state.get()))
	{
		// A request cannot end before its callback returns, and a C-MOVE queued behind it cannot start:
		// waiting here would never end. The requests use nothing of this object, only their shared state,
		// so their threads are let go and end on their own.
		m_state->change([](AsyncState::Shared& shared) {
			for (auto& worker : shared.workers)
				worker.thread.detach();
			shared.workers.clear();
		});
	}
	else if (!t_inCallback.empty())
	{
		// Inside a callback of another client's request: a request of this one may wait for that request
		// (a move queued behind it, a call in one of its callbacks). Those that can end are joined; the others
		// are let go as above.
		awaitRequests();
		std::vector<std::thread> ended;
		m_state->change([&](AsyncState::Shared& shared) {
			for (auto& worker : shared.workers)
				if (worker.request.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
					ended.push_back(std::move(worker.thread));
				else
					worker.thread.detach();
			shared.workers.clear();
		});
		for (auto& thread : ended)
			thread.join();
	}
	else
		joinWorkers(true);
	m_state->ownerGone();
}

bool DicomPacsCommunication::sendEchoRequest()
{
	VEXALUMA_LOG(Log::Level::Trace, kChannel, "Sending echo to {}", m_configuration.toString(false));
	try
	{
		AdvancedDicomSCU scu(m_configuration);
		setUpAssociation(scu, requestName("C-ECHO", m_configuration), {UID_VerificationSOPClass});
		release(scu);
		return true;
	}
	catch (DicomException const& e)
	{
		registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning, e.record());
		return false;
	}
	catch (...)
	{
		m_state->recordCaught("The C-ECHO failed");
		return false;
	}
}

namespace {

/// Where the batch of a C-STORE that starts at `begin` ends: it holds each dataset once, and the datasets of it
/// that must be encoded for their target (`targets`, by position) hold 256 MiB of pixel data at most, unless one
/// alone holds more. A dataset counts what its samples take decoded, where that is more than its value: a
/// conversion of encoded samples holds them so.
std::size_t storeBatchEnd(
	std::vector<DcmDataset*> const& datasets, std::size_t begin, std::vector<E_TransferSyntax> const& targets)
{
	constexpr std::uint64_t kMostBytes = std::uint64_t(256) << 20;
	std::uint64_t bytes = 0;
	std::set<DcmDataset const*> taken;
	std::size_t end = begin;
	for (; end < datasets.size(); ++end)
	{
		DcmDataset* dataset = datasets[end];
		if (!taken.insert(dataset).second)
			break;
		if (!StoreSCU::needsConversion(*dataset, targets[end]))
			continue;
		DcmElement* pixels = nullptr;
		std::uint64_t const encoded =
			dataset->findAndGetElement(DCM_PixelData, pixels).good() && pixels ? pixels->getLength() : 0;
		Dicom::SampleLayout const layout = Dicom::sampleLayout(*dataset);
		std::uint64_t const decoded = std::uint64_t(layout.rows) * layout.columns * layout.samplesPerPixel *
			std::uint64_t(std::max<Sint32>(layout.frames, 1)) * ((layout.bitsAllocated + 7u) / 8u);
		std::uint64_t const size = std::max(encoded, decoded);
		if (end > begin && bytes + size > kMostBytes)
			break;
		bytes += size;
	}
	return std::max(end, begin + 1);
}

/// What the peer takes for each of `classes` when a store asks for the compressed syntax `requested`: that syntax,
/// the uncompressed one it takes instead, or EXS_Unknown where it takes neither. Learnt on associations that only
/// negotiate what a store's association proposes (for each class a context of the requested syntax alone, then
/// one of the uncompressed syntaxes) and are released at once: encoding for a syntax the peer then refuses is
/// work thrown away, and encoding while the association that sends stands open would hold it silent.
std::map<std::string, E_TransferSyntax> syntaxesThePeerTakes(
	DicomPacsConfiguration const& configuration, std::vector<std::string> const& classes, E_TransferSyntax requested)
{
	constexpr std::size_t kClassesPerAssociation = 64; // two contexts each, of the 128 one association may propose
	std::map<std::string, E_TransferSyntax> taken;
	OFList<OFString> alone;
	alone.push_back(DcmXfer(requested).getXferID());
	for (std::size_t begin = 0; begin < classes.size(); begin += kClassesPerAssociation)
	{
		std::size_t const end = std::min(classes.size(), begin + kClassesPerAssociation);
		AdvancedDicomSCU scu(configuration);
		for (std::size_t k = begin; k < end; ++k)
			scu.addPresentationContext(classes[k].c_str(), alone);
		for (std::size_t k = begin; k < end; ++k)
			scu.addPresentationContext(classes[k].c_str(), uncompressedTransferSyntaxes());
		std::string const request = requestName("C-STORE", configuration);
		checkThrow(scu.initNetwork(), request, "could not set up the network", &scu);
		OFCondition const negotiated = scu.negotiateAssociation();
		if (negotiated == NET_EC_NoAcceptablePresentationContexts)
		{
			// Nothing of these classes is encoded; the association that sends says which the peer refuses.
			for (std::size_t k = begin; k < end; ++k)
				taken[classes[k]] = EXS_Unknown;
			continue;
		}
		checkThrow(negotiated, request, "could not associate to learn what the peer takes", &scu);
		for (std::size_t k = begin; k < end; ++k)
		{
			E_TransferSyntax syntax = EXS_Unknown;
			if (scu.findPresentationContextID(classes[k].c_str(), alone.front().c_str()) != 0)
				syntax = requested;
			else
				for (OFString const& uncompressed : uncompressedTransferSyntaxes())
					if (scu.findPresentationContextID(classes[k].c_str(), uncompressed) != 0)
					{
						syntax = DcmXfer(uncompressed.c_str()).getXfer();
						break;
					}
			taken[classes[k]] = syntax;
		}
		release(scu);
	}
	return taken;
}

} // namespace

void DicomPacsCommunication::setStoreConversionObserver(std::function<void()> observer)
{
	storeConversionObserver() = std::move(observer);
}

void DicomPacsCommunication::setMoveObserver(std::function<void()> observer)
{
	moveObserver() = std::move(observer);
}

bool DicomPacsCommunication::sendStoreRequest(std::vector<DcmDataset*> const& datasets, int transferSyntax,
	std::atomic<bool>* abortFlag, DcmRepresentationParameter const* parameter)
{
	VEXALUMA_LOG(Log::Level::Debug, kChannel, "C-STORE of {} dataset(s) to {}", datasets.size(),
		m_configuration.toString(false));
	bool cancelled = false;
	bool cutShort = false; // a failure after the first association was made
	std::vector<std::string> uids;
	std::vector<std::string> sopClassOf;
	for (DcmDataset* dataset : datasets)
	{
		OFString uid;
		dataset->findAndGetOFString(DCM_SOPInstanceUID, uid);
		uids.emplace_back(uid.c_str());
		OFString sopClass;
		dataset->findAndGetOFString(DCM_SOPClassUID, sopClass);
		sopClassOf.emplace_back(sopClass.c_str());
	}
	E_TransferSyntax const requested = static_cast<E_TransferSyntax>(transferSyntax);
	// Each dataset is encoded for the syntax the peer takes for its class. Where a compressed syntax was asked for
	// and anything would be encoded or decoded, the peer is asked first which it takes: many take only uncompressed
	// data, and encoding for them costs the most of the whole store for nothing.
	std::vector<E_TransferSyntax> targets(datasets.size(), requested);
	DcmXfer const requestedXfer(requested);
	if ((requestedXfer.isEncapsulated() || requestedXfer.getStreamCompression() != ESC_none) &&
		std::any_of(datasets.begin(), datasets.end(), [requested](DcmDataset* dataset) {
			return StoreSCU::needsConversion(*dataset, requested) ||
				StoreSCU::needsConversion(*dataset, EXS_LittleEndianExplicit);
		}))
	{
		std::vector<std::string> classes;
		for (std::string const& sopClass : sopClassOf)
			if (!contains(classes, sopClass))
				classes.push_back(sopClass);
		try
		{
			std::map<std::string, E_TransferSyntax> const taken =
				syntaxesThePeerTakes(m_configuration, classes, requested);
			for (std::size_t i = 0; i < datasets.size(); ++i)
				targets[i] = taken.at(sopClassOf[i]);
		}
		catch (DicomException const& e)
		{
			registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning, e.record());
			return false;
		}
		catch (...)
		{
			m_state->recordCaught("The C-STORE failed");
			return false;
		}
	}
	std::vector<StoreSCU::Outcome> outcomes(datasets.size());
	bool associated = false; // by any batch
	// The datasets go in batches, each encoded whole before its first association opens: no association waits
	// while we encode, and what is encoded at once is bounded.
	for (std::size_t begin = 0; begin < datasets.size() && !cancelled && !cutShort;)
	{
		std::size_t const end = storeBatchEnd(datasets, begin, targets);
		std::vector<DcmDataset*> const batch(
			datasets.begin() + std::ptrdiff_t(begin), datasets.begin() + std::ptrdiff_t(end));
		StoreSCU scu(m_configuration);
		std::string const request = requestName("C-STORE", m_configuration);
		try
		{
			scu.setAbortFlag(abortFlag);
			scu.setDatasetConversionMode(OFTrue);
			// Uncompressed syntaxes are proposed beside a compressed one, also a lossy one: a peer that takes none of
			// those asked for gets each dataset decoded from what it holds, which loses nothing more.
			scu.setDecompressionMode(DcmStorageSCU::DM_lossyAndLossless);
			for (DcmDataset* dataset : batch)
			{
				// The caller keeps the dataset: the toolkit must neither compact nor delete it after sending.
				checkThrow(scu.addDataset(dataset, static_cast<E_TransferSyntax>(transferSyntax),
							   DcmStorageSCU::HM_doNothing, OFTrue),
					request, "could not add a data set to the transfer list");
			}
			scu.expect(batch,
				std::vector<std::string>(
					sopClassOf.begin() + std::ptrdiff_t(begin), sopClassOf.begin() + std::ptrdiff_t(end)),
				requested, parameter,
				std::vector<E_TransferSyntax>(
					targets.begin() + std::ptrdiff_t(begin), targets.begin() + std::ptrdiff_t(end)));
			scu.convertBeforeAssociating();
			// Every round sends at least one instance or marks it as not sendable, so there are never more
			// rounds than datasets; the bound only guards against a toolkit that leaves an instance pending.
			for (std::size_t round = 0; round <= batch.size() && scu.addPresentationContexts().good(); ++round)
			{
				scu.separateFallbackContexts();
				checkThrow(scu.initNetwork(), request, "could not set up the network", &scu);
				OFCondition const negotiated = scu.negotiateAssociation();
				if (negotiated == NET_EC_NoAcceptablePresentationContexts)
				{
					// The peer answered, taking none of the classes proposed: those are refused, and the classes
					// beyond the association's contexts are proposed on the next one.
					scu.refuseProposedClasses();
					associated = true;
					continue;
				}
				checkThrow(negotiated, request, "could not associate", &scu);
				associated = true;
				scu.settle();
				checkThrow(scu.sendSOPInstances(), request, "could not send the data sets or receive their answers", &scu);
				release(scu);
				if (abortFlag && abortFlag->load())
				{
					VEXALUMA_LOG(Log::Level::Debug, kChannel, "C-STORE has been cancelled.");
					cancelled = true;
					break;
				}
			}
		}
		catch (DicomException const& e)
		{
			registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning, e.record());
			if (!associated)
				return false;
			cutShort = true;
		}
		catch (...)
		{
			m_state->recordCaught("The C-STORE failed");
			if (!associated)
				return false;
			cutShort = true;
		}
		scu.restoreAll();
		scu.removeAllSOPInstances();
		std::move(scu.outcomes.begin(), scu.outcomes.end(), outcomes.begin() + std::ptrdiff_t(begin));
		begin = end;
	}

	// Success means every dataset reached the peer and the peer kept it.
	std::size_t stored = 0;
	std::size_t refused = 0;
	std::size_t unanswered = 0;
	std::size_t unsent = 0;
	for (std::size_t i = 0; i < uids.size(); ++i)
	{
		StoreSCU::Outcome const& outcome = outcomes[i];
		std::string const sentAs = outcome.sentUid.empty() ? std::string() : " (sent as " + outcome.sentUid + ")";
		if (!outcome.sentUid.empty())
			registerError(Dicom::Error::GeneralNotice, Dicom::Error::Message,
				fmt::format("The dataset {} was compressed lossily and sent as the new instance {}.", uids[i],
					outcome.sentUid));
		if (!outcome.unconverted.empty())
			registerError(Dicom::Error::UnexpectedFailure, Dicom::Error::Failure,
				fmt::format("Could not change compression of the dataset {}: {}", uids[i], outcome.unconverted));
		if (outcome.classRefused)
			registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning,
				fmt::format("The peer does not take {} ({}): the dataset {} was not sent.",
					dcmFindNameOfUID(sopClassOf[i].c_str(), "an unknown SOP class"), sopClassOf[i], uids[i]));
		if (!outcome.attempted)
			++unsent;
		else if (!outcome.answered)
			++unanswered;
		else if (outcome.status == STATUS_Success)
			++stored;
		else if ((outcome.status & kStatusClassMask) == kWarningStatusClass)
		{
			// Kept, but not as it was sent: the peer changed or dropped some of it, or found it does not fit its class.
			++stored;
			registerError(Dicom::Error::GeneralNotice, Dicom::Error::Warning,
				fmt::format("The peer stored the dataset {}{} with the warning status {} ({}).", uids[i], sentAs,
					statusText(outcome.status), DU_cstoreStatusString(outcome.status)));
		}
		else
		{
			++refused;
			registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning,
				fmt::format(
					"The peer refused the dataset {}{} with status {}.", uids[i], sentAs, statusText(outcome.status)));
		}
	}
	// A peer that did not take the requested syntax got the datasets uncompressed: their values are the same,
	// but the peer does not hold what a save writes.
	std::size_t otherwise = 0;
	std::set<std::string> otherClasses;
	std::set<std::string> otherSyntaxes;
	for (std::size_t i = 0; i < outcomes.size(); ++i)
		if (outcomes[i].attempted && outcomes[i].sentIn != EXS_Unknown && outcomes[i].sentIn != requested &&
			(requestedXfer.isEncapsulated() || requestedXfer.getStreamCompression() != ESC_none))
		{
			++otherwise;
			otherClasses.insert(dcmFindNameOfUID(sopClassOf[i].c_str(), sopClassOf[i].c_str()));
			otherSyntaxes.insert(DcmXfer(outcomes[i].sentIn).getXferName());
		}
	if (otherwise > 0)
		registerError(Dicom::Error::GeneralNotice, Dicom::Error::Warning,
			fmt::format("The peer did not take {} for {}: {} of {} dataset(s) were sent as {} instead, with their "
						"values unchanged.",
				requestedXfer.getXferName(), fmt::join(otherClasses, ", "), otherwise, uids.size(),
				fmt::join(otherSyntaxes, ", ")));
	if (cancelled)
		registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning, "C-STORE has been cancelled.");
	if (unsent > 0 || unanswered > 0)
	{
		std::string summary = fmt::format("{} of {} dataset(s) stored; {} not sent", stored, uids.size(), unsent);
		if (unanswered > 0)
			summary += fmt::format(", {} not answered", unanswered);
		if (refused > 0)
			summary += fmt::format(", {} refused", refused);
		registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning, summary + ".");
	}
	return !cancelled && !cutShort && unsent == 0 && unanswered == 0 && refused == 0;
}

DicomPacsCommunication::FindOutcome DicomPacsCommunication::sendFindRequest(
	RetrieveInformationModel model, DcmDataset& query, ResultCallback callback, std::atomic<bool>* abortFlag)
{
	// Held for the call: a callback may destroy this object.
	std::shared_ptr<AsyncState> const state = m_state;
	return findMatches(*state, newRequestId(), model, query, std::move(callback), abortFlag);
}

void DicomPacsCommunication::sendMoveRequest(RetrieveInformationModel model, DcmDataset& query, ResultCallback callback,
	std::atomic<bool>* abortFlag, std::vector<std::string> const& listedInstances)
{
	// Held for the call: a callback may destroy this object.
	std::shared_ptr<AsyncState> const state = m_state;
	moveInstances(*state, newRequestId(), model, query, std::move(callback), abortFlag, listedInstances);
}

void DicomPacsCommunication::sendFindRequestImpl(AsyncState& state, RequestId id, RetrieveInformationModel model,
	DcmDataset& query, ResultCallback callback, std::atomic<bool>* abortFlag)
{
	findMatches(state, id, model, query, std::move(callback), abortFlag);
}

DicomPacsCommunication::FindOutcome DicomPacsCommunication::findMatches(AsyncState& state, RequestId id,
	RetrieveInformationModel model, DcmDataset& query, ResultCallback callback, std::atomic<bool>* abortFlag)
{
	CalledWithin const calledWithin(state, id);
	// What a failure below means when the peer's own word caused it.
	FindOutcome failure = FindOutcome::Failed;
	DicomPacsConfiguration const& configuration = state.configuration;
	VEXALUMA_LOG(Log::Level::Debug, kChannel, "C-FIND to {}", configuration.toString(false));
	std::string const request = requestName(
		model == ModalityWorklistInformationModel ? "worklist C-FIND" : "C-FIND", configuration);
	try
	{
		FindSCU scu(configuration);
		scu.setAbortFlag(abortFlag);
		bool handOverFailed = false;
		if (callback)
		{
			auto const profile = configuration.anonymizationProfile;
			scu.setFindResponseCallback([&state, id, callback, profile, &scu, &handOverFailed](QRResponse* response) {
				if (!response || !response->m_dataset || handOverFailed)
					return;
				std::unique_ptr<DcmDataset> dataset(response->m_dataset);
				response->m_dataset = nullptr; // ours now: the toolkit must not free it
				try
				{
					Dicom::Utils::anonymize(*dataset, profile, false);
					InCallback const inCallback(&state, id);
					callback(std::move(dataset));
				}
				catch (...)
				{
					// Thrown through the toolkit's loop of answers, it would leave that loop's state behind:
					// the request ends here, after this answer, with the record.
					handOverFailed = true;
					scu.stopRequest();
					state.recordCaught(
						fmt::format("The C-FIND was ended: its answer {} could not be handed over", scu.answers));
				}
			});
		}
		setUpAssociation(scu, request,
			{UID_FINDPatientRootQueryRetrieveInformationModel, UID_FINDStudyRootQueryRetrieveInformationModel,
				UID_FINDModalityWorklistInformationModel, UID_VerificationSOPClass});

		char const* syntax = nullptr;
		switch (model)
		{
			case PatientRootInformationModel:
				syntax = UID_FINDPatientRootQueryRetrieveInformationModel;
				break;
			case StudyRootInformationModel:
				syntax = UID_FINDStudyRootQueryRetrieveInformationModel;
				break;
			case ModalityWorklistInformationModel:
				syntax = UID_FINDModalityWorklistInformationModel;
				break;
			default:
				throw DicomException(fmt::format("The {} failed: the information model {} is not known.", request,
										 static_cast<int>(model)),
					EC_IllegalParameter);
		}
		T_ASC_PresentationContextID pc = findUncompressedPC(scu, syntax);
		if (pc == 0)
		{
			failure = FindOutcome::Refused;
			throw DicomException(fmt::format("The {} failed: the PACS took no uncompressed presentation context for {}.",
									 request, dcmFindNameOfUID(syntax, syntax)),
				EC_IllegalParameter);
		}
		OFCondition const found = scu.sendFINDRequest(pc, &query, nullptr);
		scu.setFindResponseCallback({});
		if (handOverFailed)
		{
			// The peer may still be answering: the association is ended, not released.
			scu.abortAssociation();
			return FindOutcome::Failed;
		}
		checkThrow(found, request, "could not send the request or receive its answers", &scu);
		if (abortFlag && abortFlag->load())
			return FindOutcome::Cancelled;
		if (!scu.ended)
			throw DicomException(
				fmt::format("The {} failed: it ended without a final response.", request), DIMSE_BADMESSAGE);
		// The peer's final answer ended the query, whatever it says.
		release(scu);
		if (scu.finalStatus == STATUS_FIND_Cancel_MatchingTerminatedDueToCancelRequest)
			return FindOutcome::Cancelled;
		if (scu.finalStatus == STATUS_Success)
			return FindOutcome::Answered;
		// The toolkit takes a failure or warning status as the end of the answers, without a word: those
		// before it may be only part of what the peer holds.
		state.registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning,
			fmt::format("The C-FIND request ended with status {} after {} answer(s).", statusText(scu.finalStatus),
				scu.answers));
		return FindOutcome::Refused;
	}
	catch (DicomException const& e)
	{
		state.registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning, e.record());
		if (e.condition() == DUL_ASSOCIATIONREJECTED || e.condition() == NET_EC_NoAcceptablePresentationContexts)
			return FindOutcome::Refused;
		return failure;
	}
	catch (...)
	{
		state.recordCaught("The C-FIND failed");
		return FindOutcome::Failed;
	}
}

void DicomPacsCommunication::sendMoveRequestImpl(AsyncState& state, RequestId id, RetrieveInformationModel model,
	DcmDataset& query, ResultCallback callback, std::atomic<bool>* abortFlag)
{
	moveInstances(state, id, model, query, std::move(callback), abortFlag, {});
}

/// The process's turn to move, held for as long as it exists. A move whose turn cannot come before it returns,
/// because the move whose turn it is waits for it (the move was called in one of that move's result callbacks,
/// or in a callback of a request called there), does not wait: it fails at once.
class DicomPacsCommunication::MoveTurn
{
public:
	MoveTurn(AsyncState& state, RequestId request)
		: m_state(state)
		, m_request(request)
	{
		// A wait asleep in a callback of the move whose turn it is must see that this move, queued behind it
		// now, cannot end before the wait returns.
		m_state.change([&](AsyncState::Shared& shared) { shared.holds.awaitingTurn.insert(m_request); });
		bool const taken = m_state.changeWhen(
			[&](AsyncState::Shared const& shared) {
				Holds const& holds = shared.holds;
				return !holds.turn || holds.waitsFor(*holds.turn, {m_request}, false);
			},
			[&](AsyncState::Shared& shared) {
				Holds& holds = shared.holds;
				holds.awaitingTurn.erase(m_request);
				if (holds.turn)
					return false;
				holds.turn = m_request;
				return true;
			});
		if (!taken)
			throw DicomException("The C-MOVE was not sent: it was called in a result callback of the C-MOVE whose "
								 "turn to move it is, which cannot end before the callback returns.",
				EC_IllegalCall);
	}
	~MoveTurn()
	{
		m_state.change([&](AsyncState::Shared& shared) { shared.holds.turn.reset(); });
	}
	MoveTurn(MoveTurn const&) = delete;
	MoveTurn& operator=(MoveTurn const&) = delete;

private:
	AsyncState& m_state;
	RequestId const m_request;
};

void DicomPacsCommunication::moveInstances(AsyncState& state, RequestId id, RetrieveInformationModel model,
	DcmDataset& query, ResultCallback callback, std::atomic<bool>* abortFlag,
	std::vector<std::string> const& listedInstances)
{
	CalledWithin const calledWithin(state, id);
	DicomPacsConfiguration const& configuration = state.configuration;
	std::string const request = requestName("C-MOVE", configuration);
	try
	{
		// Declared first so that it is released last, after the SCP and the SCU are gone.
		MoveTurn const turn(state, id);
		if (abortFlag && abortFlag->load())
			return;
		VEXALUMA_LOG(Log::Level::Debug, kChannel, "C-MOVE to {}", configuration.toString(true));

		AdvancedDicomSCU scu(configuration);
		scu.setAbortFlag(abortFlag);
		setUpAssociation(scu, request,
			{UID_MOVEPatientRootQueryRetrieveInformationModel, UID_MOVEStudyRootQueryRetrieveInformationModel,
				UID_VerificationSOPClass});

		char const* syntax = nullptr;
		switch (model)
		{
			case PatientRootInformationModel:
				syntax = UID_MOVEPatientRootQueryRetrieveInformationModel;
				break;
			case StudyRootInformationModel:
				syntax = UID_MOVEStudyRootQueryRetrieveInformationModel;
				break;
			case ModalityWorklistInformationModel:
				throw DicomException(fmt::format("The {} failed: the modality worklist cannot be retrieved.", request),
					EC_IllegalParameter);
			default:
				throw DicomException(fmt::format("The {} failed: the information model {} is not known.", request,
										 static_cast<int>(model)),
					EC_IllegalParameter);
		}
		T_ASC_PresentationContextID pc = findUncompressedPC(scu, syntax);
		if (pc == 0)
			throw DicomException(fmt::format("The {} failed: the PACS took no uncompressed presentation context for {}.",
									 request, dcmFindNameOfUID(syntax, syntax)),
				EC_IllegalParameter);

		auto const profile = configuration.anonymizationProfile;
		std::atomic<std::size_t> arrived{0}; // handed over; copies of these dropped as duplicates are counted apart
		// What arrives on the SCP's associations that deliver the instances asked for keeps the wait for the next
		// C-MOVE response going, and the responses keep the SCP's waits for the next C-STORE going: the PACS is
		// silent only when both are. A connection that delivers nothing of the move counts its own silence alone.
		AdvancedDicomSCP scp(
			configuration,
			[&state, id, callback, profile, &arrived](std::unique_ptr<DcmDataset> dataset) {
				++arrived;
				if (!callback)
					return;
				Dicom::Utils::anonymize(*dataset, profile, false);
				// On the SCP's thread: the client may be destroyed here too.
				InCallback const inCallback(&state, id);
				callback(std::move(dataset));
			},
			scu.peerActivity());
		scp.setAbortFlag(abortFlag);
		// A retrieval that failed on the SCP's side (a result callback that threw) ends the move as an abort
		// does. The SCU reads the flag only while it sends the move, which the SCP outlives.
		scu.setFailedFlag(&scp.failedFlag());
		// The calling AE title proves nothing: instances that the query does not name are refused, whoever
		// sends them while the move runs.
		scp.setExpectedInstances(query);
		scp.setListedInstances(listedInstances);
		scp.setRefusalCallback([&state](std::string const& reason) {
			state.registerError(Dicom::Error::GeneralNotice, Dicom::Error::Warning, reason);
		});
		// A PACS that names the move each instance belongs to names ours: whatever names another is refused.
		scu.setBeforeMoveCallback(
			[&scp, &configuration](Uint16 messageId) { scp.setMoveOriginator(configuration.clientAe, messageId); });
		if (!scp.isListening())
			throw DicomException(fmt::format("The {} failed: could not listen on port {} for the retrieved datasets.",
									 request, configuration.clientPort),
				EC_IllegalCall);

		if (moveObserver())
			moveObserver()();
		OFList<RetrieveResponse*> responses;
		struct ResponseList
		{
			OFList<RetrieveResponse*>& list;
			~ResponseList()
			{
				for (auto* r : list)
					delete r;
			}
		} responseGuard{responses};
		OFCondition const moved = scu.sendMOVERequest(pc, configuration.clientAe.c_str(), &query, &responses);
		scu.setFailedFlag(nullptr);
		if (std::optional<std::string> const failure = scp.failure())
		{
			// The PACS may still be answering: the association is ended, not released.
			scu.abortAssociation();
			state.registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning,
				fmt::format("The C-MOVE was ended: {}", *failure));
			return;
		}
		// One instance, one content: two copies that differ leave no way to tell which is the PACS's.
		for (std::string const& uid : scp.conflictingInstances())
			state.registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning,
				fmt::format("The instance {} arrived twice with different content; neither copy can be trusted.", uid));
		checkThrow(moved, request, "could not send the request or receive its answers", &scu);
		// A PACS counts the instances we refused as failed sub-operations, and says so with a warning; those
		// failures are ours, and each has its record already.
		std::size_t const refused = scp.refusedInstances();
		auto const failuresAreOurs = [refused](RetrieveResponse const& response) {
			return response.m_status == STATUS_MOVE_Warning_SubOperationsCompleteOneOrMoreFailures &&
				response.m_numberOfFailedSubops <= refused;
		};
		RetrieveResponse const* final = nullptr;
		for (RetrieveResponse const* response : responses)
		{
			if (response->m_status != STATUS_Success && !DICOM_PENDING_STATUS(response->m_status) &&
				!failuresAreOurs(*response))
				state.registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning,
					fmt::format("The C-MOVE request responded with an error code of 0x{:x}", response->m_status));
			if (!DICOM_PENDING_STATUS(response->m_status))
				final = response;
		}
		if (abortFlag && abortFlag->load())
			return;
		// Success is the peer's word that it sent everything; it must also have arrived here.
		if (!final)
			throw DicomException(
				fmt::format("The {} failed: it ended without a final response.", request), DIMSE_BADMESSAGE);
		// The peer's final answer ended the move, whatever it says.
		release(scu);
		if (final->m_status == STATUS_Success || failuresAreOurs(*final))
		{
			std::size_t const sent = std::size_t(final->m_numberOfCompletedSubops) + final->m_numberOfWarningSubops;
			std::size_t const received = arrived.load() + scp.duplicateInstances();
			if (final->m_numberOfFailedSubops > refused)
				state.registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning,
					fmt::format(
						"The C-MOVE reported success with {} failed sub-operation(s).", final->m_numberOfFailedSubops));
			else if (sent > received)
				state.registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning,
					fmt::format("The PACS reported {} instance(s) sent, but {} arrived.", sent, received));
		}
	}
	catch (DicomException const& e)
	{
		state.registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning, e.record());
	}
	catch (...)
	{
		state.recordCaught("The C-MOVE failed");
	}
}

DicomPacsCommunication::AsyncRequestInfo DicomPacsCommunication::sendFindRequestAsync(
	RetrieveInformationModel model, DcmDataset& query, ResultCallback callback, CompletionCallback completion)
{
	return startAsync(&sendFindRequestImpl, model, query, std::move(callback), std::move(completion));
}

DicomPacsCommunication::AsyncRequestInfo DicomPacsCommunication::sendMoveRequestAsync(
	RetrieveInformationModel model, DcmDataset& query, ResultCallback callback, CompletionCallback completion)
{
	return startAsync(&sendMoveRequestImpl, model, query, std::move(callback), std::move(completion));
}

DicomPacsCommunication::AsyncRequestInfo DicomPacsCommunication::startAsync(Body body, RetrieveInformationModel model,
	DcmDataset& query, ResultCallback callback, CompletionCallback completion)
{
	auto abortFlag = std::make_shared<std::atomic<bool>>(false);
	RequestId const id = newRequestId();
	auto queryCopy = std::make_shared<DcmDataset>(query);
	auto ended = std::make_shared<std::promise<void>>();

	AsyncRequestInfo info;
	info.abortFlag = abortFlag;
	info.future = ended->get_future().share();

	// The work holds the state, never this object: a callback may destroy the client while the work runs.
	// A failure, a callback's exception included, is a record of the request: the completion is called and the
	// handle becomes ready however the work ended, so that whoever waits for either is not left waiting.
	auto work = [state = m_state, body, model, queryCopy, callback = std::move(callback),
					completion = std::move(completion), abortFlag, id, ended]() {
		try
		{
			DcmDataset localQuery(*queryCopy);
			body(*state, id, model, localQuery, callback, abortFlag.get());
		}
		catch (...)
		{
			state->recordCaught("The request failed");
		}
		if (completion)
		{
			try
			{
				InCallback const inCallback(state.get(), id);
				completion(abortFlag->load());
			}
			catch (...)
			{
				state->recordCaught("The completion callback of the request failed");
			}
		}
		// The entry leaves the list however the work ended.
		state->change([&](AsyncState::Shared& shared) {
			auto& list = shared.requests;
			list.erase(
				std::remove_if(list.begin(), list.end(), [&](AsyncState::Running const& r) { return r.id == id; }),
				list.end());
			ended->set_value();
		});
	};

	m_state->change([&](AsyncState::Shared& shared) {
		// Listed before the work can end, so that the work always finds its entry to remove.
		shared.requests.push_back({info, id});
		try
		{
			shared.workers.push_back(Worker{std::thread(std::move(work)), info});
		}
		catch (...)
		{
			shared.requests.pop_back();
			throw;
		}
	});
	return info;
}

void DicomPacsCommunication::joinWorkers(bool all)
{
	std::vector<std::thread> ended;
	m_state->change([&](AsyncState::Shared& shared) {
		auto const self = std::this_thread::get_id();
		auto& workers = shared.workers;
		for (auto it = workers.begin(); it != workers.end();)
		{
			bool const done = it->request.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
			if (it->thread.get_id() != self && (all || done))
			{
				ended.push_back(std::move(it->thread));
				it = workers.erase(it);
			}
			else
				++it;
		}
	});
	// Outside the lock: a worker that is still running takes it to leave the list.
	for (auto& thread : ended)
		thread.join();
}

void DicomPacsCommunication::abortAsyncRequests()
{
	m_state->change([](AsyncState::Shared& shared) {
		for (auto& request : shared.requests)
			request.info.abortFlag->store(true);
	});
}

void DicomPacsCommunication::waitForAsyncRequests()
{
	awaitRequests();
	joinWorkers(false);
}

void DicomPacsCommunication::awaitRequests()
{
	AsyncState& state = *m_state;
	// Called in callbacks of requests (of this client or another, on a request's thread or on that of a storage
	// SCP), it cannot wait for those, nor for what waits for them; and while it waits, neither can another wait
	// that one of those waits for, or waits for through others.
	std::vector<RequestId> const within = InCallback::requests();
	char const wait = 0; // its address names this wait
	std::vector<AsyncState::Running> const awaited = state.change([&](AsyncState::Shared& shared) {
		Holds::Wait entry{within, {}};
		std::vector<AsyncState::Running> running;
		for (auto const& request : shared.requests)
			if (!contains(within, request.id))
			{
				running.push_back(request);
				entry.awaited.push_back(request.id);
			}
		shared.holds.waits.emplace(&wait, std::move(entry));
		return running;
	});
	// Looked at again at every change: a request is let go only for as long as it waits for one the caller is in.
	state.waitUntil([&](AsyncState::Shared const& shared) {
		return std::all_of(awaited.begin(), awaited.end(), [&](AsyncState::Running const& request) {
			return request.info.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
				shared.holds.waitsFor(request.id, within, true);
		});
	});
	state.change([&](AsyncState::Shared& shared) { shared.holds.waits.erase(&wait); });
}

} // namespace Vexaluma
