// A PACS's answers to the client's C-FIND and C-MOVE, from a peer on loopback that speaks the upper layer and
// answers every request from the input: the first byte chooses the request (bit 0: a series-level C-MOVE,
// else a study-level C-FIND); then come answers of 12 bytes each, little endian: status, remaining,
// completed, failed and warning counts (a C-MOVE's), and the length of the identifier that follows (a C-FIND's
// matches; bytes that do not parse give an answer without one). Where no final answer is among them, the PACS
// drops the association after the last, as one that dies would (the client would otherwise wait out its
// time-out on every such input). The client's handling of statuses, counts, matches and cut-short answers is
// what runs; the toolkit's message coding is Debian's build, seen only through what it returns. The process
// runs in a network namespace of its own; where one cannot be made, inputs do nothing.
#include "FuzzSupport.h"

#include <Common/PrivateNetwork.h>
#include <Dicom/DicomPacsCommunication.h>
#include <Dicom/DicomUtils.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/scp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr Uint16 pacsPort = 14870;
constexpr char const* pacsAe = "FUZZPACS";
constexpr std::size_t answerHeaderBytes = 12;
constexpr std::size_t maxAnswers = 64;

struct Answer
{
	Uint16 status = 0;
	Uint16 remaining = 0, completed = 0, failed = 0, warning = 0;
	std::shared_ptr<DcmDataset> identifier;
};

Uint16 word(std::uint8_t const* p)
{
	return Uint16(p[0] | (p[1] << 8));
}

std::vector<Answer> parseAnswers(std::uint8_t const* data, std::size_t size)
{
	std::vector<Answer> answers;
	while (size >= answerHeaderBytes && answers.size() < maxAnswers)
	{
		Answer answer;
		answer.status = word(data);
		answer.remaining = word(data + 2);
		answer.completed = word(data + 4);
		answer.failed = word(data + 6);
		answer.warning = word(data + 8);
		std::size_t const length = std::min<std::size_t>(word(data + 10), size - answerHeaderBytes);
		if (length > 0)
			answer.identifier = Vexaluma::Dicom::Utils::datasetFromBuffer(data + answerHeaderBytes, length);
		answers.push_back(std::move(answer));
		data += answerHeaderBytes + length;
		size -= answerHeaderBytes + length;
	}
	return answers;
}

// Answers each C-FIND and C-MOVE with the answers of the input at hand, and a C-ECHO as any PACS does: the
// client checks the association with one before its request.
class ScriptedPacs : public DcmSCP
{
public:
	ScriptedPacs()
	{
		setPort(pacsPort);
		setAETitle(pacsAe);
		setACSETimeout(2);
		setDIMSETimeout(2);
		// Listening wakes up every second to see whether it is to stop.
		setConnectionBlockingMode(DUL_NOBLOCK);
		setConnectionTimeout(1);
		OFList<OFString> syntaxes;
		syntaxes.push_back(UID_LittleEndianExplicitTransferSyntax);
		syntaxes.push_back(UID_LittleEndianImplicitTransferSyntax);
		for (char const* model : {UID_VerificationSOPClass, UID_FINDStudyRootQueryRetrieveInformationModel,
				 UID_MOVEStudyRootQueryRetrieveInformationModel, UID_FINDPatientRootQueryRetrieveInformationModel,
				 UID_MOVEPatientRootQueryRetrieveInformationModel})
			addPresentationContext(model, syntaxes);
		m_thread = std::thread([this] { listen(); });
	}
	// The listening thread ends before the PACS it runs in: the process exits through the static's destructor.
	~ScriptedPacs() override
	{
		m_stop = true;
		m_thread.join();
	}
	ScriptedPacs(ScriptedPacs const&) = delete;
	ScriptedPacs& operator=(ScriptedPacs const&) = delete;

	void setAnswers(std::vector<Answer> answers)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_answers = std::move(answers);
	}

protected:
	OFCondition handleIncomingCommand(T_DIMSE_Message* message, DcmPresentationContextInfo const& context) override
	{
		std::vector<Answer> answers;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			answers = m_answers;
		}
		T_ASC_PresentationContextID const id = context.presentationContextID;
		DcmDataset* request = nullptr;
		OFCondition result = EC_Normal;
		if (message->CommandField == DIMSE_C_FIND_RQ)
		{
			T_DIMSE_C_FindRQ& find = message->msg.CFindRQ;
			result = receiveFINDRequest(find, id, request);
			delete request;
			for (std::size_t i = 0; result.good() && i < answers.size(); ++i)
				result = sendFINDResponse(id, find.MessageID, find.AffectedSOPClassUID,
					answers[i].identifier.get(), answers[i].status);
		}
		else if (message->CommandField == DIMSE_C_MOVE_RQ)
		{
			T_DIMSE_C_MoveRQ& move = message->msg.CMoveRQ;
			OFString destination;
			result = receiveMOVERequest(move, id, request, destination);
			delete request;
			for (std::size_t i = 0; result.good() && i < answers.size(); ++i)
				result = sendMOVEResponse(id, move.MessageID, move.AffectedSOPClassUID, answers[i].identifier.get(),
					answers[i].status, nullptr, answers[i].remaining, answers[i].completed, answers[i].failed,
					answers[i].warning);
		}
		else
			return DcmSCP::handleIncomingCommand(message, context);
		bool const ended = std::any_of(
			answers.begin(), answers.end(), [](Answer const& answer) { return !DICOM_PENDING_STATUS(answer.status); });
		if (result.good() && !ended)
		{
			abortAssociation();
			return DUL_PEERABORTEDASSOCIATION;
		}
		return result;
	}
	OFBool stopAfterConnectionTimeout() override { return m_stop.load() ? OFTrue : OFFalse; }
	OFBool stopAfterCurrentAssociation() override { return m_stop.load() ? OFTrue : OFFalse; }

private:
	std::mutex m_mutex;
	std::vector<Answer> m_answers;
	std::atomic<bool> m_stop{false};
	std::thread m_thread;
};

ScriptedPacs* g_pacs = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	if (!Vexaluma::Test::enterPrivateNetwork())
	{
		std::fprintf(stderr, "pacs_answer: no network namespace of its own can be made here; inputs do nothing\n");
		return 0;
	}
	Vexaluma::Fuzz::initialise();
	static ScriptedPacs pacs;
	g_pacs = &pacs;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	if (!g_pacs || size < 1)
		return 0;
	g_pacs->setAnswers(parseAnswers(data + 1, size - 1));
	Vexaluma::DicomPacsConfiguration configuration("127.0.0.1", pacsPort, pacsAe);
	configuration.connectionTimeout = 2;
	configuration.responseTimeout = 2;
	Vexaluma::DicomPacsCommunication client(configuration);
	client.registerErrorHandler([](Vexaluma::Dicom::Error const&) {});
	DcmDataset query;
	query.putAndInsertString(DCM_StudyInstanceUID, "1.2.3");
	auto const drop = [](std::unique_ptr<DcmDataset>) {};
	if (data[0] & 1)
	{
		query.putAndInsertString(DCM_QueryRetrieveLevel, "SERIES");
		query.putAndInsertString(DCM_SeriesInstanceUID, "1.2.3.4");
		client.sendMoveRequest(Vexaluma::DicomPacsCommunication::StudyRootInformationModel, query, drop);
	}
	else
	{
		query.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
		client.sendFindRequest(Vexaluma::DicomPacsCommunication::StudyRootInformationModel, query, drop, nullptr);
	}
	return 0;
}
