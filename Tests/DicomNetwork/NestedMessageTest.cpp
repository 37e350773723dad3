// Messages whose sequences nest far deeper than any real object, from a PACS. The toolkit parses a message while
// it receives it, recursing once per level: the connection hands it nothing more of a message nested deeper than
// the bound, so the request fails with a record instead of the process ending on its stack.
#include "Common/DescendingElements.h"
#include "CraftedPeers.h"
#include "GateOracle.h"
#include "NetworkSupport.h"

#include "Dicom/DicomMessageGate.h"
#include "Dicom/DicomNestingDepth.h"
#include "Dicom/DicomReadWork.h"
#include "Dicom/DicomServiceClasses.h"

#include <Common/LogCapture.h>
#include <Common/NestedData.h>
#include <Common/ProcessorTime.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmnet/scu.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;

namespace {

constexpr int kNestedPacsPort = 14371;
constexpr char const* kNestedPacsAe = "NESTEDPACS";

using VT::acceptPdu;
using VT::appendBig;
using VT::appendItem;
using VT::Bytes;
using VT::text;

// An implicit VR little endian element of a command set.
void commandElement(Bytes& out, unsigned short element, Bytes value)
{
	if (value.size() % 2)
		value.push_back(0);
	out.insert(out.end(), {0, 0, static_cast<unsigned char>(element), static_cast<unsigned char>(element >> 8)});
	for (int i = 0; i < 4; ++i)
		out.push_back(static_cast<unsigned char>(value.size() >> (8 * i)));
	out.insert(out.end(), value.begin(), value.end());
}

Bytes us(unsigned short value)
{
	return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
}

// A C-FIND-RSP command set with the given status, followed by an identifier or not.
Bytes findResponse(unsigned short messageId, unsigned short status, bool withIdentifier)
{
	Bytes rest;
	commandElement(rest, 0x0002, text(UID_FINDStudyRootQueryRetrieveInformationModel));
	commandElement(rest, 0x0100, us(0x8020));
	commandElement(rest, 0x0120, us(messageId));
	commandElement(rest, 0x0800, us(withIdentifier ? 0x0000 : 0x0101));
	commandElement(rest, 0x0900, us(status));
	Bytes command;
	Bytes length;
	for (int i = 0; i < 4; ++i)
		length.push_back(static_cast<unsigned char>(rest.size() >> (8 * i)));
	commandElement(command, 0x0000, length);
	command.insert(command.end(), rest.begin(), rest.end());
	return command;
}

/// How the PACS writes its A-ASSOCIATE-AC and its answer.
struct AnswerScript
{
	/// The sub-items of each accepted context; empty: the transfer syntax alone, Explicit VR Little Endian.
	std::vector<Bytes> subItems;
	/// Items of a type the toolkit passes over, of 40,000 bytes each, before the contexts.
	int paddingItems = 0;
	/// The first PDU of the identifier claims 1,000 bytes more than it brings, and nothing follows.
	bool cutShort = false;
};

/// A PACS on 127.0.0.1 that speaks the upper layer by hand: it accepts one association (every context it is
/// offered, as `script` says) and answers its C-FIND with one match, `identifier`, in PDUs of 16 KiB.
class NestedAnswerPacs
{
public:
	explicit NestedAnswerPacs(std::string identifier, AnswerScript script = {})
		: m_identifier(std::move(identifier))
		, m_script(std::move(script))
	{
		m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		int const on = 1;
		::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_port = htons(kNestedPacsPort);
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		m_listening =
			::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(m_listen, 4) == 0;
		if (m_listening)
			m_thread = std::thread([this] { serve(); });
	}
	~NestedAnswerPacs()
	{
		if (m_thread.joinable())
			m_thread.join();
		::close(m_listen);
	}
	bool listening() const { return m_listening; }
	/// Whether the identifier went out whole (the client may close before).
	bool answered() const { return m_answered; }

private:
	// The next PDU, within `seconds`; false when the connection ended or the time ran out.
	static bool readPdu(int fd, unsigned char& type, Bytes& body, int seconds = 10)
	{
		auto readAll = [fd, seconds](unsigned char* out, std::size_t size) {
			while (size > 0)
			{
				pollfd p{fd, POLLIN, 0};
				if (::poll(&p, 1, seconds * 1000) <= 0)
					return false;
				ssize_t const n = ::recv(fd, out, size, 0);
				if (n <= 0)
					return false;
				out += n;
				size -= std::size_t(n);
			}
			return true;
		};
		unsigned char header[6];
		if (!readAll(header, 6))
			return false;
		type = header[0];
		std::uint32_t const length =
			std::uint32_t(header[2]) << 24 | std::uint32_t(header[3]) << 16 | std::uint32_t(header[4]) << 8 | header[5];
		body.assign(length, 0);
		return readAll(body.data(), body.size());
	}

	// The value of (0000,`element`) in the command set that a P-DATA-TF body holds whole in its first PDV; -1 without.
	static long commandValue(Bytes const& body, unsigned char element)
	{
		if (body.size() < 6 || (body[5] & 1) == 0)
			return -1;
		std::size_t const end = std::min(body.size(), 4 + (std::size_t(body[0]) << 24 | std::size_t(body[1]) << 16 |
																  std::size_t(body[2]) << 8 | body[3]));
		for (std::size_t e = 6; e + 10 <= end;)
		{
			std::size_t const valueLength = std::size_t(body[e + 4]) | std::size_t(body[e + 5]) << 8;
			if (body[e] == 0 && body[e + 1] == 0 && body[e + 2] == element && body[e + 3] == 0x01)
				return long(body[e + 8] | body[e + 9] << 8);
			e += 8 + valueLength;
		}
		return -1;
	}
	static bool isEcho(Bytes const& body) { return commandValue(body, 0x00) == 0x0030; }
	static unsigned short echoMessageId(Bytes const& body) { return static_cast<unsigned short>(commandValue(body, 0x10)); }

	static bool sendAll(int fd, Bytes const& bytes)
	{
		return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
	}

	void serve()
	{
		pollfd p{m_listen, POLLIN, 0};
		if (::poll(&p, 1, 10000) <= 0)
			return;
		int const fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			return;
		unsigned char type = 0;
		Bytes body;
		if (readPdu(fd, type, body) && type == 0x01 && body.size() >= 68)
		{
			Bytes accept(body.begin(), body.begin() + 68);
			appendItem(accept, 0x10, text("1.2.840.10008.3.1.1.1"));
			for (int i = 0; i < m_script.paddingItems; ++i)
				appendItem(accept, 0x55, Bytes(40000, 0x5A));
			for (std::size_t at = 68; at + 4 <= body.size();)
			{
				std::size_t const length = std::size_t(body[at + 2]) << 8 | body[at + 3];
				if (body[at] == 0x20 && length >= 1)
				{
					Bytes context{body[at + 4], 0, 0, 0};
					if (m_script.subItems.empty())
						appendItem(context, 0x40, text(UID_LittleEndianExplicitTransferSyntax));
					for (Bytes const& sub : m_script.subItems)
						context.insert(context.end(), sub.begin(), sub.end());
					appendItem(accept, 0x21, context);
				}
				at += 4 + length;
			}
			sendAll(fd, acceptPdu(accept));
			answer(fd);
		}
		// Until the client ends the association (a PACS that cut its answer short stays silent far longer than the
		// client's time-out).
		while (readPdu(fd, type, body, m_script.cutShort ? 60 : 10))
			if (type == 0x05)
			{
				sendAll(fd, {0x06, 0, 0, 0, 0, 4, 0, 0, 0, 0});
				break;
			}
		::close(fd);
	}

	// Reads the C-FIND (its command's message ID, and its identifier) and answers it; a C-ECHO before it (as a client
	// checks the PACS first) is answered too.
	void answer(int fd)
	{
		unsigned char context = 0;
		unsigned short messageId = 0;
		for (bool identifierWhole = false; !identifierWhole;)
		{
			unsigned char type = 0;
			Bytes body;
			if (!readPdu(fd, type, body) || type != 0x04)
				return;
			if (isEcho(body))
			{
				Bytes rest;
				commandElement(rest, 0x0002, text(UID_VerificationSOPClass));
				commandElement(rest, 0x0100, us(0x8030));
				commandElement(rest, 0x0120, us(echoMessageId(body)));
				commandElement(rest, 0x0800, us(0x0101));
				commandElement(rest, 0x0900, us(0));
				Bytes command;
				Bytes length;
				for (int i = 0; i < 4; ++i)
					length.push_back(static_cast<unsigned char>(rest.size() >> (8 * i)));
				commandElement(command, 0x0000, length);
				command.insert(command.end(), rest.begin(), rest.end());
				Bytes pdu{0x04, 0};
				appendBig(pdu, std::uint32_t(command.size() + 6), 4);
				appendBig(pdu, std::uint32_t(command.size() + 2), 4);
				pdu.push_back(body[4]);
				pdu.push_back(3);
				pdu.insert(pdu.end(), command.begin(), command.end());
				if (!sendAll(fd, pdu))
					return;
				continue;
			}
			for (std::size_t at = 0; at + 6 <= body.size();)
			{
				std::size_t const length = std::size_t(body[at]) << 24 | std::size_t(body[at + 1]) << 16 |
					std::size_t(body[at + 2]) << 8 | body[at + 3];
				context = body[at + 4];
				unsigned char const control = body[at + 5];
				if (control & 1)
				{
					// The command set: implicit VR little endian elements; (0000,0110) is the message ID.
					for (std::size_t e = at + 6; e + 8 <= at + 4 + length;)
					{
						std::size_t const valueLength = std::size_t(body[e + 4]) | std::size_t(body[e + 5]) << 8;
						if (body[e] == 0 && body[e + 1] == 0 && body[e + 2] == 0x10 && body[e + 3] == 0x01)
							messageId = static_cast<unsigned short>(body[e + 8] | body[e + 9] << 8);
						e += 8 + valueLength;
					}
				}
				else if (control & 2)
					identifierWhole = true;
				at += 4 + length;
			}
		}
		auto pdv = [&](bool command, bool last, Bytes const& data) {
			Bytes pdu{0x04, 0};
			appendBig(pdu, std::uint32_t(data.size() + 6), 4);
			appendBig(pdu, std::uint32_t(data.size() + 2), 4);
			pdu.push_back(context);
			pdu.push_back(static_cast<unsigned char>((command ? 1 : 0) | (last ? 2 : 0)));
			pdu.insert(pdu.end(), data.begin(), data.end());
			return sendAll(fd, pdu);
		};
		if (!pdv(true, true, findResponse(messageId, 0xFF00, true)))
			return;
		if (m_script.cutShort)
		{
			Bytes pdu{0x04, 0};
			appendBig(pdu, std::uint32_t(m_identifier.size() + 6 + 1000), 4);
			appendBig(pdu, std::uint32_t(m_identifier.size() + 2 + 1000), 4);
			pdu.push_back(context);
			pdu.push_back(2);
			pdu.insert(pdu.end(), m_identifier.begin(), m_identifier.end());
			sendAll(fd, pdu);
			return;
		}
		for (std::size_t at = 0; at < m_identifier.size(); at += 16000)
		{
			std::size_t const end = std::min(m_identifier.size(), at + 16000);
			if (!pdv(false, end == m_identifier.size(),
					Bytes(m_identifier.begin() + std::ptrdiff_t(at), m_identifier.begin() + std::ptrdiff_t(end))))
				return;
		}
		m_answered = true;
		pdv(true, true, findResponse(messageId, 0x0000, false));
	}

	std::string m_identifier;
	AnswerScript m_script;
	int m_listen = -1;
	bool m_listening = false;
	std::atomic<bool> m_answered{false};
	std::thread m_thread;
};

struct FindOutcome
{
	OFCondition condition;
	std::vector<std::string> leaves; // (0008,0100) of each match
};

FindOutcome askNestedPacs(std::string const& identifier, AnswerScript const& script = {}, int timeout = 5)
{
	NestedAnswerPacs pacs(identifier, script);
	EXPECT_TRUE(pacs.listening());
	VT::setClientSettings("VXLDCMCLIENT", 14372, timeout);
	DicomPacsConfiguration configuration("127.0.0.1", kNestedPacsPort, kNestedPacsAe);
	configuration.responseTimeout = timeout;
	AdvancedDicomSCU scu(configuration);
	OFList<OFString> syntaxes;
	syntaxes.push_back(UID_LittleEndianExplicitTransferSyntax);
	scu.addPresentationContext(UID_FINDStudyRootQueryRetrieveInformationModel, syntaxes);
	FindOutcome outcome;
	outcome.condition = scu.initNetwork();
	if (outcome.condition.good())
		outcome.condition = scu.negotiateAssociation();
	if (outcome.condition.bad())
		return outcome;
	DcmDataset query;
	query.putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
	query.putAndInsertString(DCM_SOPInstanceUID, "");
	OFList<QRResponse*> responses;
	outcome.condition = scu.sendFINDRequest(
		scu.findPresentationContextID(UID_FINDStudyRootQueryRetrieveInformationModel, ""), &query, &responses);
	for (QRResponse* response : responses)
	{
		OFString leaf;
		if (response->m_dataset && response->m_dataset->findAndGetOFString(DCM_CodeValue, leaf, 0, OFTrue).good())
			outcome.leaves.emplace_back(leaf.c_str());
		delete response;
	}
	if (scu.isConnected())
		scu.releaseAssociation();
	return outcome;
}

} // namespace

TEST(NestedMessages, AQueryAnswerNestedTooDeepFailsTheQueryWithARecordAndOneAtTheBoundArrives)
{
	struct Case
	{
		std::size_t depth;
		VT::Nesting nesting;
	};
	Case const refused[] = {{Dicom::maxSequenceDepth + 1, VT::Nesting::ExplicitUndefined},
		{7000, VT::Nesting::ExplicitUndefined}, {10000, VT::Nesting::ExplicitDefined}, {7000, VT::Nesting::PrivateUn}};
	for (Case const& c : refused)
	{
		SCOPED_TRACE(std::string(VT::nestingName(c.nesting)) + ", " + std::to_string(c.depth) + " levels");
		VT::LogCapture log;
		FindOutcome const outcome = askNestedPacs(VT::nestedDataset(c.depth, c.nesting));
		EXPECT_TRUE(outcome.condition.bad());
		EXPECT_TRUE(outcome.leaves.empty());
		EXPECT_EQ(log.count(Log::Level::Error, "DICOM.PACS",
					  "nests sequences deeper than " + std::to_string(Dicom::maxSequenceDepth) + " levels"),
			1u);
	}
	for (VT::Nesting nesting : {VT::Nesting::ExplicitUndefined, VT::Nesting::ExplicitDefined, VT::Nesting::PrivateUn})
	{
		SCOPED_TRACE(VT::nestingName(nesting));
		FindOutcome const outcome = askNestedPacs(VT::nestedDataset(Dicom::maxSequenceDepth, nesting));
		EXPECT_TRUE(outcome.condition.good()) << outcome.condition.text();
		EXPECT_EQ(outcome.leaves, std::vector<std::string>{"AB"});
	}
}

// An element whose VR bytes name an internal VR of the toolkit ("px" on any element, "ox" on Pixel Data), of
// undefined length, is pixel data to it: it passes over its fragments and parses the sequences after them. An answer
// of that shape nested past the bound, in either byte order, fails the query with a record that names the nesting
// (the request's own record too, not only the toolkit's condition), and the process lives; nested a few levels it
// arrives.
TEST(NestedMessages, AnAnswerWithAnElementOfAnInternalVrIsRefusedWithItsCause)
{
	std::string const tooDeep = "nests sequences deeper than " + std::to_string(Dicom::maxSequenceDepth) + " levels";
	for (bool big : {false, true})
	{
		AnswerScript script;
		if (big)
		{
			Bytes syntax;
			appendItem(syntax, 0x40, text(UID_BigEndianExplicitTransferSyntax));
			script.subItems = {syntax};
		}
		for (VT::InternalVr way : VT::everyInternalVr())
		{
			for (std::size_t depth : {std::size_t(100), std::size_t(600), std::size_t(20000)})
			{
				SCOPED_TRACE(std::string(VT::internalVrName(way)) + (big ? ", big endian, " : ", little endian, ") +
					std::to_string(depth) + " levels");
				VT::LogCapture log;
				FindOutcome const outcome = askNestedPacs(VT::internalVrDataset(depth, way, big), script);
				EXPECT_TRUE(outcome.condition.bad());
				EXPECT_TRUE(outcome.leaves.empty());
				EXPECT_EQ(log.count(Log::Level::Error, "DICOM.PACS", tooDeep), 1u);
			}
			SCOPED_TRACE(std::string(VT::internalVrName(way)) + (big ? ", big endian" : ", little endian"));
			FindOutcome const outcome = askNestedPacs(VT::internalVrDataset(10, way, big), script);
			EXPECT_TRUE(outcome.condition.good()) << outcome.condition.text();
			EXPECT_EQ(outcome.leaves, std::vector<std::string>{"AB"});
		}

		// The client's record of the failed query says why, as every other road does.
		SCOPED_TRACE(big ? "the client, big endian" : "the client, little endian");
		NestedAnswerPacs pacs(VT::internalVrDataset(20000, VT::InternalVr::PxPrivate, big), script);
		ASSERT_TRUE(pacs.listening());
		VT::setClientSettings("VXLDCMCLIENT", 14372, 5);
		DicomPacsConfiguration configuration("127.0.0.1", kNestedPacsPort, kNestedPacsAe);
		configuration.responseTimeout = 5;
		DicomPacsCommunication client(configuration);
		VT::ErrorLog errors(client);
		DcmDataset query;
		query.putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
		query.putAndInsertString(DCM_SOPInstanceUID, "");
		int matches = 0;
		auto const found = client.sendFindRequest(DicomPacsCommunication::StudyRootInformationModel, query,
			[&](std::unique_ptr<DcmDataset>) { ++matches; }, nullptr);
		EXPECT_EQ(found, DicomPacsCommunication::FindOutcome::Failed);
		EXPECT_EQ(matches, 0);
		bool named = false;
		for (std::string const& message : errors.messages())
			named = named || message.find(tooDeep) != std::string::npos;
		EXPECT_TRUE(named) << (errors.messages().empty() ? "no record" : errors.messages().front());
	}
}

TEST(NestedMessages, AnAnswerIsWalkedInItsContextsSyntaxWhateverTheAcceptHoldsBeforeIt)
{
	// The toolkit takes a context's transfer syntax from among its sub-items in any order, and contexts from
	// anywhere in the PDU: an answer on such a context is parsed as any other; one on a context whose syntax the
	// gate does not parse is refused.
	Bytes const syntax = [] {
		Bytes out;
		appendItem(out, 0x40, text(UID_LittleEndianExplicitTransferSyntax));
		return out;
	}();
	Bytes abstract;
	appendItem(abstract, 0x30, text(UID_FINDStudyRootQueryRetrieveInformationModel));
	Bytes unknown;
	appendItem(unknown, 0x55, text("no sub-item the standard knows"));
	struct Case
	{
		char const* name;
		AnswerScript script;
	};
	Case const cases[] = {
		{"the abstract syntax before the transfer syntax", {{abstract, syntax}}},
		{"an unknown sub-item before the transfer syntax", {{unknown, syntax}}},
		{"the contexts beyond the first 64 KiB", {{}, 2}},
	};
	std::string const tooDeep = "nests sequences deeper than " + std::to_string(Dicom::maxSequenceDepth) + " levels";
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		for (std::size_t depth : {Dicom::maxSequenceDepth + 1, std::size_t(20000)})
		{
			SCOPED_TRACE(std::to_string(depth) + " levels");
			VT::LogCapture log;
			FindOutcome const outcome = askNestedPacs(VT::nestedDataset(depth, VT::Nesting::ExplicitUndefined), c.script);
			EXPECT_TRUE(outcome.condition.bad());
			EXPECT_TRUE(outcome.leaves.empty());
			EXPECT_EQ(log.count(Log::Level::Error, "DICOM.PACS", tooDeep), 1u);
		}
		FindOutcome const outcome =
			askNestedPacs(VT::nestedDataset(Dicom::maxSequenceDepth, VT::Nesting::ExplicitUndefined), c.script);
		EXPECT_TRUE(outcome.condition.good()) << outcome.condition.text();
		EXPECT_EQ(outcome.leaves, std::vector<std::string>{"AB"});
	}

	// Deflated, though only Explicit VR Little Endian was proposed: the toolkit would inflate and parse it.
	VT::LogCapture log;
	Bytes deflated;
	appendItem(deflated, 0x40, text(UID_DeflatedExplicitVRLittleEndianTransferSyntax));
	FindOutcome const outcome = askNestedPacs(
		VT::nested_detail::deflate(VT::nestedDataset(Dicom::maxSequenceDepth + 1, VT::Nesting::ExplicitUndefined)),
		{{deflated}});
	EXPECT_TRUE(outcome.condition.bad());
	EXPECT_TRUE(outcome.leaves.empty());
	EXPECT_EQ(log.count(Log::Level::Error, "DICOM.PACS", "whose transfer syntax (Deflated Explicit VR Little Endian)"),
		1u);
}

TEST(NestedMessages, AnAnswerCutShortEndsTheQueryAtTheResponseTimeOut)
{
	// The toolkit reads the rest of a PDU whose header arrived without a time-out of its own: a PACS whose answer
	// claims 1,000 bytes more than it brings and then says nothing ends the query at the response time-out (1 s
	// here; the allowance is for a loaded machine), with a record, not when the PACS gives up (60 s).
	VT::LogCapture log;
	AnswerScript script;
	script.cutShort = true;
	auto const start = std::chrono::steady_clock::now();
	FindOutcome const outcome = askNestedPacs(VT::nestedDataset(3, VT::Nesting::ExplicitUndefined), script, 1);
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
	EXPECT_TRUE(outcome.condition.bad());
	EXPECT_TRUE(outcome.leaves.empty());
	EXPECT_EQ(log.count(Log::Level::Error, "DICOM.PACS", "sent nothing for 1000 ms"), 1u);
}

TEST(NestedMessages, AQueryAnswerFarOutOfTagOrderFailsTheQueryWithARecordAndOneInOrderArrives)
{
	// The toolkit sorts each element of an answer into place by a search from the end of its item: 60,000 private
	// elements in descending order would cost it time quadratic in their number while it receives them, more than
	// twice what the read may cost even where a step of that search costs a third of what it costs here. The elements
	// follow the answer's last one, (0040,A730): in ascending order they are in order, and the toolkit reads them
	// without a warning for each (which would cost about as much as the bound allows).
	auto const privateElements = [](std::size_t count, bool descending) {
		std::string out;
		for (std::size_t i = 0; i < count; ++i)
		{
			std::size_t const n = descending ? count - 1 - i : i;
			unsigned const group = 0x0041 + 2 * unsigned(n / 0xF000);
			unsigned const element = 0x1000 + unsigned(n % 0xF000);
			char const bytes[] = {char(group & 0xFF), char(group >> 8), char(element & 0xFF), char(element >> 8), 'L',
				'O', 2, 0, 'x', ' '};
			out.append(bytes, sizeof bytes);
		}
		return out;
	};
	std::string const answer = VT::nestedDataset(1, VT::Nesting::ExplicitUndefined);
	{
		VT::LogCapture log;
		FindOutcome const outcome = askNestedPacs(answer + privateElements(60000, true));
		EXPECT_TRUE(outcome.condition.bad());
		EXPECT_TRUE(outcome.leaves.empty());
		EXPECT_EQ(log.count(Log::Level::Error, "DICOM.PACS", "costs more processor time to read than its size allows"), 1u);
	}
	FindOutcome const outcome = askNestedPacs(answer + privateElements(60000, false));
	EXPECT_TRUE(outcome.condition.good()) << outcome.condition.text();
	EXPECT_EQ(outcome.leaves, std::vector<std::string>{"AB"});
}

// Elements in descending blocks, the block spanning sizes from far under the bound to far over it: the gate's parse of
// an answer and the toolkit's own parse of what the gate passed (while it receives the answer, measured as it goes)
// cost the query at most about 1.5 s of processor time per MiB together, whatever the block; an answer refused for
// its cost gives one record.
TEST(NestedMessages, AnAnswerInDescendingBlocksCostsTheQueryAtMostTheBoundPerMiB)
{
	using Vexaluma::Test::descendingBlocks;
	std::string const head = VT::nestedDataset(1, VT::Nesting::ExplicitUndefined);
	for (std::size_t block : {std::size_t(1500), std::size_t(2500), std::size_t(4000), std::size_t(6000),
			 std::size_t(10000), std::size_t(40000)})
	{
		SCOPED_TRACE(fmt::format("blocks of {}", block));
		std::string const answer = head + descendingBlocks(200000, block);
		double const size = double(answer.size()) / (1024.0 * 1024.0);
		VT::LogCapture log;
		FindOutcome outcome;
		double const seconds = VT::processorSecondsOf([&] { outcome = askNestedPacs(answer); });
		EXPECT_LT(seconds / size, 1.5 * VT::sanitizerSlowdown)
			<< size << " MiB took " << seconds << " s (" << (outcome.condition.good() ? "read" : "refused") << ")";
		if (outcome.condition.bad())
		{
			EXPECT_EQ(log.count(Log::Level::Error, "DICOM.PACS", "costs more processor time to read than its size allows"), 1u);
		}
		else
		{
			EXPECT_EQ(outcome.leaves, std::vector<std::string>{"AB"});
		}
	}
}

// The toolkit may read UN content either way, so the gate parses a message that holds some in both readings, which
// spend one budget. Counted in the reader's calls on the stream (a hook ends the read at a given call, as a
// measurement would), what the two readings of such a message spend is what two readings of one that the toolkit
// reads one way spend: no second reading starts with a budget of its own.
TEST(NestedMessages, BothReadingsOfUnContentSpendOneBudget)
{
	// Elements before a private element of undefined length that holds one empty item: UN, which either reading may
	// read otherwise, or SQ, which both read alike.
	auto const message = [](bool unknown) {
		std::string const elements = VT::descendingBlocks(2000, 100, true);
		std::vector<unsigned char> bytes(elements.begin(), elements.end());
		bytes.insert(bytes.end(), {0x11, 0x00, 0x01, 0x10});
		bytes.insert(bytes.end(), {static_cast<unsigned char>(unknown ? 'U' : 'S'),
									  static_cast<unsigned char>(unknown ? 'N' : 'Q'), 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
		bytes.insert(bytes.end(), {0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0, 0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0});
		return bytes;
	};
	// The calls on the stream that the gate's parses of `bytes` make: the most calls at which a read that the hook
	// ends there is refused.
	auto const callsOf = [](std::vector<unsigned char> const& bytes) {
		auto const endedAt = [&](std::uint64_t call) {
			Dicom::ReadWork work;
			work.exceedAtCall(call);
			return Dicom::measureMessage(bytes, EXS_LittleEndianExplicit, work).bad();
		};
		{
			Dicom::ReadWork work;
			EXPECT_TRUE(Dicom::measureMessage(bytes, EXS_LittleEndianExplicit, work).good());
		}
		std::uint64_t refused = 0;
		std::uint64_t passes = 1;
		while (endedAt(passes))
		{
			refused = passes;
			passes *= 2;
		}
		while (passes - refused > 1)
		{
			std::uint64_t const middle = (refused + passes) / 2;
			(endedAt(middle) ? refused : passes) = middle;
		}
		return refused;
	};
	std::uint64_t const twice = 2 * callsOf(message(false));
	std::uint64_t const both = callsOf(message(true));
	EXPECT_GT(twice, 200u);
	EXPECT_GE(both, twice * 9 / 10) << "the second reading of the UN content spent a budget of its own";
	EXPECT_LE(both, twice * 11 / 10);
}
