// The association's gate held against the toolkit's own readers of the same bytes. The first byte picks the road:
// 0, a command set (the rest of the input, implicit VR little endian as every command set); 1 to 3, a data set (the
// rest) on a context accepted in Explicit VR Little Endian, Implicit VR Little Endian or Explicit VR Big Endian;
// 4, the body of an A-ASSOCIATE-AC whose length the next three bytes give (big endian), then a data set on context 1,
// which the toolkit negotiates from that PDU over loopback and reads in the syntax it took there. Each input ends
// the run when the gate passes a message that the toolkit parses deeper than the bound. The toolkit parses on a
// thread whose stack holds any depth an input can reach. The process runs in a network namespace of its own;
// where one cannot be made, inputs of the last road do nothing.
#include "FuzzSupport.h"

#include <Common/PrivateNetwork.h>
#include <DicomNetwork/GateOracle.h>
#include <Dicom/DicomNestingDepth.h>

#include <cstdio>
#include <cstdlib>

namespace {

namespace VT = Vexaluma::Test;

bool g_network = false;

VT::Bytes acceptOf(VT::Bytes const& body)
{
	VT::Bytes pdu{0x02, 0, static_cast<unsigned char>(body.size() >> 24), static_cast<unsigned char>(body.size() >> 16),
		static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
	pdu.insert(pdu.end(), body.begin(), body.end());
	return pdu;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	g_network = Vexaluma::Test::enterPrivateNetwork();
	if (!g_network)
		std::fprintf(stderr, "association_gate: no network namespace of its own can be made here; accepts are not tried\n");
	Vexaluma::Fuzz::initialise();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	if (size < 1)
		return 0;
	unsigned char const road = data[0];
	VT::Bytes accept;
	VT::ToolkitAccept toolkit;
	VT::Message message{1, VT::findResponseCommand(), {}};
	char const* const syntaxes[] = {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2", "1.2.840.10008.1.2.2"};
	if (road == 0)
	{
		message.command = VT::findResponseCommand(false);
		message.command.insert(message.command.end(), data + 1, data + size);
		accept = VT::AcceptBuilder().context(0x21, 1, 0, {VT::subItem(0x40, syntaxes[0])}).pdu();
		toolkit.syntaxes[1] = syntaxes[0];
	}
	else if (road <= 3)
	{
		message.dataSet.assign(data + 1, data + size);
		accept = VT::AcceptBuilder().context(0x21, 1, 0, {VT::subItem(0x40, syntaxes[road - 1])}).pdu();
		toolkit.syntaxes[1] = syntaxes[road - 1];
	}
	else if (road == 4 && g_network && size >= 4)
	{
		std::size_t const length =
			std::min<std::size_t>(std::size_t(data[1]) << 16 | std::size_t(data[2]) << 8 | data[3], size - 4);
		accept = acceptOf(VT::Bytes(data + 4, data + 4 + length));
		message.dataSet.assign(data + 4 + length, data + size);
		toolkit = VT::toolkitAccept(accept);
	}
	else
		return 0;
	VT::OracleVerdict const verdict = VT::judge(accept, toolkit, message, false);
	if (verdict.gatePassed && verdict.toolkitDepth > Vexaluma::Dicom::maxSequenceDepth)
	{
		std::fprintf(stderr, "association_gate: the gate passed a message that the toolkit parsed %zu levels deep\n",
			verdict.toolkitDepth);
		std::abort();
	}
	return 0;
}
