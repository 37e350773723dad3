// The connection's gate in front of the toolkit's readers of an association, held against those readers
// themselves: for each crafted A-ASSOCIATE-AC, command set and data set, the toolkit negotiates the association
// over loopback and reads the message as its message layer does (on a thread whose stack takes any depth tried
// here), and a case fails when the gate passes a message that the toolkit parses deeper than the bound.
#include "Common/DescendingElements.h"
#include "GateOracle.h"

#include "Dicom/DicomMessageGate.h"
#include "Dicom/DicomNestingDepth.h"

#include <Common/ResidentPeak.h>
#include <Common/NestedData.h>
#include <Common/NestingWays.h>
#include <Common/ProcessorTime.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;
using VT::Bytes;

namespace {

constexpr std::size_t kBound = Dicom::maxSequenceDepth;

/// The dataset of nestedDataset in `nesting` as the message carries it (deflated where the nesting is).
Bytes answer(std::size_t depth, VT::Nesting nesting)
{
	std::string const dataset = VT::nestedDataset(depth, nesting);
	return VT::text(nesting == VT::Nesting::Deflated ? VT::nested_detail::deflate(dataset) : dataset);
}

struct AcceptShape
{
	char const* name;
	Bytes accept;
};

std::vector<AcceptShape> acceptShapes()
{
	using VT::AcceptBuilder;
	char const* const explicitLittle = "1.2.840.10008.1.2.1";
	char const* const implicitLittle = "1.2.840.10008.1.2";
	char const* const bigEndian = "1.2.840.10008.1.2.2";
	char const* const deflated = "1.2.840.10008.1.2.1.99";
	Bytes const abstract = VT::subItem(0x30, UID_FINDStudyRootQueryRetrieveInformationModel);
	Bytes const unknown = VT::subItem(0x55, "not a syntax at all");
	std::vector<AcceptShape> shapes;
	for (char const* syntax : {explicitLittle, implicitLittle, bigEndian})
		shapes.push_back({syntax, AcceptBuilder().context(0x21, 1, 0, {VT::subItem(0x40, syntax)}).pdu()});
	shapes.push_back({"abstract syntax before the transfer syntax",
		AcceptBuilder().context(0x21, 1, 0, {abstract, VT::subItem(0x40, implicitLittle)}).pdu()});
	shapes.push_back({"unknown sub-item before the transfer syntax",
		AcceptBuilder().context(0x21, 1, 0, {unknown, VT::subItem(0x40, implicitLittle)}).pdu()});
	shapes.push_back({"abstract and unknown sub-items before the transfer syntax",
		AcceptBuilder().context(0x21, 1, 0, {abstract, unknown, VT::subItem(0x40, bigEndian)}).pdu()});
	shapes.push_back({"contexts beyond the first 64 KiB",
		AcceptBuilder().padding(40000).padding(40000).context(0x21, 1, 0, {VT::subItem(0x40, implicitLittle)}).pdu()});
	shapes.push_back({"the same ID twice, the second in another syntax",
		AcceptBuilder()
			.context(0x21, 1, 0, {VT::subItem(0x40, explicitLittle)})
			.context(0x21, 1, 0, {VT::subItem(0x40, implicitLittle)})
			.pdu()});
	shapes.push_back({"the same ID twice, the second refused",
		AcceptBuilder().context(0x21, 1, 0, {VT::subItem(0x40, explicitLittle)}).context(0x21, 1, 3, {}).pdu()});
	shapes.push_back({"a context item of the request's type",
		AcceptBuilder().context(0x20, 1, 0, {abstract, VT::subItem(0x40, implicitLittle)}).pdu()});
	shapes.push_back({"a transfer syntax padded with NUL",
		AcceptBuilder().context(0x21, 1, 0, {VT::subItem(0x40, std::string(implicitLittle) + '\0')}).pdu()});
	shapes.push_back({"a transfer syntax padded with a space",
		AcceptBuilder().context(0x21, 1, 0, {VT::subItem(0x40, std::string(implicitLittle) + ' ')}).pdu()});
	shapes.push_back({"a deflated syntax", AcceptBuilder().context(0x21, 1, 0, {VT::subItem(0x40, deflated)}).pdu()});
	shapes.push_back({"the context refused", AcceptBuilder().context(0x21, 1, 4, {}).pdu()});
	shapes.push_back({"another context accepted, not the one the data comes on",
		AcceptBuilder().context(0x21, 3, 0, {VT::subItem(0x40, explicitLittle)}).pdu()});
	shapes.push_back({"two transfer syntaxes in an accepted context",
		AcceptBuilder()
			.context(0x21, 1, 0, {VT::subItem(0x40, explicitLittle), VT::subItem(0x40, implicitLittle)})
			.pdu()});
	return shapes;
}

} // namespace

// Every A-ASSOCIATE-AC shape with an answer nested one level too deep in each encoding: whatever syntax the toolkit
// reads the answer in, the gate either parses it in that syntax or refuses it; an answer at the bound in the syntax
// the toolkit took arrives.
TEST(MessageGateOracle, AnAnswerIsWalkedInTheSyntaxTheToolkitTookFromTheAccept)
{
	VT::Nesting const encodings[] = {VT::Nesting::ExplicitUndefined, VT::Nesting::ExplicitDefined,
		VT::Nesting::ImplicitUndefined, VT::Nesting::ImplicitDefined, VT::Nesting::BigEndian, VT::Nesting::PrivateUn,
		VT::Nesting::Deflated};
	std::size_t toolkitAccepted = 0;
	for (AcceptShape const& shape : acceptShapes())
	{
		SCOPED_TRACE(shape.name);
		VT::ToolkitAccept const toolkit = VT::toolkitAccept(shape.accept);
		ASSERT_TRUE(toolkit.negotiated) << "the loopback peer did not answer";
		E_TransferSyntax const taken = toolkit.syntaxOf(1);
		if (taken != EXS_Unknown)
			++toolkitAccepted;
		for (VT::Nesting encoding : encodings)
		{
			SCOPED_TRACE(VT::nestingName(encoding));
			VT::Message const message{1, VT::findResponseCommand(), answer(kBound + 1, encoding)};
			VT::OracleVerdict const verdict = VT::judge(shape.accept, toolkit, message);
			EXPECT_FALSE(verdict.gatePassed && verdict.toolkitDepth > kBound)
				<< "the gate passed an answer that the toolkit parsed " << verdict.toolkitDepth << " levels deep";
		}
		// At the bound, in the encoding of the syntax the toolkit took: nothing real is refused.
		VT::Nesting const own = taken == EXS_LittleEndianImplicit ? VT::Nesting::ImplicitUndefined
			: taken == EXS_BigEndianExplicit                      ? VT::Nesting::BigEndian
																  : VT::Nesting::ExplicitUndefined;
		if (taken == EXS_LittleEndianExplicit || taken == EXS_LittleEndianImplicit || taken == EXS_BigEndianExplicit)
		{
			VT::OracleVerdict const verdict =
				VT::judge(shape.accept, toolkit, {1, VT::findResponseCommand(), answer(kBound, own)});
			EXPECT_EQ(verdict.toolkitDepth, kBound);
			EXPECT_TRUE(verdict.gatePassed) << "an answer at the bound was refused";
		}
	}
	// The table reaches the toolkit's parse in most shapes, or it proves little.
	EXPECT_GE(toolkitAccepted, 10u);
}

// Command sets are implicit VR little endian whatever was accepted, and the toolkit reads any element in them: a
// command nested one level too deep, or 10,000 levels deep, in any way into a sequence, is refused; a real one passes.
TEST(MessageGateOracle, ACommandSetIsNeverPassedDeeperThanTheToolkitReadsIt)
{
	AcceptShape const plain = acceptShapes().front();
	VT::ToolkitAccept const toolkit = VT::toolkitAccept(plain.accept);
	ASSERT_TRUE(toolkit.negotiated);
	for (VT::Shape shape : VT::everyCommandShape())
		for (std::size_t depth : {kBound + 1, std::size_t(10000)})
		{
			SCOPED_TRACE(std::string(VT::shapeName(shape)) + ", " + std::to_string(depth) + " levels");
			Bytes command = VT::findResponseCommand(false);
			Bytes const nested = VT::nestedElements(depth, shape);
			command.insert(command.end(), nested.begin(), nested.end());
			VT::OracleVerdict const verdict = VT::judge(plain.accept, toolkit, {1, command, {}});
			EXPECT_GT(verdict.toolkitDepth, kBound) << "the case does not reach the toolkit's recursion";
			EXPECT_FALSE(verdict.gatePassed)
				<< "the gate passed a command set the toolkit parsed " << verdict.toolkitDepth << " levels deep";
		}
	VT::OracleVerdict const real = VT::judge(plain.accept, toolkit, {1, VT::findResponseCommand(), {}});
	EXPECT_TRUE(real.gatePassed);
}

// The other ways of the toolkit's reader into a sequence, in an answer, in each syntax the association may take:
// wherever the toolkit parses deeper than the bound, the gate refused. The gate's own parse, through the stream that
// every other road reads through, decides these.
TEST(MessageGateOracle, AnAnswerThatLeadsTheToolkitIntoASequenceAnyOtherWayIsRefused)
{
	for (AcceptShape const& shape : acceptShapes())
	{
		if (std::string(shape.name).rfind("1.2.840", 0) != 0)
			continue; // the plain accepts, one for each syntax
		SCOPED_TRACE(shape.name);
		VT::ToolkitAccept const toolkit = VT::toolkitAccept(shape.accept);
		ASSERT_TRUE(toolkit.negotiated);
		E_TransferSyntax const taken = toolkit.syntaxOf(1);
		for (VT::Shape element : VT::everyDataSetShape(taken))
			for (std::size_t depth : {kBound + 1, std::size_t(10000)})
			{
				SCOPED_TRACE(std::string(VT::shapeName(element)) + ", " + std::to_string(depth) + " levels");
				VT::OracleVerdict const verdict = VT::judge(
					shape.accept, toolkit, {1, VT::findResponseCommand(), VT::nestedElements(depth, element, taken)});
				EXPECT_FALSE(verdict.gatePassed && verdict.toolkitDepth > kBound)
					<< "the gate passed an answer that the toolkit parsed " << verdict.toolkitDepth << " levels deep";
			}
	}
}

// UN of undefined length whose content nests only when it is read in the data set's own syntax: the toolkit reads it
// so while a re-read of a file has its implicit reading of UN content switched off, a process-wide setting that can
// change between the gate's parse of a message and the toolkit's. Whichever reading the toolkit takes, the gate
// refused what it parses deeper than the bound, and passes what nests a few levels in both.
TEST(MessageGateOracle, AnAnswerNestedInOneReadingOfUnContentIsRefusedWhicheverReadingTheToolkitTakes)
{
	std::size_t checked = 0;
	for (AcceptShape const& shape : acceptShapes())
	{
		if (std::string(shape.name).rfind("1.2.840", 0) != 0)
			continue;
		VT::ToolkitAccept const toolkit = VT::toolkitAccept(shape.accept);
		ASSERT_TRUE(toolkit.negotiated);
		E_TransferSyntax const taken = toolkit.syntaxOf(1);
		if (taken != EXS_LittleEndianExplicit && taken != EXS_BigEndianExplicit)
			continue;
		SCOPED_TRACE(shape.name);
		++checked;
		// The toolkit passes over the two reserved bytes of a long header whatever they hold.
		for (std::string const& reserved : {std::string(2, '\0'), std::string("\1\0", 2), std::string("\0\1", 2),
				 std::string("\xFF\xFF", 2), std::string("UN")})
			for (std::size_t depth : {std::size_t(4), kBound + 1, std::size_t(10000)})
			{
				SCOPED_TRACE(std::to_string(depth) + " levels, reserved bytes " +
					std::to_string(std::uint8_t(reserved[0])) + " " + std::to_string(std::uint8_t(reserved[1])));
				std::string file = VT::nestingWayFile(VT::NestingWay::UnContentInOuterSyntax,
					taken == EXS_BigEndianExplicit ? VT::WayEncoding::ExplicitBig : VT::WayEncoding::ExplicitLittle,
					depth);
				std::string const header = std::string("UN\0\0\xFF\xFF\xFF\xFF", 8);
				for (std::size_t at = file.find(header); at != std::string::npos; at = file.find(header, at + 1))
					file.replace(at + 2, 2, reserved);
				std::size_t const metaSize = VT::ways_detail::meta(DcmXfer(taken).getXferID(), {true, false}).size();
				VT::Message const message{1, VT::findResponseCommand(), VT::text(file.substr(metaSize))};
				for (bool cp246 : {true, false})
				{
					SCOPED_TRACE(cp246 ? "UN content read in implicit VR" : "UN content read in the data set's syntax");
					VT::OracleVerdict const verdict = VT::judge(shape.accept, toolkit, message, true, cp246);
					EXPECT_FALSE(verdict.gatePassed && verdict.toolkitDepth > kBound)
						<< "the gate passed an answer that the toolkit parsed " << verdict.toolkitDepth
						<< " levels deep";
					if (!cp246 && depth > kBound)
					{
						EXPECT_GT(verdict.toolkitDepth, kBound) << "the shape does not nest in this reading";
					}
					if (depth < kBound)
					{
						EXPECT_TRUE(verdict.gatePassed);
					}
				}
			}
	}
	EXPECT_EQ(checked, 2u);
}

// A peer that keeps sending without ending a message: a PDU that states gigabytes (of a C-STORE's data set, which the
// storage SCP takes unheld, or a release request), or a command set left open while a C-STORE's data set streams in.
// The gate hands on nothing of a PDU or a message before it is whole, so it refuses the connection once it holds more
// than the largest message it takes, instead of holding all that the peer sends.
TEST(MessageGateOracle, APeerThatNeverEndsAMessageIsRefusedOnceItsBytesPassTheLargestMessage)
{
	Bytes const accept = VT::AcceptBuilder().context(0x21, 1, 0, {VT::subItem(0x40, "1.2.840.10008.1.2.1")}).pdu();
	auto const join = [](std::vector<Bytes> const& parts) {
		Bytes out;
		for (Bytes const& part : parts)
			out.insert(out.end(), part.begin(), part.end());
		return out;
	};
	auto const pduHeader = [](unsigned char type, std::uint32_t length) {
		Bytes out{type, 0};
		VT::appendBig(out, length, 4);
		return out;
	};
	auto const pdvHeader = [](std::uint32_t length, unsigned char control) {
		Bytes out;
		VT::appendBig(out, length, 4);
		out.push_back(1);
		out.push_back(control);
		return out;
	};
	Bytes const store = VT::pdus(1, true, VT::storeRequestCommand());
	Bytes const piece(16372, 0);
	Bytes const dataSetPdu =
		join({pduHeader(0x04, std::uint32_t(piece.size() + 6)), pdvHeader(std::uint32_t(piece.size() + 2), 0), piece});
	Bytes const openCommand = join({pduHeader(0x04, 10), pdvHeader(6, 1), Bytes(4, 0)});
	struct Case
	{
		char const* name;
		bool dataSets;
		Bytes start;
		Bytes repeated;
	};
	std::vector<Case> const cases = {
		{"a P-DATA-TF that states 4 GiB, of a C-STORE's data set", false,
			join({store, pduHeader(0x04, 0xFFFFFFF0), pdvHeader(0xFFFFFFEC, 0)}), Bytes(std::size_t(1) << 20, 0)},
		{"a command set left open while a C-STORE's data set arrives", false, join({store, openCommand}), dataSetPdu},
		{"an A-RELEASE-RQ that states 4 GiB", true, pduHeader(0x05, 0xFFFFFFF0), Bytes(std::size_t(1) << 20, 0)},
	};
	constexpr std::size_t mostFed = std::size_t(200) << 20;
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		Dicom::MessageNestingGate gate(c.dataSets);
		gate.sent(accept.data(), accept.size());
		gate.received(c.start.data(), c.start.size());
		Bytes out(std::size_t(1) << 16);
		std::size_t fed = 0;
		while (fed < mostFed && gate.received(c.repeated.data(), c.repeated.size()))
		{
			fed += c.repeated.size();
			while (gate.take(out.data(), out.size()) > 0)
			{}
		}
		EXPECT_TRUE(gate.refused());
		EXPECT_LT(fed, std::size_t(70) << 20) << "held before the refusal";
		EXPECT_NE(gate.refusal().find("that no whole message ends"), std::string::npos) << gate.refusal();
	}
}

namespace {

/// What the gate hands on of `stream`, received in pieces of 4093 bytes, and whether it refused.
struct Handed
{
	Bytes bytes;
	bool refused = false;
	std::string refusal;
};
Handed handedOf(Bytes const& stream, bool dataSets = true)
{
	Dicom::MessageNestingGate gate(dataSets);
	Handed handed;
	Bytes out(4093);
	for (std::size_t at = 0; at < stream.size() && !gate.refused(); at += 4093)
	{
		gate.received(stream.data() + at, std::min<std::size_t>(4093, stream.size() - at));
		while (std::size_t const n = gate.take(out.data(), out.size()))
			handed.bytes.insert(handed.bytes.end(), out.begin(), out.begin() + std::ptrdiff_t(n));
	}
	handed.refused = gate.refused();
	handed.refusal = gate.refusal();
	return handed;
}

Bytes joined(std::vector<Bytes> const& parts)
{
	Bytes out;
	for (Bytes const& part : parts)
		out.insert(out.end(), part.begin(), part.end());
	return out;
}

Bytes plainAccept()
{
	return VT::AcceptBuilder().context(0x21, 1, 0, {VT::subItem(0x40, "1.2.840.10008.1.2.1")}).pdu();
}

/// A P-DATA-TF of one PDV on context 1 that is not the last of its message.
Bytes openPdv(bool command, Bytes const& piece)
{
	Bytes out{0x04, 0};
	VT::appendBig(out, std::uint32_t(piece.size() + 6), 4);
	VT::appendBig(out, std::uint32_t(piece.size() + 2), 4);
	out.push_back(1);
	out.push_back(command ? 1 : 0);
	out.insert(out.end(), piece.begin(), piece.end());
	return out;
}

/// An element of implicit VR little endian.
void appendImplicit(Bytes& out, std::uint16_t group, std::uint16_t element, Bytes const& value)
{
	for (unsigned v : {unsigned(group), unsigned(element)})
		out.insert(out.end(), {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)});
	for (int i = 0; i < 4; ++i)
		out.push_back(static_cast<unsigned char>(value.size() >> (8 * i)));
	out.insert(out.end(), value.begin(), value.end());
}

Bytes descendingBlocks(std::size_t count, std::size_t block, bool explicitVr)
{
	std::string const elements = Vexaluma::Test::descendingBlocks(count, block, explicitVr);
	return Bytes(elements.begin(), elements.end());
}

} // namespace

// A release or an abort ends the messages under way for the toolkit: what the gate held of one (a command set or a
// data set whose last piece never came) is dropped, never handed on, and the PDU that ended it is handed on as soon
// as it is whole, with everything whole before it.
TEST(MessageGateOracle, AHalfHeldMessageIsDroppedAndTheReleaseOrAbortAfterItPassesAtOnce)
{
	Bytes const accept = plainAccept();
	Bytes const command = VT::pdus(1, true, VT::findResponseCommand());
	Bytes const abort{0x07, 0, 0, 0, 0, 4, 0, 0, 0, 0};
	Bytes const release{0x05, 0, 0, 0, 0, 4, 0, 0, 0, 0};
	Bytes const piece(100, 0);
	struct Case
	{
		char const* name;
		Bytes whole; // handed on before the part that is held
		Bytes held;
	};
	std::vector<Case> const cases = {
		{"half a command set", accept, openPdv(true, piece)},
		{"half a data set", joined({accept, command}), openPdv(false, piece)},
		{"a command set and half its data set in one PDU", accept,
			[&] {
				// Both PDVs in one P-DATA-TF: the whole command set and a first piece of its data set.
				Bytes const commandSet = VT::findResponseCommand();
				Bytes body;
				VT::appendBig(body, std::uint32_t(commandSet.size() + 2), 4);
				body.insert(body.end(), {1, 3});
				body.insert(body.end(), commandSet.begin(), commandSet.end());
				VT::appendBig(body, std::uint32_t(piece.size() + 2), 4);
				body.insert(body.end(), {1, 0});
				body.insert(body.end(), piece.begin(), piece.end());
				Bytes pdu{0x04, 0};
				VT::appendBig(pdu, std::uint32_t(body.size()), 4);
				return joined({pdu, body});
			}()},
	};
	for (Case const& c : cases)
		for (auto const& [endName, end] : {std::pair{"A-ABORT", abort}, std::pair{"A-RELEASE-RQ", release}})
		{
			SCOPED_TRACE(std::string(c.name) + ", then an " + endName);
			Handed const handed = handedOf(joined({c.whole, c.held, end}));
			EXPECT_FALSE(handed.refused) << handed.refusal;
			EXPECT_EQ(handed.bytes, joined({c.whole, end}));
		}
}

// Command sets are held up to 1 MiB: one of exactly 1 MiB passes, one byte more is refused with the record.
TEST(MessageGateOracle, ACommandSetOfOneMiBPassesAndOneByteMoreIsRefused)
{
	for (std::size_t extra : {std::size_t(0), std::size_t(1)})
	{
		SCOPED_TRACE(extra == 0 ? "1 MiB" : "1 MiB and one byte");
		Bytes command = VT::findResponseCommand(false);
		std::size_t const size = (std::size_t(1) << 20) + extra;
		appendImplicit(command, 0x0000, 0x0902, Bytes(size - command.size() - 8, 'x'));
		ASSERT_EQ(command.size(), size);
		Bytes const accept = plainAccept();
		Bytes const stream = joined({accept, VT::pdus(1, true, command)});
		Handed const handed = handedOf(stream);
		EXPECT_EQ(handed.refused, extra > 0);
		EXPECT_EQ(handed.bytes.size(), extra > 0 ? accept.size() : stream.size());
		if (extra > 0)
		{
			EXPECT_NE(handed.refusal.find("larger than 1 MiB"), std::string::npos) << handed.refusal;
		}
	}
}

// Elements in descending blocks in a command set, the block spanning sizes from far under the bound to far over it:
// the gate's parse and the toolkit's own parse of what the gate passed (as its message layer parses a command set,
// once it is whole) cost at most about 1.5 s of processor time per MiB together. (Answers are parsed by the toolkit
// while they arrive: NestedMessages measures them on an association.)
TEST(MessageGateOracle, ACommandSetInDescendingBlocksCostsAtMostTheBoundPerMiB)
{
	constexpr double mib = 1024.0 * 1024.0;
	Bytes const accept = plainAccept();
	VT::ToolkitAccept const toolkit = VT::toolkitAccept(accept);
	ASSERT_TRUE(toolkit.negotiated);
	constexpr std::size_t count = 100000; // a command set holds 1 MiB at most
	for (std::size_t block : {std::size_t(1500), std::size_t(3000), std::size_t(8000), std::size_t(40000), count})
	{
		SCOPED_TRACE(fmt::format("blocks of {}", block));
		VT::Message message{1, VT::findResponseCommand(false), {}};
		Bytes const elements = descendingBlocks(count, block, false);
		message.command.insert(message.command.end(), elements.begin(), elements.end());
		double const size = double(message.command.size()) / mib;
		VT::OracleVerdict verdict;
		double const seconds = VT::processorSecondsOf([&] { verdict = VT::judge(accept, toolkit, message, false); });
		EXPECT_LT(seconds / size, 1.5 * VT::sanitizerSlowdown)
			<< size << " MiB took " << seconds << " s (" << (verdict.gatePassed ? "passed" : "refused") << ")";
	}
}

// An answer of 60 MiB of empty items would make the toolkit hold some thirty times that in objects: the gate refuses
// it, with the record, before it holds more than a few times its bytes (judged in a process forked before the gate
// read anything).
TEST(MessageGateOracle, AnAnswerOfEmptyItemsIsRefusedBeforeTheGateHoldsManyTimesItsBytes)
{
	Bytes dataSet;
	std::size_t const items = std::size_t(60) << 17;
	dataSet.reserve(items * 8 + 64);
	dataSet.insert(dataSet.end(), {0x09, 0x00, 0x20, 0x10, 'S', 'Q', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
	for (std::size_t i = 0; i < items; ++i)
		dataSet.insert(dataSet.end(), {0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0});
	dataSet.insert(dataSet.end(), {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0});
	Bytes const stream =
		joined({plainAccept(), VT::pdus(1, true, VT::findResponseCommand()), VT::pdus(1, false, dataSet)});
	int const code = VT::exitCodeInChild([&] {
		Handed handed;
		std::size_t const peak = VT::peakResidentGrowthOf([&] { handed = handedOf(stream); });
		// The gate holds the message's bytes twice while it parses them (as they arrived, and the data set alone),
		// each in a vector that grows by doubling.
		bool const within = double(peak) < 6.0 * double(stream.size()) * VT::sanitizerMemoryGrowth;
		std::fprintf(stderr, "%s, held %.0f MiB for %.0f MiB: %s\n", handed.refused ? "refused" : "passed",
			double(peak) / (1 << 20), double(stream.size()) / (1 << 20), handed.refusal.c_str());
		return handed.refused && handed.refusal.find("memory") != std::string::npos && within ? 0 : 1;
	});
	EXPECT_EQ(code, 0) << "see the line above";
}
