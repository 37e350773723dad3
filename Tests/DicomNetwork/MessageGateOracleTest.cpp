// The connection's gate in front of the toolkit's readers of an association, held against those readers
// themselves: for each crafted A-ASSOCIATE-AC, command set and data set, the toolkit negotiates the association
// over loopback and reads the message as its message layer does (on a thread whose stack takes any depth tried
// here), and a case fails when the gate passes a message that the toolkit parses deeper than the bound.
#include "GateOracle.h"

#include "Dicom/DicomMessageGate.h"
#include "Dicom/DicomNestingDepth.h"

#include <Common/NestedData.h>
#include <Common/NestingWays.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <gtest/gtest.h>

#include <string>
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
		AcceptBuilder()
			.context(0x21, 1, 0, {VT::subItem(0x40, explicitLittle)})
			.context(0x21, 1, 3, {})
			.pdu()});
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
			EXPECT_FALSE(verdict.gatePassed) << "the gate passed a command set the toolkit parsed "
											 << verdict.toolkitDepth << " levels deep";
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
		for (std::size_t depth : {std::size_t(4), kBound + 1, std::size_t(10000)})
		{
			SCOPED_TRACE(std::to_string(depth) + " levels");
			std::string const file = VT::nestingWayFile(VT::NestingWay::UnContentInOuterSyntax,
				taken == EXS_BigEndianExplicit ? VT::WayEncoding::ExplicitBig : VT::WayEncoding::ExplicitLittle, depth);
			std::size_t const metaSize = VT::ways_detail::meta(DcmXfer(taken).getXferID(), {true, false}).size();
			VT::Message const message{1, VT::findResponseCommand(), VT::text(file.substr(metaSize))};
			for (bool cp246 : {true, false})
			{
				SCOPED_TRACE(cp246 ? "UN content read in implicit VR" : "UN content read in the data set's syntax");
				VT::OracleVerdict const verdict = VT::judge(shape.accept, toolkit, message, true, cp246);
				EXPECT_FALSE(verdict.gatePassed && verdict.toolkitDepth > kBound)
					<< "the gate passed an answer that the toolkit parsed " << verdict.toolkitDepth << " levels deep";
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
	Bytes const accept =
		VT::AcceptBuilder().context(0x21, 1, 0, {VT::subItem(0x40, "1.2.840.10008.1.2.1")}).pdu();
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
	Bytes const dataSetPdu = join({pduHeader(0x04, std::uint32_t(piece.size() + 6)),
		pdvHeader(std::uint32_t(piece.size() + 2), 0), piece});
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
		{"a command set left open while a C-STORE's data set arrives", false, join({store, openCommand}),
			dataSetPdu},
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
			{
			}
		}
		EXPECT_TRUE(gate.refused());
		EXPECT_LT(fed, std::size_t(70) << 20) << "held before the refusal";
		EXPECT_NE(gate.refusal().find("that no whole message ends"), std::string::npos) << gate.refusal();
	}
}
